/*
 * Keeps duplicated descriptors of output files, told apart by device and inode, and sets or clears
 * their ignore marks. Keep, Drop and ForEach run the caller's callbacks under the list's mutex, so
 * list and marks change together. The two free functions make the mark calls for one group.
 */
#include "fanotify/OwnOutputFiles.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "fanotify/FanotifyUtil.h"

#ifndef FAN_MARK_IGNORE
#define FAN_MARK_IGNORE 0x00000400
#endif

bool COwnOutputFiles::Keep(int fd, const std::function<int(const stFile&)>& fnPlace)
{
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    stFile file;
    // The open duplicate pins the inode: its number cannot pass to another file while the entry
    // stands, so Drop's comparison stays valid.
    file.fd.reset(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!file.fd) return false;
    file.nDevice = st.st_dev;
    file.nInode = st.st_ino;
    filewatch::MutexLock lock(m_mutex);
    // Placed before it is listed, so a refusal leaves the list unchanged.
    const int nErr = fnPlace(file);
    if (nErr != 0) {
        errno = nErr;
        return false;
    }
    m_vecFiles.push_back(std::move(file));
    m_bEmpty = false;
    return true;
}

void COwnOutputFiles::Drop(int fd, const std::function<void(const stFile&)>& fnUnplace)
{
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return;
    filewatch::MutexLock lock(m_mutex);
    size_t nSame = 0;
    auto itFound = m_vecFiles.end();
    // For a file kept twice, the first Drop counts 2 and erases the later entry only; the second
    // counts 1 and unmarks.
    for (auto it = m_vecFiles.begin(); it != m_vecFiles.end(); ++it) {
        if (it->nDevice != st.st_dev || it->nInode != st.st_ino) continue;
        ++nSame;
        itFound = it;
    }
    if (itFound == m_vecFiles.end()) return;
    // Must precede the erase, which closes the descriptor the callback is given.
    if (nSame == 1) fnUnplace(*itFound);
    m_vecFiles.erase(itFound);
    m_bEmpty = m_vecFiles.empty();
}

void COwnOutputFiles::ForEach(const std::function<void(const stFile&)>& fn)
{
    filewatch::MutexLock lock(m_mutex);
    for (const stFile& file : m_vecFiles)
        fn(file);
}

int AddOutputIgnore(int nGroupFd, int fd, uint64_t uMask)
{
    const PfnFanotifyMark pfnMark = pfnFanotifyMark.load();
    if (pfnMark == nullptr || nGroupFd < 0) return EBADF;
    // Without SURV_MODIFY the file's first write would clear either form.
    if (pfnMark(nGroupFd, FAN_MARK_ADD | FAN_MARK_IGNORED_MASK | FAN_MARK_IGNORED_SURV_MODIFY, uMask, fd, nullptr) == 0)
        return 0;
    // Only EINVAL leads to the other form; any other error is final.
    if (errno != EINVAL) return errno;
    return pfnMark(nGroupFd, FAN_MARK_ADD | FAN_MARK_IGNORE | FAN_MARK_IGNORED_SURV_MODIFY, uMask, fd, nullptr) == 0
               ? 0
               : errno;
}

void RemoveOutputIgnore(int nGroupFd, int fd, uint64_t uMask)
{
    const PfnFanotifyMark pfnMark = pfnFanotifyMark.load();
    if (pfnMark == nullptr || nGroupFd < 0) return;
    // The form used is not recorded, so a failed legacy removal leads to the other.
    if (pfnMark(nGroupFd, FAN_MARK_REMOVE | FAN_MARK_IGNORED_MASK, uMask, fd, nullptr) != 0)
        pfnMark(nGroupFd, FAN_MARK_REMOVE | FAN_MARK_IGNORE, uMask, fd, nullptr);
}
