/*
 * Turns a container's mount point into a descriptor that can be marked, and later tells from an
 * event's descriptor which container it belongs to. OpenContainerMount opens the point through
 * OpenInRoot and compares the mount it reached with the one ListedMountId read from the
 * container's table. The table class maps mount ids to init pids; its lookups use MountIdOf, so
 * ids given to Record must come from there too. MountIdMask fixes one kind of id for the whole
 * process.
 */
#include "fanotify/ContainerMount.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/MountInfo.h"
#include "base/UniqueFd.h"

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif
#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x00004000U
#endif

namespace fanotify_mount {

namespace {

bool StatxFd(int fd, unsigned int nMask, struct statx& stx)
{
    // The empty name with AT_EMPTY_PATH asks about the descriptor itself, so no path is resolved
    // again and an O_PATH descriptor will do.
    return statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, nMask, &stx) == 0;
}

int OpenWithOpenat2(int nRootFd, const std::string& strPath)
{
#if defined(SYS_openat2) && defined(RESOLVE_IN_ROOT)
    struct open_how how;
    // The kernel refuses an open_how with stray values, such as a mode without O_CREAT, so every
    // field not set below must be zero.
    memset(&how, 0, sizeof(how));
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    // A ".." on the way fails with EAGAIN whenever anything on the machine is renamed or
    // mounted during the lookup; that is no answer about the path, so it is asked again.
    int fd = -1;
    // After 64 tries the caller gets -1 with EAGAIN, which OpenInRoot returns as a failure without
    // trying the walk.
    for (int nTry = 0; nTry < 64; ++nTry) {
        fd = static_cast<int>(syscall(SYS_openat2, nRootFd, strPath.c_str(), &how, sizeof(how)));
        if (fd >= 0 || errno != EAGAIN) break;
    }
    return fd;
#else
    (void)nRootFd;
    (void)strPath;
    // ENOSYS is the one error that sends OpenInRoot on to the walk.
    errno = ENOSYS;
    return -1;
#endif
}

// One component at a time, each opened below the last without following it; a link or ".."
// on the way ends the walk, so nothing it opens can lie outside the root it started from.
UniqueFd OpenByWalk(int nRootFd, const std::string& strPath)
{
    std::vector<std::string> vecParts;
    std::stringstream parts(strPath);
    std::string strPart;
    while (std::getline(parts, strPart, '/')) {
        if (strPart.empty() || strPart == ".") continue;
        if (strPart == "..") {
            errno = EXDEV;
            return UniqueFd();
        }
        vecParts.push_back(strPart);
    }
    // For "/" there are no parts, and this descriptor of the root is the result.
    UniqueFd current(openat(nRootFd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (size_t i = 0; current && i < vecParts.size(); ++i) {
        UniqueFd next(openat(current.get(), vecParts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        // O_PATH with O_NOFOLLOW succeeds on a link, so the type has to be checked before going
        // below it. In "/a/b" only "a" is checked; "b" may be a file or a link.
        if (next && i + 1 < vecParts.size()) {
            struct stat st;
            if (fstatat(next.get(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) return UniqueFd();
            if (!S_ISDIR(st.st_mode)) {
                errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
                return UniqueFd();
            }
        }
        current = std::move(next);
    }
    return current;
}

}  // namespace

// "/proc/42/root/data/" gives 42 and "/data", "/proc/42/root" gives 42 and "/", and
// "/proc/42/rootfs" is refused. The outputs are written only on success.
bool SplitContainerPath(const std::string& strPath, uint32_t& nInitPid, std::string& strInside)
{
    static const char kProc[] = "/proc/";
    static const char kRoot[] = "/root";
    if (strPath.compare(0, sizeof(kProc) - 1, kProc) != 0) return false;
    size_t nPos = sizeof(kProc) - 1;
    size_t nDigitsEnd = nPos;
    while (nDigitsEnd < strPath.size() && strPath[nDigitsEnd] >= '0' && strPath[nDigitsEnd] <= '9')
        ++nDigitsEnd;
    // Ten digits are as many as 4294967295, the largest uint32_t, has.
    if (nDigitsEnd == nPos || nDigitsEnd - nPos > 10) return false;
    // compare accepts a position equal to the size, so "/proc/42" returns false here instead of
    // throwing.
    if (strPath.compare(nDigitsEnd, sizeof(kRoot) - 1, kRoot) != 0) return false;
    const size_t nRest = nDigitsEnd + sizeof(kRoot) - 1;
    if (nRest < strPath.size() && strPath[nRest] != '/') return false;
    unsigned long nPid = strtoul(strPath.substr(nPos, nDigitsEnd - nPos).c_str(), nullptr, 10);
    // Pid 0 is refused because the mount table uses 0 for "no container".
    if (nPid == 0 || nPid > 0xffffffffUL) return false;
    nInitPid = static_cast<uint32_t>(nPid);
    strInside = nRest < strPath.size() ? strPath.substr(nRest) : std::string("/");
    // "/proc/1/root/data/" names the same mount point as "/proc/1/root/data".
    while (strInside.size() > 1 && strInside.back() == '/')
        strInside.pop_back();
    return true;
}

UniqueFd OpenInRoot(int nRootFd, const std::string& strPath, bool bUseOpenat2)
{
    if (bUseOpenat2) {
        UniqueFd fd(OpenWithOpenat2(nRootFd, strPath));
        // Any other error is an answer about the path and is final.
        if (fd || errno != ENOSYS) return fd;
    }
    return OpenByWalk(nRootFd, strPath);
}

// Points are compared as whole strings, so "/data/" would not find "/data"; SplitContainerPath has
// already cut trailing slashes.
uint64_t ListedMountId(uint32_t nInitPid, const std::string& strMountPoint)
{
    std::ifstream in("/proc/" + std::to_string(nInitPid) + "/mountinfo");
    uint64_t nFound = 0;
    for (const MountInfoLine& line : ParseMountInfo(in)) {
        // A later line at the same point is a mount on top of the earlier one: the visible one.
        if (line.strMountPoint == strMountPoint) nFound = line.nMountId;
    }
    return nFound;
}

UniqueFd OpenContainerMount(uint32_t nInitPid, const std::string& strMountPoint, std::string& strWhy)
{
    const std::string strRootLink = "/proc/" + std::to_string(nInitPid) + "/root";
    UniqueFd root(open(strRootLink.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) {
        strWhy = std::string("the container's root cannot be opened: ") + strerror(errno);
        return UniqueFd();
    }
    // Read before the point is opened: a mount placed on it in between has another id and fails
    // the comparison below.
    const uint64_t nListed = ListedMountId(nInitPid, strMountPoint);
    UniqueFd point;
    if (strMountPoint == "/") {
        // The root itself cannot be swapped by the container. Where it is a directory of a bigger
        // mount (chroot), the table does not list that mount, and it is the one to mark.
        point.reset(openat(root.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    } else {
        if (nListed == 0) {
            strWhy = "the container's mount table lists no mount there";
            errno = ENOENT;
            return UniqueFd();
        }
        point = OpenInRoot(root.get(), strMountPoint);
    }
    if (point.get() < 0) {
        // Saved first, since building the message may change errno.
        int nErr = errno;
        strWhy = std::string("it cannot be opened inside the container's root: ") + strerror(nErr);
        errno = nErr;
        return UniqueFd();
    }
    struct statx stx;
    if (!StatxFd(point.get(), STATX_TYPE | STATX_MNT_ID, stx)) {
        strWhy = std::string("statx failed: ") + strerror(errno);
        return UniqueFd();
    }
    // nListed is 0 here only for "/", where there is nothing to compare. Otherwise a kernel that
    // reports no mount id is refused as well: with 812 listed, only a descriptor on mount 812
    // passes.
    if (nListed != 0 && ((stx.stx_mask & STATX_MNT_ID) == 0 || stx.stx_mnt_id != nListed)) {
        strWhy =
            "it does not lead to the mount the container's table lists there (a link or a later mount "
            "redirects it)";
        errno = EXDEV;
        return UniqueFd();
    }
    // fanotify_mark takes no O_PATH descriptor: the same file is opened again for reading,
    // through the descriptor, without resolving any name.
    UniqueFd fd;
    if (S_ISDIR(stx.stx_mode)) {
        fd.reset(openat(point.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    } else if (S_ISREG(stx.stx_mode)) {
        const std::string strSelf = "/proc/self/fd/" + std::to_string(point.get());
        fd.reset(open(strSelf.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    } else {
        // Devices, FIFOs and sockets end here, before anything opens them for reading.
        strWhy = "it is neither a directory nor a regular file";
        errno = EINVAL;
        return UniqueFd();
    }
    if (!fd) strWhy = std::string("it cannot be opened for marking: ") + strerror(errno);
    return fd;
}

unsigned int MountIdMask()
{
    // Probed once, on first use, so that ids taken at different times stay comparable. Success of
    // statx is not enough: a kernel that doesn't know the bit may ignore it, and only stx_mask
    // shows that it was filled in.
    static const unsigned int s_nMask = [] {
        struct statx stx;
        if (statx(AT_FDCWD, "/", 0, STATX_MNT_ID_UNIQUE, &stx) == 0 && (stx.stx_mask & STATX_MNT_ID_UNIQUE) != 0) {
            return STATX_MNT_ID_UNIQUE;
        }
        return STATX_MNT_ID;
    }();
    return s_nMask;
}

// Under STATX_MNT_ID_UNIQUE the result is not the number mountinfo lists, so it must not be
// compared with ListedMountId.
uint64_t MountIdOf(int fd)
{
    const unsigned int nMask = MountIdMask();
    struct statx stx;
    if (statx(fd, "", AT_EMPTY_PATH, nMask, &stx) != 0 || (stx.stx_mask & nMask) == 0) return 0;
    return stx.stx_mnt_id;
}

void CContainerMountTable::Record(uint64_t nMountId, uint32_t nInitPid)
{
    // 0 is what MountIdOf returns on failure; stored, it would be a key for no mount at all.
    if (nMountId == 0 || nInitPid == 0) return;
    filewatch::MutexLock lock(m_mutex);
    // Recording a mount again replaces its pid.
    m_mapMountInitPid[nMountId] = nInitPid;
    // Updated under the lock with each change of the map, so that Size can read it without one.
    m_nSize = m_mapMountInitPid.size();
}

uint32_t CContainerMountTable::FindInitPid(int fd) const
{
    if (IsEmpty()) return 0;
    // Asked before the lock is taken, which keeps the system call out of the locked section.
    const uint64_t nMountId = MountIdOf(fd);
    if (nMountId == 0) return 0;
    filewatch::MutexLock lock(m_mutex);
    auto it = m_mapMountInitPid.find(nMountId);
    return it != m_mapMountInitPid.end() ? it->second : 0;
}

void CContainerMountTable::ForgetContainer(uint32_t nInitPid)
{
    filewatch::MutexLock lock(m_mutex);
    // The map is keyed by mount and one container may have several, so all entries are looked at.
    for (auto it = m_mapMountInitPid.begin(); it != m_mapMountInitPid.end();) {
        it = it->second == nInitPid ? m_mapMountInitPid.erase(it) : std::next(it);
    }
    m_nSize = m_mapMountInitPid.size();
}

void CContainerMountTable::Clear()
{
    filewatch::MutexLock lock(m_mutex);
    m_mapMountInitPid.clear();
    m_nSize = 0;
}

bool CContainerMountTable::IsEmpty() const
{
    return Size() == 0;
}

size_t CContainerMountTable::Size() const
{
    return m_nSize;
}

}  // namespace fanotify_mount
