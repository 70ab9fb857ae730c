#include "filewatch/complete/MountWatch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <sstream>

namespace {

// "\040" and the like stand for blanks, tabs, new lines and backslashes in a mount point.
std::string Unescape(const std::string& strField)
{
    std::string strOut;
    strOut.reserve(strField.size());
    for (size_t i = 0; i < strField.size(); ++i) {
        if (strField[i] == '\\' && i + 3 < strField.size()) {
            const char a = strField[i + 1], b = strField[i + 2], c = strField[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                strOut.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
                i += 3;
                continue;
            }
        }
        strOut.push_back(strField[i]);
    }
    return strOut;
}

}  // namespace

CMountWatch::CMountWatch() : m_nFd(-1) {}

CMountWatch::~CMountWatch()
{
    if (m_nFd >= 0) close(m_nFd);
}

bool CMountWatch::Open()
{
    if (m_nFd >= 0) return true;
    m_nFd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    return m_nFd >= 0;
}

bool CMountWatch::ReadTable(std::map<std::string, std::string>& mapMounts)
{
    if (lseek(m_nFd, 0, SEEK_SET) != 0) return false;
    std::string strText;
    char szBuf[8192];
    while (true) {
        ssize_t n = read(m_nFd, szBuf, sizeof(szBuf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        strText.append(szBuf, static_cast<size_t>(n));
    }
    mapMounts = Parse(strText);
    return true;
}

std::vector<std::string> CMountWatch::ReadChangedMountPoints()
{
    std::map<std::string, std::string> mapNow;
    if (!ReadTable(mapNow)) return {};
    std::set<std::string> setPoints;
    for (const auto& entry : mapNow) {
        auto it = m_mapMounts.find(entry.first);
        if (it == m_mapMounts.end() || it->second != entry.second) setPoints.insert(entry.second);
    }
    for (const auto& entry : m_mapMounts) {
        auto it = mapNow.find(entry.first);
        if (it == mapNow.end() || it->second != entry.second) setPoints.insert(entry.second);
    }
    m_mapMounts.swap(mapNow);
    return std::vector<std::string>(setPoints.begin(), setPoints.end());
}

std::map<std::string, std::string> CMountWatch::Parse(const std::string& strText)
{
    // "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw": the mount id is
    // the first field, the mount point the fifth.
    std::map<std::string, std::string> mapMounts;
    std::istringstream in(strText);
    std::string strLine;
    while (std::getline(in, strLine)) {
        std::istringstream fields(strLine);
        std::string strId, strParent, strDev, strRoot, strPoint;
        if (!(fields >> strId >> strParent >> strDev >> strRoot >> strPoint)) continue;
        mapMounts[strId] = Unescape(strPoint);
    }
    return mapMounts;
}
