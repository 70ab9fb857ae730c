#include "agent/cli/Escape.h"

#include <cstdio>

namespace cli {

namespace {

// Length of the valid UTF-8 sequence starting at i (1 to 4), or 0 when the byte there does not
// start one. Overlong forms, surrogates and code points above U+10FFFF are not valid.
size_t Utf8SequenceLength(const std::string& s, size_t i, unsigned int& uCodePoint)
{
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        uCodePoint = c;
        return 1;
    }
    size_t nLen;
    unsigned int uMin;
    if ((c & 0xE0) == 0xC0) {
        nLen = 2;
        uCodePoint = c & 0x1F;
        uMin = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        nLen = 3;
        uCodePoint = c & 0x0F;
        uMin = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        nLen = 4;
        uCodePoint = c & 0x07;
        uMin = 0x10000;
    } else {
        return 0;
    }
    if (i + nLen > s.size()) return 0;
    for (size_t k = 1; k < nLen; ++k) {
        const unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        uCodePoint = (uCodePoint << 6) | (cc & 0x3F);
    }
    if (uCodePoint < uMin || uCodePoint > 0x10FFFF) return 0;
    if (uCodePoint >= 0xD800 && uCodePoint <= 0xDFFF) return 0;
    return nLen;
}

void AppendHexByte(std::string& out, unsigned char c)
{
    char sz[8];
    snprintf(sz, sizeof(sz), "\\x%02x", c);
    out.append(sz);
}

std::string EscapeTextImpl(const std::string& s, bool bEscapeBlank)
{
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        unsigned int uCodePoint = 0;
        const size_t nLen = Utf8SequenceLength(s, i, uCodePoint);
        if (nLen == 0) {
            AppendHexByte(out, static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        if (nLen == 1) {
            const char c = s[i];
            if (c == '\\') {
                out.append("\\\\");
            } else if (c == '\n') {
                out.append("\\n");
            } else if (c == '\r') {
                out.append("\\r");
            } else if (c == '\t') {
                out.append("\\t");
            } else if (uCodePoint < 0x20 || uCodePoint == 0x7F || (bEscapeBlank && c == ' ')) {
                AppendHexByte(out, static_cast<unsigned char>(c));
            } else {
                out.push_back(c);
            }
        } else if (uCodePoint >= 0x80 && uCodePoint <= 0x9F) {
            // C1 controls: some terminals act on them (U+009B is a CSI).
            for (size_t k = 0; k < nLen; ++k)
                AppendHexByte(out, static_cast<unsigned char>(s[i + k]));
        } else {
            out.append(s, i, nLen);
        }
        i += nLen;
    }
    return out;
}

}  // namespace

std::string EscapeText(const std::string& strBytes)
{
    return EscapeTextImpl(strBytes, false);
}

std::string EscapeField(const std::string& strBytes)
{
    return EscapeTextImpl(strBytes, true);
}

std::string JsonString(const std::string& strBytes)
{
    std::string out;
    out.reserve(strBytes.size() + 2);
    out.push_back('"');
    size_t i = 0;
    char sz[8];
    while (i < strBytes.size()) {
        unsigned int uCodePoint = 0;
        const size_t nLen = Utf8SequenceLength(strBytes, i, uCodePoint);
        if (nLen == 0) {
            snprintf(sz, sizeof(sz), "\\udc%02x", static_cast<unsigned char>(strBytes[i]));
            out.append(sz);
            ++i;
            continue;
        }
        if (nLen == 1) {
            const char c = strBytes[i];
            switch (c) {
                case '"': out.append("\\\""); break;
                case '\\': out.append("\\\\"); break;
                case '\n': out.append("\\n"); break;
                case '\r': out.append("\\r"); break;
                case '\t': out.append("\\t"); break;
                case '\b': out.append("\\b"); break;
                case '\f': out.append("\\f"); break;
                default:
                    if (uCodePoint < 0x20 || uCodePoint == 0x7F) {
                        snprintf(sz, sizeof(sz), "\\u%04x", uCodePoint);
                        out.append(sz);
                    } else {
                        out.push_back(c);
                    }
            }
        } else if (uCodePoint <= 0x9F) {
            // C1 controls, written as escapes so that a terminal showing the line cannot act on them.
            snprintf(sz, sizeof(sz), "\\u%04x", uCodePoint);
            out.append(sz);
        } else {
            out.append(strBytes, i, nLen);
        }
        i += nLen;
    }
    out.push_back('"');
    return out;
}

}  // namespace cli
