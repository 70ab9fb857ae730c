/*
 * Finds which mount points changed by comparing a fresh read of the mount table with the one kept
 * from the last successful read, both keyed by mount id. Open must succeed before any read, as all
 * reads share its descriptor.
 */
#include "filewatch/complete/MountWatch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "base/MountInfo.h"

CMountWatch::CMountWatch() = default;

CMountWatch::~CMountWatch() = default;

bool CMountWatch::Open()
{
    if (!m_fd) m_fd.reset(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    return static_cast<bool>(m_fd);
}

bool CMountWatch::ReadTable(std::map<std::string, std::string>& mapMounts)
{
    // The descriptor stays open between reads, so each one has to go back to the top.
    if (lseek(m_fd.get(), 0, SEEK_SET) != 0) return false;
    std::string strText;
    char szBuf[8192];
    while (true) {
        ssize_t n = read(m_fd.get(), szBuf, sizeof(szBuf));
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
    // A failed read leaves m_mapMounts alone, so the next good one still reports these changes.
    if (!ReadTable(mapNow)) return {};
    std::set<std::string> setPoints;
    for (const auto& entry : mapNow) {
        auto it = m_mapMounts.find(entry.first);
        if (it == m_mapMounts.end() || it->second != entry.second) setPoints.insert(entry.second);
    }
    // Mount 40 moved from /a to /b gives /b above and /a here.
    for (const auto& entry : m_mapMounts) {
        auto it = mapNow.find(entry.first);
        if (it == mapNow.end() || it->second != entry.second) setPoints.insert(entry.second);
    }
    m_mapMounts.swap(mapNow);
    return std::vector<std::string>(setPoints.begin(), setPoints.end());
}

std::map<std::string, std::string> CMountWatch::Parse(const std::string& strText)
{
    std::map<std::string, std::string> mapMounts;
    // Keyed by id, mounts stacked on one point stay distinct, so removing one still shows.
    for (const MountInfoLine& line : ParseMountInfo(strText))
        mapMounts[std::to_string(line.nMountId)] = line.strMountPoint;
    return mapMounts;
}
