// The catch-up after lost directory events, while complete reporting is on. When the kernel
// queue overflows, or the backlog the engine drains it into is full, the events dropped cannot
// be read back: a thread of its own reads the watched trees again, paced, and reports every
// regular file changed since the last moment everything was known to be read, or since the
// oldest change still waiting in the backlog (what waits there for a file it reports is
// dropped); directories that have no watch are queued as new ones. It goes on, each round from
// where the last began, while losses keep coming or the backlog stays deep; it never starts for
// depth alone.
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
    // File events read and not delivered yet (CFileWatchPrivate::GetInotifyBacklogSize).
    std::function<size_t()> fnBacklogSize;
    // A second at or before which every change waiting there happened; INT64_MAX for none.
    std::function<int64_t()> fnBacklogSince;
    // One look through the watched trees that queues the directories without a watch
    // (CFileWatchPrivate::WalkWatchedTrees); false when the visitor ended it.
    std::function<bool(filewatch::CWatchedTreeVisitor&)> fnWalk;
    // A file changed while its events were lost, reported as a modification; what waits for it
    // in the backlog is dropped.
    std::function<void(const std::string&)> fnReportModified;
    // The rescan has ended and freed what its rounds held.
    std::function<void()> fnMemoryFreed;
};

class COverflowRescan {
public:
    explicit COverflowRescan(stRescanEngine engine);
    ~COverflowRescan();
    COverflowRescan(const COverflowRescan&) = delete;
    COverflowRescan& operator=(const COverflowRescan&) = delete;

    // After each drain of the kernel's queue: the wall time taken just before it began, whether
    // it read the queue empty with nothing lost (every change before then has been read), and
    // whether it found events lost. A loss starts the rescan.
    void OnDrained(const struct timespec& tsBeforeDrain, bool bCaughtUp, bool bLost);
    // Another reader of directory events lost some: every change since tsSince is looked for.
    void OnLoss(const struct timespec& tsSince);
    // Ends a rescan under way and waits for its thread; a later loss may start one again.
    void Stop();

    bool IsRunning();
    // A loss is known that no finished round has covered yet: the round under way, or the one
    // about to begin, will report what waits in the backlog, which is better held until then.
    bool IsCatchingUp();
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
    bool m_bInRound FW_GUARDED_BY(m_mutex) = false;
    // Every change before this moment has been reported, or read into the backlog.
    struct timespec m_tsCovered FW_GUARDED_BY(m_mutex);
};
