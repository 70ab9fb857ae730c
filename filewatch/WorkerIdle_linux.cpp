// The worker's cycle when nothing happens. It runs 20 times a second for as long as the engine
// lives, so with nothing to do it makes one poll of the descriptors that bring news (the
// instance, and with complete reporting the watch above the roots and the mount table) and
// takes no lock but once a second: the steps run again as soon as a descriptor has news or work
// is announced.
#include <poll.h>
#include <time.h>

#include "filewatch/FileWatchPrivate.h"
#include "filewatch/InotifyBacklog.h"
#include "filewatch/complete/MountWatch.h"
#include "filewatch/complete/OverflowRescan.h"
#include "filewatch/complete/RootWatch.h"

bool CFileWatchPrivate::IsCycleSettled()
{
    if (m_pInotify == nullptr || !m_bEnable) return false;
    // The rewatch step has not set up its watches yet, or has roots to take up.
    if (m_bCompleteReport &&
        (!m_pRootWatch || !m_pMountWatch || m_nFileWatchGeneration.load() != m_nRootsKeptGeneration)) {
        return false;
    }
    if (m_nBudgetWaiting.load() != 0 || GetInotifyBacklogSize() != 0 || IsWalkPending()) return false;
    {
        zul::CMutexLockUtil lock(&m_mutexMonitorPath);
        if (!m_setUnmounted.empty()) return false;
    }
    zul::CMutexLockUtil lock(&m_mutexRecentEvent);
    return m_listRecentEvent.empty();
}

bool CFileWatchPrivate::IsCycleQuiet(uint64_t nNewsSeen, int64_t& nStampedSec)
{
    if (m_nCycleNews.load() != nNewsSeen || !m_bEnable) return false;
    // Taken before the look, as a drain takes its time before its read: every change before it
    // has been read. The coarse clock is a read of memory, no call into the kernel.
    struct timespec tsBefore;
    clock_gettime(CLOCK_REALTIME_COARSE, &tsBefore);
    struct pollfd pfds[3];
    nfds_t nCount = 0;
    // An instance is never writable: POLLOUT says the number is no longer the instance's (closed
    // and reused by someone else), which the pass's read then fails on, and logs, every cycle.
    pfds[nCount++] = {m_pInotify->GetDescriptor(), POLLIN | POLLOUT, 0};
    if (m_bCompleteReport) {
        // Switched on since the last cycle, which announces it only after the switch.
        if (!m_pRootWatch || !m_pMountWatch) return false;
        pfds[nCount++] = {m_pRootWatch->Descriptor(), POLLIN, 0};
        pfds[nCount++] = {m_pMountWatch->Descriptor(), POLLPRI, 0};
    }
    if (poll(pfds, nCount, 0) != 0) {
        // The table says a change to one poll only: the rewatch step is told here.
        if (nCount == 3 && pfds[2].revents != 0) m_bMountTableChanged = true;
        return false;
    }
    // What an empty drain would have noted, once a second (the second is all the backlog keeps):
    // the kernel was read empty, losing nothing, so a later loss reaches back only to here.
    if (tsBefore.tv_sec != nStampedSec) {
        nStampedSec = tsBefore.tv_sec;
        m_nLastCleanDrainSec = tsBefore.tv_sec;
        if (m_bCompleteReport) m_pOverflowRescan->OnDrained(tsBefore, true, false);
    }
    return true;
}
