/*
 * Parses mountinfo text into MountInfoLine records and answers questions about file system types.
 * A line is split at blanks first and unescaped field by field afterwards, so an escaped blank in
 * a path cannot split it. Numbers are parsed strictly, and one bad field rejects the whole line.
 * The stream reader collects the lines that parse, while the device lookup reads the table anew on
 * each call and keeps nothing.
 */
#include "base/MountInfo.h"

#include <fstream>
#include <sstream>

namespace {

bool IsOctal(char c)
{
    return c >= '0' && c <= '7';
}

// Strict decimal: digits only, no sign, nothing past 64 bits.
bool ParseDecimal(const std::string& strText, uint64_t& nOut)
{
    // The largest 64-bit value has 20 digits; longer text is refused even if it only has leading
    // zeros.
    if (strText.empty() || strText.size() > 20) return false;
    uint64_t n = 0;
    for (char c : strText) {
        if (c < '0' || c > '9') return false;
        const uint64_t nDigit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, since the product could wrap. With n at 1844674407370955161 a
        // further 5 still fits and gives the maximum, while for a 6 the bound drops to
        // 1844674407370955160 and the text is refused.
        if (n > (UINT64_MAX - nDigit) / 10) return false;
        n = n * 10 + nDigit;
    }
    nOut = n;
    return true;
}

bool ParseDevicePart(const std::string& strText, unsigned int& nOut)
{
    uint64_t n = 0;
    if (!ParseDecimal(strText, n) || n > UINT32_MAX) return false;
    nOut = static_cast<unsigned int>(n);
    return true;
}

// The fields of a line, split at blanks (the kernel escapes the blanks inside a field).
std::vector<std::string> SplitFields(const std::string& strLine)
{
    std::vector<std::string> vecFields;
    size_t nPos = 0;
    while (nPos < strLine.size()) {
        while (nPos < strLine.size() && (strLine[nPos] == ' ' || strLine[nPos] == '\t'))
            ++nPos;
        size_t nEnd = nPos;
        while (nEnd < strLine.size() && strLine[nEnd] != ' ' && strLine[nEnd] != '\t')
            ++nEnd;
        // After trailing blanks nothing is left, and no empty field is added.
        if (nEnd > nPos) vecFields.emplace_back(strLine, nPos, nEnd - nPos);
        nPos = nEnd;
    }
    return vecFields;
}

}  // namespace

std::string UnescapeMountField(const std::string& strField)
{
    std::string strOut;
    strOut.reserve(strField.size());
    for (size_t i = 0; i < strField.size(); ++i) {
        // A byte is at most \377: a triple that starts above 3 is no escape.
        if (strField[i] == '\\' && i + 3 < strField.size() && strField[i + 1] >= '0' && strField[i + 1] <= '3' &&
            IsOctal(strField[i + 2]) && IsOctal(strField[i + 3])) {
            // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank. The output is not scanned again, so
            // "\134040" becomes a backslash followed by "040", not a blank.
            strOut.push_back(static_cast<char>((strField[i + 1] - '0') * 64 + (strField[i + 2] - '0') * 8 +
                                               (strField[i + 3] - '0')));
            i += 3;
            continue;
        }
        strOut.push_back(strField[i]);
    }
    return strOut;
}

bool ParseMountInfoLine(const std::string& strLine, MountInfoLine& line)
{
    const std::vector<std::string> vecFields = SplitFields(strLine);
    // id parent major:minor root mount-point options [optional...] - type source super-options
    if (vecFields.size() < 8) return false;
    // The search starts past the fixed fields, so a "-" among those is not taken for the
    // separator.
    size_t nSeparator = 6;
    while (nSeparator < vecFields.size() && vecFields[nSeparator] != "-")
        ++nSeparator;
    if (nSeparator + 1 >= vecFields.size()) return false;

    // Filled apart from the caller's line, which stays as it was when the parse fails.
    MountInfoLine parsed;
    const std::string& strDevice = vecFields[2];
    const size_t nColon = strDevice.find(':');
    // The colon is checked before substr uses its position. "98:0" gives 98 and 0; in "98:0:1" the
    // minor part is "0:1", which is refused.
    if (!ParseDecimal(vecFields[0], parsed.nMountId) || !ParseDecimal(vecFields[1], parsed.nParentId) ||
        nColon == std::string::npos || !ParseDevicePart(strDevice.substr(0, nColon), parsed.nMajor) ||
        !ParseDevicePart(strDevice.substr(nColon + 1), parsed.nMinor)) {
        return false;
    }
    parsed.strMountPoint = UnescapeMountField(vecFields[4]);
    if (parsed.strMountPoint.empty() || parsed.strMountPoint[0] != '/') return false;
    parsed.strRoot = UnescapeMountField(vecFields[3]);
    parsed.strOptions = vecFields[5];
    // Empty when the separator is at index 6.
    parsed.vecOptionalFields.assign(vecFields.begin() + 6, vecFields.begin() + static_cast<long>(nSeparator));
    parsed.strFsType = vecFields[nSeparator + 1];
    if (nSeparator + 2 < vecFields.size()) parsed.strSource = UnescapeMountField(vecFields[nSeparator + 2]);
    if (nSeparator + 3 < vecFields.size()) parsed.strSuperOptions = vecFields[nSeparator + 3];
    line = std::move(parsed);
    return true;
}

std::vector<MountInfoLine> ParseMountInfo(std::istream& in)
{
    std::vector<MountInfoLine> vecLines;
    std::string strLine;
    MountInfoLine line;
    while (std::getline(in, strLine)) {
        // Reusing the moved-from line is fine, because a successful parse assigns every field.
        if (ParseMountInfoLine(strLine, line)) vecLines.push_back(std::move(line));
    }
    return vecLines;
}

std::vector<MountInfoLine> ParseMountInfo(const std::string& strText)
{
    std::istringstream in(strText);
    return ParseMountInfo(in);
}

std::string FileSystemTypeOfDevice(unsigned int nMajor, unsigned int nMinor)
{
    std::ifstream in("/proc/self/mountinfo");
    std::string strLine;
    MountInfoLine mount;
    // The first line with this device decides. A table that cannot be opened yields no lines, so
    // the answer is "" as for an unknown device.
    while (std::getline(in, strLine)) {
        if (ParseMountInfoLine(strLine, mount) && mount.nMajor == nMajor && mount.nMinor == nMinor)
            return mount.strFsType;
    }
    return "";
}

bool IsPseudoFileSystem(const std::string& strType)
{
    static const char* const kTypes[] = {"proc",    "sysfs",   "devtmpfs", "devpts",    "cgroup",
                                         "cgroup2", "debugfs", "tracefs",  "securityfs"};
    for (const char* pszType : kTypes) {
        // Whole names are compared, so "tmpfs" does not match "devtmpfs".
        if (strType == pszType) return true;
    }
    return false;
}
