// The filewatch command: a small agent that loads the library, registers its handlers, prints
// events, runs the directory audit and stops cleanly on SIGINT or SIGTERM.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/cli/EventWriter.h"
#include "agent/cli/Handlers.h"
#include "agent/cli/Options.h"
#include "agent/cli/PathFilter.h"
#include "agent/cli/Sleeper.h"
#include "agent/cli/WakeDescriptors.h"
#include "agent/cli/WalkNotices.h"
#include "fanotify/IProcFileDriver.h"

class CFileWatch;
class CFileWatchPrivate;
namespace agent {
class CContainerServices;
}

namespace cli {

class Command {
public:
    explicit Command(const Options& opts);
    ~Command();
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    // Runs until a signal, --duration or a closed stdout; returns the exit status.
    int Run();

private:
    struct WatchedDir {
        std::string strPath;           // absolute, links not resolved
        bool bWatched = false;         // last seen watched
        bool bSeenMissing = false;     // missing at start or since: its appearance is announced
        uint64_t nSayUnwatchedMs = 0;  // there but unwatched: when to say so (once)
    };

    // Run's steps: the process set up, the descriptors the main loop blocks on, the library
    // started with what the options ask, then the wait for the end.
    void PrepareProcess();
    bool OpenWaitDescriptors();
    bool StartWatching(CFileWatch& watch);
    void RegisterDirs(CFileWatch& watch);
    // With --unbounded: counts a DIR on file-system marks, or says why it is on inotify.
    void SayUnbounded(const std::string& strDir);
    void WaitForEnd();
    bool TakeSignal();
    bool IsDurationOver() const;
    uint64_t NextAlarmMs(bool bReadyShown) const;
    bool ShowStartProgress();

    bool ResolveDirs();
    bool StartFanotify();
    // The output on fd (stdout or stderr), when it is a file: a mount --monitor-all marks, or an
    // --unbounded tree, holding it would otherwise cost an fanotify event for every line written
    // there. bIgnore false drops it (before the descriptor moves to another file).
    void IgnoreOwnOutput(int fd, bool bIgnore);
    bool PlaceMarks();
    void StartContainers();
    void ControlThread();
    void InitialWalk();
    void CheckDirs();
    void CheckRegisteredDirs();
    void CheckBudget();
    // Says how many directories wait for the budget, and when none does any more.
    void CheckBudgetWaiting();
    // Says on stderr when the fanotify rate limit takes the mount marks away, and when the
    // library has marked everything again.
    void CheckRateLimit();
    // Says on stderr which marked names the library found replaced by a link, and whether it
    // marked what they lead to.
    void SayMarkLinks();
    // Says once on stderr that container events were dropped because no container could be
    // found for them, with how many and why.
    void CheckContainerLoss();
    void RunAudit();
    // Says what the walks since the last call left unwatched.
    void SayWalkReports();
    // Nothing CheckDirs looks at can change without news from the library: the checks rest.
    bool IsNothingToCheck() const;
    // Waits for a stop, a loss to tell, the time, or (bNews) the library's watch news.
    void WaitControl(uint64_t nMilliseconds, bool bNews = false);
    void ShowProgress(bool bFinal);
    void Stop();
    // SIGHUP with --output: the file is opened again (logrotate moved it away).
    void ReopenOutput();
    // After the loop: 1 with a line on stderr when the output failed other than by its reader
    // going away, else 0.
    int OutputStatus();

    const Options& m_opts;
    PathFilter m_filter;
    EventWriter m_writer;
    OwnOutput m_own;
    DirReporter m_dirReporter;
    ProcReporter m_procReporter;
    MarkReporter m_markReporter;
    InterruptibleSleeper m_sleeper;

    CFileWatch* m_pWatch;
    // The engine, only for what the facade does not offer: fanotify and containers, the walks'
    // first run and reports, the overflow counts.
    CFileWatchPrivate* m_pEngine;
    std::vector<WatchedDir> m_vecDirs;
    bool m_bFanotify;
    bool m_bMarks;
    bool m_bContainers;
    std::unique_ptr<agent::CContainerServices> m_pContainerServices;

    UniqueFd m_signalFd;
    Alarm m_alarm;
    Wake m_wake;

    std::thread m_control;
    std::mutex m_mutexControl;
    std::condition_variable m_condControl;
    std::atomic<bool> m_bStopping;
    // The library's watch news since the control thread last looked, and whether it is resting
    // until some comes (under m_mutexControl): only a resting thread is woken for it.
    std::atomic<bool> m_bWatchNews{false};
    bool m_bControlResting = false;
    // The library found events lost: the control thread says so now, not at its next check.
    std::atomic<bool> m_bLossToTell{false};
    std::atomic<bool> m_bWalkDone;
    std::atomic<uint64_t> m_nWatchedAtReady;
    uint64_t m_nStartMs;
    uint64_t m_nReadyMs;
    bool m_bStderrTty;
    uint64_t m_nLastProgressMs;
    uint64_t m_nNextProgressMs = 0;  // main thread: when the progress line is looked at next
    uint64_t m_nLastProgressCount;
    bool m_bBudgetWarned;
    WalkNotices m_walkNotices;      // used on the control thread only
    uint64_t m_nOverflowsReported;  // inotify queue overflows already told on stderr
    uint64_t m_nUnwatchedSeen;      // directories the walks could not watch, already looked at
    bool m_bRescanToTell = false;   // an overflow was told: the end of its rescan is to be told
    uint64_t m_nRescansTold = 0;    // rescans ended by the last time that was told, or looked at
    bool m_bRateLimitTold = false;  // the fanotify rate limit was last said to be on
    int m_nUnwatchedReports = 0;    // of those, how many were told
    bool m_bContainerLossTold = false;
    size_t m_nBudgetWaitingSeen = 0;     // directories waiting for the budget at the last check
    size_t m_nBudgetWaitingSaid = 0;     // and as last said
    int m_nUnboundedTrees = 0;           // DIRs watched through file-system marks
    uint64_t m_nMarkLossesReported = 0;  // losses of the file-system marks' reader already told
};

}  // namespace cli
