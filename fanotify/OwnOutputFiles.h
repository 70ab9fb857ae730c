// The agent's own output files (its log, a redirected stdout) that a fanotify group is to ignore:
// a descriptor of each is kept, since the caller may close or replace its own, and a group made
// or flushed later must find the same file to mark again. Each group has one list and places
// the marks itself; the list owns the descriptors and the mark's form.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/Mutex.h"
#include "base/UniqueFd.h"

class COwnOutputFiles {
public:
    struct stFile {
        UniqueFd fd;  // the list's own
        dev_t nDevice = 0;
        ino_t nInode = 0;
    };

    // Takes the regular file fd is open on. fnPlace marks it in the group as the group is now
    // (0, or the errno that refused it, and then nothing is kept); called under the list's lock.
    // False with errno set for a descriptor that is not open on a regular file (EINVAL), or the
    // refusal.
    bool Keep(int fd, const std::function<int(const stFile&)>& fnPlace);
    // Drops one of as many Keep calls as named the file fd is open on now; fnUnplace takes the
    // mark off when it was the last (stdout and stderr on one log stay ignored until both go).
    void Drop(int fd, const std::function<void(const stFile&)>& fnUnplace);
    // Each kept file, under the list's lock (a file given twice comes twice).
    void ForEach(const std::function<void(const stFile&)>& fn);
    bool IsEmpty() const { return m_bEmpty.load(); }

private:
    filewatch::Mutex m_mutex;  // takes no other lock but what the callbacks take
    std::vector<stFile> m_vecFiles FW_GUARDED_BY(m_mutex);
    std::atomic<bool> m_bEmpty{true};
};

// The ignore mark on the inode of the regular file fd, in the fanotify group nGroupFd, for the
// events in uMask, kept through the file's writes: 0 or the errno. The legacy ignored mask
// (every kernel with fanotify, report-fid groups included) first; FAN_MARK_IGNORE (Linux 6.0)
// where a kernel refuses that.
int AddOutputIgnore(int nGroupFd, int fd, uint64_t uMask);
// Takes it off again, whichever form it took.
void RemoveOutputIgnore(int nGroupFd, int fd, uint64_t uMask);
