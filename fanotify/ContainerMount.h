// The mounts of containers as the container engine marks them: each mount point opened once,
// inside the container's root, and known afterwards by its mount identity, so that an event
// names its container through its own descriptor even when the writer has already exited.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "base/Mutex.h"
#include "base/UniqueFd.h"

namespace fanotify_mount {

// Splits "/proc/PID/root/DIR" into PID and DIR as the container sees it ("/" for the root
// itself). False for any other path.
bool SplitContainerPath(const std::string& strPath, uint32_t& nInitPid, std::string& strInside);

// Opens strPath (absolute, as seen inside the container) below the directory nRootFd without
// ever leaving it: absolute links and ".." stay inside, magic links are refused, and a link at
// the last component is opened as the link itself. bUseOpenat2 false takes the walk that serves
// kernels without openat2, which refuses every link on the way. An O_PATH descriptor, or none
// with errno set.
UniqueFd OpenInRoot(int nRootFd, const std::string& strPath, bool bUseOpenat2 = true);

// The mount id (the one mountinfo lists) of the topmost mount at strMountPoint in the
// container's table, or 0 when the table names no mount there.
uint64_t ListedMountId(uint32_t nInitPid, const std::string& strMountPoint);

// Opens a container's mount point for marking: resolved once inside the container's root and
// accepted only when the descriptor is on the mount the container's table lists at that point
// (the mount holding a chroot-style root, which the table cannot list, is accepted for "/").
// A descriptor fanotify_mark takes, or none with strWhy saying what was wrong.
UniqueFd OpenContainerMount(uint32_t nInitPid, const std::string& strMountPoint, std::string& strWhy);

// STATX_MNT_ID_UNIQUE where the kernel has it (a reused id cannot mislead), else STATX_MNT_ID.
unsigned int MountIdMask();

// The mount identity of a descriptor under MountIdMask(), or 0.
uint64_t MountIdOf(int fd);

// Marked container mounts by mount identity, with the init pid of the container each belongs to.
class CContainerMountTable {
public:
    void Record(uint64_t nMountId, uint32_t nInitPid);
    // The init pid recorded for the mount of fd; 0 when the mount is not recorded.
    uint32_t FindInitPid(int fd) const;
    void ForgetContainer(uint32_t nInitPid);
    void Clear();
    // Without a lock: events skip the statx while no container mount is recorded.
    bool IsEmpty() const;
    size_t Size() const;

private:
    // Innermost: held only around the map, by the fanotify thread and the container side's marks.
    mutable filewatch::Mutex m_mutex;
    std::map<uint64_t, uint32_t> m_mapMountInitPid FW_GUARDED_BY(m_mutex);
    std::atomic<size_t> m_nSize{0};
};

}  // namespace fanotify_mount
