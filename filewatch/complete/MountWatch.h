// Notices changes of the process's mount table. A file system mounted over a watched directory
// hides it from its watches, and one unmounted uncovers a directory nobody watches; neither
// sends an event on the watches that matter. /proc/self/mountinfo signals POLLPRI when the
// table changes; its owner polls for that without blocking.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/UniqueFd.h"

class CMountWatch {
public:
    CMountWatch();
    ~CMountWatch();
    CMountWatch(const CMountWatch&) = delete;
    CMountWatch& operator=(const CMountWatch&) = delete;

    // Opens the table; false when it cannot be had. The first read gives every mount point,
    // since what was mounted before is news to the caller as well.
    bool Open();
    // Once a poll of Descriptor() has said POLLPRI (the table changed since the last read, or
    // since Open): reads the table again and returns the mount points of the mounts that came or
    // went, each once.
    std::vector<std::string> ReadChangedMountPoints();

    // The descriptor to poll for POLLPRI; -1 until opened.
    int Descriptor() const { return m_fd.get(); }
    // Mount id -> mount point of every line of a mountinfo text (points with their octal
    // escapes undone). Lines that do not parse are skipped.
    static std::map<std::string, std::string> Parse(const std::string& strText);

private:
    bool ReadTable(std::map<std::string, std::string>& mapMounts);

    UniqueFd m_fd;
    std::map<std::string, std::string> m_mapMounts;
};
