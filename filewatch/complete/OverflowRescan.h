// The catch-up after lost or late inotify events, while complete reporting is on. When the kernel
// queue overflows, the events it dropped cannot be read back; and when the queue is deeper than
// the paced inotify pass can deliver in a few seconds, what it holds is news only minutes later.
// Either way a thread of its own reads the watched trees again, paced, and reports through
// OnFileModify every regular file changed since the last moment everything was known to be
// reported; directories that have no watch are queued as new ones. It goes on, each round from
// where the last began, while overflows keep coming or the queue stays deep.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "base/Mutex.h"

namespace filewatch {
class CWatchedTreeVisitor;
}

// What the rescan asks of the engine, and all it may: called on the rescan's own thread.
struct stRescanEngine {
    // Bytes waiting in the engine's inotify queue; 0 without an instance.
    std::function<int()> fnQueuedBytes;
    // One look through the watched trees that queues the directories without a watch
    // (CFileWatchPrivate::WalkWatchedTrees); false when the visitor ended it.
    std::function<bool(filewatch::CWatchedTreeVisitor&)> fnWalk;
    // A file changed while its events were lost, reported as a modification.
    std::function<void(const std::string&)> fnReportModified;
};

class COverflowRescan {
public:
    explicit COverflowRescan(stRescanEngine engine);
    ~COverflowRescan();
    COverflowRescan(const COverflowRescan&) = delete;
    COverflowRescan& operator=(const COverflowRescan&) = delete;

    // After each read of the inotify pass: the wall time taken just before the read, how many
    // events it gave, and whether it found a new overflow. May start the rescan.
    void OnRead(const struct timespec& tsBeforeRead, size_t nEvents, bool bOverflowed);
    // Another reader of directory events lost some: every change since tsSince is looked for.
    void OnLoss(const struct timespec& tsSince);
    // Ends a rescan under way and waits for its thread; a later OnRead may start one again.
    void Stop();

    bool IsRunning();
    // Rescans (each as many rounds as it took) run to their end since the engine was made.
    uint64_t GetDoneCount() const { return m_nDone.load(); }
    // Files reported changed by rescans since the engine was made.
    uint64_t GetReportedCount() const { return m_nReported.load(); }

private:
    struct stRound {
        uint64_t nDirs = 0;
        uint64_t nFiles = 0;
    };

    void Run();
    // Starts the thread unless it runs; under m_mutex.
    void StartLocked() FW_REQUIRES(m_mutex);
    // One pass over the watched trees, reporting the files changed at or after tsSince.
    void Round(const struct timespec& tsSince, stRound& round);
    bool IsBacklogDeep();
    // Sleeps through a pause of the rescan; false when it is being stopped.
    bool Pause(uint64_t nMilliseconds);

    const stRescanEngine m_engine;
    std::atomic<bool> m_bStopping{false};
    std::atomic<uint64_t> m_nDone{0};
    std::atomic<uint64_t> m_nReported{0};
    uint64_t m_nEntriesSincePause = 0;  // the rescan thread's own

    // Below every lock of the engine: the rescan takes none of them while it holds this one.
    filewatch::Mutex m_mutex;
    std::thread m_thread FW_GUARDED_BY(m_mutex);
    bool m_bRunning FW_GUARDED_BY(m_mutex) = false;
    // An overflow seen that no round begun since covers.
    bool m_bOverflowPending FW_GUARDED_BY(m_mutex) = false;
    // Every change before this moment has been reported (or will be, by events still queued
    // that the pass is not far behind on).
    struct timespec m_tsCovered FW_GUARDED_BY(m_mutex);
};
