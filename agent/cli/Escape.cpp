#include "agent/cli/Escape.h"

#include <array>

namespace cli {

namespace {

enum class Form { kText, kField, kJson };

// Which ASCII bytes a form copies as they are: printable ones, but for the escape character
// itself, the quote in JSON and the blank in a field.
constexpr bool IsPlainAscii(unsigned char c, Form form)
{
    return c >= 0x20 && c != 0x7F && c != '\\' && !(form == Form::kJson && c == '"') &&
           !(form == Form::kField && c == ' ');
}

template <Form form>
constexpr std::array<bool, 128> PlainTable()
{
    std::array<bool, 128> aPlain{};
    for (unsigned int c = 0; c < 128; ++c)
        aPlain[c] = IsPlainAscii(static_cast<unsigned char>(c), form);
    return aPlain;
}

constexpr std::array<bool, 128> kPlainText = PlainTable<Form::kText>();
constexpr std::array<bool, 128> kPlainField = PlainTable<Form::kField>();
constexpr std::array<bool, 128> kPlainJson = PlainTable<Form::kJson>();

const char kHexDigits[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at p (2 to 4), or 0 when the bytes there do not
// form one. Overlong forms, surrogates and code points above U+10FFFF are not valid.
size_t Utf8SequenceLength(const unsigned char* p, size_t nLeft, unsigned int& uCodePoint)
{
    const unsigned char c = *p;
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
    if (nLen > nLeft) return 0;
    for (size_t k = 1; k < nLen; ++k) {
        const unsigned char cc = p[k];
        if ((cc & 0xC0) != 0x80) return 0;
        uCodePoint = (uCodePoint << 6) | (cc & 0x3F);
    }
    if (uCodePoint < uMin || uCodePoint > 0x10FFFF) return 0;
    if (uCodePoint >= 0xD800 && uCodePoint <= 0xDFFF) return 0;
    return nLen;
}

// prefix followed by the two hex digits of c: "\x1b", "\u001b", "\udcff".
void AppendHex(std::string& out, const char* pszPrefix, size_t nPrefix, unsigned char c)
{
    out.append(pszPrefix, nPrefix);
    out.push_back(kHexDigits[c >> 4]);
    out.push_back(kHexDigits[c & 0xF]);
}

void AppendAsciiEscape(std::string& out, unsigned char c, Form form)
{
    switch (c) {
        case '\\': out.append("\\\\", 2); return;
        case '\n': out.append("\\n", 2); return;
        case '\r': out.append("\\r", 2); return;
        case '\t': out.append("\\t", 2); return;
        default: break;
    }
    if (form != Form::kJson) {
        AppendHex(out, "\\x", 2, c);
        return;
    }
    switch (c) {
        case '"': out.append("\\\"", 2); return;
        case '\b': out.append("\\b", 2); return;
        case '\f': out.append("\\f", 2); return;
        default: AppendHex(out, "\\u00", 4, c); return;
    }
}

// One pass: runs of bytes that need no escape are copied whole, so a plain path is a single
// append.
void AppendEscaped(std::string& out, const char* pBytes, size_t nLen, Form form, const std::array<bool, 128>& aPlain)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(pBytes);
    const unsigned char* const pEnd = p + nLen;
    const unsigned char* pRun = p;
    while (p < pEnd) {
        const unsigned char c = *p;
        size_t nSeq = 0;
        unsigned int uCodePoint = 0;
        if (c < 0x80) {
            if (aPlain[c]) {
                ++p;
                continue;
            }
        } else {
            nSeq = Utf8SequenceLength(p, static_cast<size_t>(pEnd - p), uCodePoint);
            // C1 controls are escaped: some terminals act on them (U+009B is a CSI).
            if (nSeq != 0 && uCodePoint > 0x9F) {
                p += nSeq;
                continue;
            }
        }
        out.append(reinterpret_cast<const char*>(pRun), static_cast<size_t>(p - pRun));
        if (c < 0x80) {
            AppendAsciiEscape(out, c, form);
            ++p;
        } else if (nSeq == 0) {
            AppendHex(out, form == Form::kJson ? "\\udc" : "\\x", form == Form::kJson ? 4 : 2, c);
            ++p;
        } else if (form == Form::kJson) {
            AppendHex(out, "\\u00", 4, static_cast<unsigned char>(uCodePoint));
            p += nSeq;
        } else {
            for (size_t k = 0; k < nSeq; ++k, ++p)
                AppendHex(out, "\\x", 2, *p);
        }
        pRun = p;
    }
    out.append(reinterpret_cast<const char*>(pRun), static_cast<size_t>(pEnd - pRun));
}

}  // namespace

void AppendText(std::string& strOut, const char* pBytes, size_t nLen)
{
    AppendEscaped(strOut, pBytes, nLen, Form::kText, kPlainText);
}

void AppendField(std::string& strOut, const char* pBytes, size_t nLen)
{
    AppendEscaped(strOut, pBytes, nLen, Form::kField, kPlainField);
}

void AppendJsonString(std::string& strOut, const char* pBytes, size_t nLen)
{
    strOut.push_back('"');
    AppendEscaped(strOut, pBytes, nLen, Form::kJson, kPlainJson);
    strOut.push_back('"');
}

std::string EscapeText(const std::string& strBytes)
{
    std::string strOut;
    strOut.reserve(strBytes.size());
    AppendText(strOut, strBytes.data(), strBytes.size());
    return strOut;
}

std::string EscapeField(const std::string& strBytes)
{
    std::string strOut;
    strOut.reserve(strBytes.size());
    AppendField(strOut, strBytes.data(), strBytes.size());
    return strOut;
}

std::string JsonString(const std::string& strBytes)
{
    std::string strOut;
    strOut.reserve(strBytes.size() + 2);
    AppendJsonString(strOut, strBytes.data(), strBytes.size());
    return strOut;
}

}  // namespace cli
