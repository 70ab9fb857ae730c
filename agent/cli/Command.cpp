#include "agent/cli/Command.h"

#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <set>

#include "agent/AgentControl.h"
#include "agent/ContainerServices.h"
#include "agent/cli/Counted.h"
#include "agent/cli/Escape.h"
#include "agent/cli/Explain.h"
#include "agent/cli/Output.h"
#include "base/UniqueFd.h"
#include "fanotify/FanotifyHost.h"
#include "filewatch/FileWatch.h"
#include "filewatch/FileWatchPrivate.h"
#include "host/Container.h"
#include "host/zul.h"

namespace cli {

namespace {

// While the worker finishes a walk it took before it was paused, the first walk looks this often.
const uint64_t kWalkPollMs = 100;
const uint64_t kDirCheckMs = 1000;
// A registered directory that appeared is walked at once; one still unwatched after this is said.
const uint64_t kAppearanceGraceMs = 5000;
const uint64_t kProgressTtyMs = 200;
const uint64_t kProgressLineMs = 5000;
const int kMaxUnwatchedReports = 5;

std::mutex g_mutexStderr;
bool g_bProgressShown = false;  // a progress line without newline is on the terminal

void Say(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));

void Say(const char* pszFormat, ...)
{
    std::lock_guard<std::mutex> lock(g_mutexStderr);
    if (g_bProgressShown) {
        fputs("\r\033[K", stderr);
        g_bProgressShown = false;
    }
    fputs("filewatch: ", stderr);
    va_list args;
    va_start(args, pszFormat);
    vfprintf(stderr, pszFormat, args);
    va_end(args);
    fputc('\n', stderr);
    fflush(stderr);
}

void ReleaseFreePages()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

std::string Shown(const std::string& strPath)
{
    return EscapeText(strPath);
}

bool IsDirectory(const std::string& strPath)
{
    struct stat st;
    return stat(strPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An absolute form of a proc-file prefix; a final "/" is kept, since it narrows the prefix.
std::string AbsolutePrefix(const std::string& strPrefix)
{
    std::string strOut = zul::CFileInfo(strPrefix).absoluteFilePath();
    if (strPrefix.back() == '/' && strOut.back() != '/') strOut.push_back('/');
    return strOut;
}

}  // namespace

Command::Command(const Options& opts)
    : m_opts(opts),
      m_filter(opts.vecExcludes, opts.vecIncludes),
      m_writer(stdout, opts.bJson, opts.bTimestamps),
      m_dirReporter(m_writer, m_own, opts.nDirEvents),
      m_procReporter(m_writer, m_own),
      m_markReporter(m_writer),
      m_sleeper([this] { m_writer.FlushHeld(); }),
      m_pWatch(nullptr),
      m_pEngine(nullptr),
      m_bFanotify(false),
      m_bMarks(false),
      m_bContainers(false),
      m_bStopping(false),
      m_bWalkDone(false),
      m_nWatchedAtReady(0),
      m_nStartMs(0),
      m_nReadyMs(0),
      m_bStderrTty(isatty(STDERR_FILENO) == 1),
      m_nLastProgressMs(0),
      m_nLastProgressCount(0),
      m_bBudgetWarned(false),
      m_nOverflowsReported(0),
      m_nUnwatchedSeen(0)
{
    m_writer.SetFilter(&m_filter);
}

Command::~Command()
{
    if (m_control.joinable()) Stop();
}

bool Command::ResolveDirs()
{
    std::set<std::string> setSeen;
    for (const std::string& strDir : m_opts.vecDirs) {
        WatchedDir dir;
        struct stat st;
        if (stat(strDir.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                Say("%s is not a directory: refused (name a directory; --mark watches a single file)",
                    Shown(strDir).c_str());
                continue;
            }
            // As given, not resolved: a DIR that is a link (current -> releases/N) is reported
            // under its own name and followed when the link is swapped.
            dir.strPath = zul::CFileInfo(strDir).absoluteFilePath();
        } else if (errno == ENOENT) {
            dir.bSeenMissing = true;
            // Registered all the same: it is watched once it exists.
            dir.strPath = zul::CFileInfo(strDir).absoluteFilePath();
            Say("%s does not exist yet: it will be watched as soon as it appears", Shown(strDir).c_str());
        } else if (errno == ENOTDIR) {
            Say("%s: a part of the path is not a directory: refused", Shown(strDir).c_str());
            continue;
        } else if (errno == EACCES) {
            Say("%s cannot be examined: permission denied (run as a user that may read it, or as root): refused",
                Shown(strDir).c_str());
            continue;
        } else {
            Say("%s cannot be examined: %s: refused", Shown(strDir).c_str(), strerror(errno));
            continue;
        }
        if (!setSeen.insert(dir.strPath).second) continue;
        m_vecDirs.push_back(dir);
    }
    return !m_vecDirs.empty();
}

bool Command::StartFanotify()
{
    if (m_pEngine == nullptr || !m_pEngine->InitFanotifyWatcher()) {
        Say("%s: --mark, --monitor-all and --containers are off%s", ExplainFanotifyInit().c_str(),
            m_vecDirs.empty() ? "" : "; directories are still watched");
        return false;
    }
    m_bFanotify = true;
    bool bStarted = false;
    if (!m_opts.vecMarks.empty()) bStarted = PlaceMarks() || bStarted;
    if (m_opts.bMonitorAll || m_opts.bContainers) {
        if (m_opts.vecProcPrefixes.empty()) {
            m_pWatch->AddProcFileWatch(&m_procReporter, 1);
        } else {
            for (const std::string& strPrefix : m_opts.vecProcPrefixes) {
                m_pWatch->AddProcFileWatch(&m_procReporter, AbsolutePrefix(strPrefix), 1);
            }
        }
        if (m_opts.bMonitorAll) {
            m_pWatch->SetEnableMonitorAll(true);
            bStarted = true;
        }
        if (m_opts.bContainers) {
            StartContainers();
            bStarted = true;
        }
    }
    return bStarted;
}

void Command::IgnoreOwnOutput(int fd, bool bIgnore)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    CFanotifyHost* pHost = m_bFanotify ? CSingleton<CFanotifyHost>::GetInstance() : nullptr;
    if (pHost != nullptr) {
        if (bIgnore) {
            pHost->IgnoreOwnOutput(fd);
        } else {
            pHost->StopIgnoringOwnOutput(fd);
        }
    }
    if (m_opts.bUnbounded && m_pEngine != nullptr) {
        if (bIgnore) {
            m_pEngine->IgnoreOwnOutput(fd);
        } else {
            m_pEngine->StopIgnoringOwnOutput(fd);
        }
    }
}

bool Command::PlaceMarks()
{
    CFanotifyHost* pHost = CSingleton<CFanotifyHost>::GetInstance();
    if (pHost == nullptr) return false;
    int nPlaced = 0;
    for (const MarkSpec& mark : m_opts.vecMarks) {
        // Marks need absolute paths, and events carry the real path: resolve links now.
        char* pszReal = realpath(mark.strPath.c_str(), nullptr);
        if (pszReal == nullptr) {
            Say("cannot mark %s: %s", Shown(mark.strPath).c_str(), ExplainMarkError(errno).c_str());
            continue;
        }
        stProcFileNode rule;
        rule.strPath = pszReal;
        free(pszReal);
        rule.nEventMask = mark.nEventMask;
        rule.nContainerInitPid = 0;
        rule.bMount = false;
        std::list<stProcFileNode> listRules(1, rule);
        int nErrno = 0;
        m_bMarks = true;
        if (!pHost->SetFileNotify(&m_markReporter, listRules, nErrno, true)) {
            Say("cannot mark %s: %s", Shown(rule.strPath).c_str(), ExplainMarkError(nErrno).c_str());
            continue;
        }
        ++nPlaced;
    }
    return nPlaced > 0;
}

void Command::StartContainers()
{
    if (!m_pContainerServices->IsRunning()) Say("containers cannot be tracked: the polling thread did not start");
    m_pEngine->InitContainerRule();
    // Reports are accepted only once the container driver is set up; those refused until now are
    // made again at the next poll.
    m_pEngine->SetContainerEnable(true);
    m_bContainers = true;
}

int Command::Run()
{
    m_nStartMs = MonotonicMs();
    PrepareProcess();
    if (!OpenWaitDescriptors()) return 1;
    agent::SetSleeper(&m_sleeper);
    ResolveDirs();
    // The agent's container services (DockerMng and CDockerProcessor from /proc, and a thread
    // that reports container starts and exits) exist before the engine, whose worker reads them.
    if (m_opts.bContainers) m_pContainerServices.reset(new agent::CContainerServices());

    CFileWatch watch;
    if (!StartWatching(watch)) {
        Say("nothing could be started");
        Stop();
        return 1;
    }
    m_control = std::thread(&Command::ControlThread, this);
    WaitForEnd();
    Stop();
    return OutputStatus();
}

void Command::PrepareProcess()
{
    agent::SetLogLevel(m_opts.nLogLevel < 0 ? 1 : m_opts.nLogLevel);
    agent::SetLogToStderr();
    setvbuf(stdout, nullptr, _IOLBF, 0);
#ifdef __GLIBC__
    // One heap for every thread: the command's threads allocate little and seldom at once, and
    // a heap per thread (glibc's default) would keep the free pages of each apart, where neither
    // a burst's frees nor the trims below can gather them. The command owns its process; the
    // library never sets this for an agent.
    mallopt(M_ARENA_MAX, 1);
#endif
    // A reader that goes away shows as a failed write, and the command stops cleanly.
    signal(SIGPIPE, SIG_IGN);
}

bool Command::OpenWaitDescriptors()
{
    // Signals are taken from a descriptor by the main loop; every thread started later inherits the mask.
    sigset_t setSignals;
    sigemptyset(&setSignals);
    sigaddset(&setSignals, SIGINT);
    sigaddset(&setSignals, SIGTERM);
    sigaddset(&setSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &setSignals, nullptr);
    m_signalFd.reset(signalfd(-1, &setSignals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!m_signalFd || !m_alarm.IsOpen() || !m_wake.IsOpen()) {
        Say("cannot receive signals: %s", strerror(errno));
        return false;
    }
    // A failed line and the end of the first walk wake the main loop; nothing else needs it.
    m_writer.SetFailureNotifier([this] { m_wake.Raise(); });
    return true;
}

bool Command::StartWatching(CFileWatch& watch)
{
    m_pWatch = &watch;
    const bool bInotify = watch.Init();
    m_pEngine = watch.GetPrivate();
    if (m_pEngine != nullptr) {
        // The process is the command's, so its allocator's free pages are its to hand back, once
        // a burst or a rescan has freed what it held; the library leaves that to its caller.
        m_pEngine->SetMemoryFreedNotifier([] { ReleaseFreePages(); });
        m_pEngine->SetEventLossNotifier([this] {
            std::lock_guard<std::mutex> lock(m_mutexControl);
            m_bLossToTell = true;
            m_condControl.notify_all();
        });
        m_pEngine->SetWatchNewsNotifier([this] {
            std::lock_guard<std::mutex> lock(m_mutexControl);
            m_bWatchNews = true;
            if (m_bControlResting) m_condControl.notify_all();
        });
    }
    // The library lists what a new directory holds before its watch exists, and what the first
    // walk has not reached yet, so every file written there is reported; it watches a replaced
    // or late registered directory again at once, keeps marks on replaced files and marks again
    // after the fanotify rate limit.
    watch.SetCompleteReport(true);
    watch.SetReportDeletes(m_opts.bDeletes);
    watch.SetUnboundedTrees(m_opts.bUnbounded);
    if (!bInotify && !m_vecDirs.empty()) Say("directories cannot be watched: %s", ExplainInotifyInit().c_str());

    bool bStarted = false;
    if (!m_opts.vecMarks.empty() || m_opts.bMonitorAll || m_opts.bContainers) bStarted = StartFanotify();
    for (int fd : {STDOUT_FILENO, STDERR_FILENO})
        IgnoreOwnOutput(fd, true);
    if (bInotify) {
        RegisterDirs(watch);
    } else {
        m_vecDirs.clear();
    }
    return bStarted || !m_vecDirs.empty();
}

void Command::RegisterDirs(CFileWatch& watch)
{
    // The worker is paused while the first walks run on the control thread, so the command
    // knows exactly when they are done; events wait in the kernel meanwhile.
    watch.SetEnable(false);
    std::vector<WatchedDir> vecRegistered;
    for (WatchedDir& dir : m_vecDirs) {
        if (watch.AddFileWatch(&m_dirReporter, dir.strPath)) {
            vecRegistered.push_back(dir);
            if (m_opts.bUnbounded) SayUnbounded(dir.strPath);
        } else {
            Say("%s is not watched: the budget of %d watched directories is spent", Shown(dir.strPath).c_str(),
                CFileWatch::kWatchBudget);
        }
    }
    m_vecDirs.swap(vecRegistered);
}

void Command::SayUnbounded(const std::string& strDir)
{
    std::string strWhy;
    if (m_pEngine->IsUnboundedTree(strDir, strWhy)) {
        ++m_nUnboundedTrees;
        return;
    }
    if (strWhy.empty()) return;
    Say("%s is watched with inotify, within the budget of %d directories: %s", Shown(strDir).c_str(),
        CFileWatch::kWatchBudget, Shown(strWhy).c_str());
}

void Command::WaitForEnd()
{
    // Blocked on descriptors: a signal, the wake (a failed line, the first walk done) and the
    // alarm (the progress line, the end of --duration). An idle command does not wake here at all.
    enum { kSignal, kWake, kAlarm, kCount };
    struct pollfd pfds[kCount] = {};
    pfds[kSignal].fd = m_signalFd.get();
    pfds[kWake].fd = m_wake.Descriptor();
    pfds[kAlarm].fd = m_alarm.Descriptor();
    for (struct pollfd& pfd : pfds)
        pfd.events = POLLIN;
    bool bReadyShown = false;
    m_nNextProgressMs = MonotonicMs();
    while (true) {
        m_alarm.At(NextAlarmMs(bReadyShown));
        for (struct pollfd& pfd : pfds)
            pfd.revents = 0;
        if (poll(pfds, kCount, -1) < 0 && errno != EINTR) break;
        if ((pfds[kSignal].revents & POLLIN) && TakeSignal()) break;
        if (pfds[kWake].revents & POLLIN) m_wake.Clear();
        if (pfds[kAlarm].revents & POLLIN) m_alarm.Clear();
        if (m_writer.Failed() || IsDurationOver()) break;
        if (!bReadyShown) bReadyShown = ShowStartProgress();
    }
}

bool Command::TakeSignal()
{
    struct signalfd_siginfo info;
    if (read(m_signalFd.get(), &info, sizeof(info)) != static_cast<ssize_t>(sizeof(info))) return false;
    // SIGHUP reopens the --output file (logrotate); without one it stops, like the others.
    if (info.ssi_signo != SIGHUP || m_opts.strOutput.empty()) return true;
    ReopenOutput();
    return false;
}

bool Command::IsDurationOver() const
{
    return m_opts.nDurationSec != 0 && MonotonicMs() - m_nStartMs >= m_opts.nDurationSec * 1000;
}

uint64_t Command::NextAlarmMs(bool bReadyShown) const
{
    uint64_t nNext = m_opts.nDurationSec != 0 ? m_nStartMs + m_opts.nDurationSec * 1000 : 0;
    if (!bReadyShown && (nNext == 0 || m_nNextProgressMs < nNext)) nNext = m_nNextProgressMs;
    return nNext;
}

bool Command::ShowStartProgress()
{
    if (m_bWalkDone) {
        if (!m_opts.bQuiet) ShowProgress(true);
        NotifyServiceManager("READY=1");
        return true;
    }
    if (!m_opts.bQuiet) ShowProgress(false);
    // A terminal's line is redrawn as the count grows; a log gets a line every few seconds.
    const uint64_t nNow = MonotonicMs();
    m_nNextProgressMs =
        m_bStderrTty ? nNow + kProgressTtyMs : std::max(m_nStartMs, m_nLastProgressMs) + kProgressLineMs;
    if (m_nNextProgressMs <= nNow) m_nNextProgressMs = nNow + kProgressTtyMs;
    return false;
}

void Command::ReopenOutput()
{
    // The ignore follows the lines: the rotated file keeps no mark and is not held open.
    IgnoreOwnOutput(STDOUT_FILENO, false);
    std::string strError;
    const bool bReopened = RedirectStdout(m_opts.strOutput, strError);
    IgnoreOwnOutput(STDOUT_FILENO, true);
    if (!bReopened) {
        Say("%s: the lines still go where they went", strError.c_str());
        return;
    }
    m_writer.Reattach();
}

int Command::OutputStatus()
{
    if (!m_writer.Failed() || m_writer.ReaderGone()) return 0;
    Say("cannot write to %s: %s", m_opts.strOutput.empty() ? "stdout" : Shown(m_opts.strOutput).c_str(),
        strerror(m_writer.FailureErrno()));
    return 1;
}

void Command::ShowProgress(bool bFinal)
{
    const uint64_t nNow = MonotonicMs();
    std::lock_guard<std::mutex> lock(g_mutexStderr);
    if (bFinal) {
        if (g_bProgressShown) fputs("\r\033[K", stderr);
        g_bProgressShown = false;
        const double dSeconds = static_cast<double>(m_nReadyMs - m_nStartMs) / 1000.0;
        const std::string strWatched = Counted(m_nWatchedAtReady.load(), "directory", "directories");
        if (m_nUnboundedTrees == 0) {
            fprintf(stderr, "ready: %s watched in %.1f s\n", strWatched.c_str(), dSeconds);
        } else {
            // No walk counts the directories of a tree on a file-system mark: all of them are watched.
            fprintf(stderr, "ready: %s watched, and %s whole through file-system marks, in %.1f s\n",
                    strWatched.c_str(), Counted(static_cast<uint64_t>(m_nUnboundedTrees), "tree", "trees").c_str(),
                    dSeconds);
        }
        fflush(stderr);
        return;
    }
    const uint64_t nCount = m_dirReporter.OfferedCount();
    if (m_bStderrTty) {
        if (nNow - m_nLastProgressMs < kProgressTtyMs || (g_bProgressShown && nCount == m_nLastProgressCount)) return;
        fprintf(stderr, "\r\033[Kwatching: %s so far", Counted(nCount, "directory", "directories").c_str());
        g_bProgressShown = true;
    } else {
        if (nNow - m_nStartMs < kProgressLineMs || nNow - m_nLastProgressMs < kProgressLineMs) return;
        fprintf(stderr, "watching: %s so far (%.0f s)\n", Counted(nCount, "directory", "directories").c_str(),
                static_cast<double>(nNow - m_nStartMs) / 1000.0);
    }
    fflush(stderr);
    m_nLastProgressMs = nNow;
    m_nLastProgressCount = nCount;
}

void Command::WaitControl(uint64_t nMilliseconds, bool bNews)
{
    std::unique_lock<std::mutex> lock(m_mutexControl);
    m_bControlResting = bNews;
    m_condControl.wait_for(lock, std::chrono::milliseconds(nMilliseconds), [this, bNews] {
        return m_bStopping.load() || m_bLossToTell.load() || (bNews && m_bWatchNews.load());
    });
    m_bControlResting = false;
}

void Command::ControlThread()
{
    pthread_setname_np(pthread_self(), "fw_control");
    if (!m_vecDirs.empty()) {
        InitialWalk();
    } else {
        m_nReadyMs = MonotonicMs();
        m_bWalkDone = true;
        m_wake.Raise();
    }
    // Asleep until the next check or audit is due; a stop wakes it. The checks come every
    // second while anything may change unseen, and rest (no check due) while nothing can change
    // without the library's news, which brings the next check at once.
    const uint64_t kResting = UINT64_MAX;
    uint64_t nNextAudit = MonotonicMs() + m_opts.nAuditIntervalSec * 1000;
    uint64_t nNextDirCheck = MonotonicMs() + kDirCheckMs;
    while (!m_bStopping) {
        const uint64_t nNow = MonotonicMs();
        if (m_bWatchNews.exchange(false) && nNextDirCheck == kResting) nNextDirCheck = nNow;
        const uint64_t nDue = std::min(nNextAudit, nNextDirCheck);
        if (m_bLossToTell.exchange(false)) CheckBudget();
        if (nNow < nDue) {
            WaitControl(nDue - nNow, nNextDirCheck == kResting);
            continue;
        }
        if (nNow >= nNextDirCheck) {
            CheckDirs();
            nNextDirCheck = IsNothingToCheck() ? kResting : nNow + kDirCheckMs;
        }
        if (nNow >= nNextAudit) {
            // The library leaves the periodic audit to its caller; it catches what the library's
            // watch above a registered directory could not see (where that watch cannot be had).
            RunAudit();
            nNextAudit = MonotonicMs() + m_opts.nAuditIntervalSec * 1000;
        }
    }
}

void Command::CheckDirs()
{
    // Directories the walks since the first one could not watch (the latest of each second).
    uint64_t nWatched = 0;
    uint64_t nUnwatched = 0;
    std::string strDir;
    m_pEngine->GetWalkCounts(nWatched, nUnwatched, strDir);
    if (nUnwatched > m_nUnwatchedSeen && !m_pWatch->IsNotifyNodeLimit()) {  // CheckBudget says that
        std::string strWhy = ExplainWatchFailure(strDir);
        if (!strWhy.empty() && m_nUnwatchedReports < kMaxUnwatchedReports) {
            if (++m_nUnwatchedReports == kMaxUnwatchedReports) strWhy += " (further ones are not shown)";
            Say("%s is not watched: %s", Shown(strDir).c_str(), strWhy.c_str());
        }
    }
    m_nUnwatchedSeen = nUnwatched;
    CheckRegisteredDirs();
    SayWalkReports();
    CheckBudget();
    CheckBudgetWaiting();
    CheckRateLimit();
    SayMarkLinks();
    CheckContainerLoss();
}

bool Command::IsNothingToCheck() const
{
    // The fanotify side (its rate limit, the marked names) and containers change with no news
    // from the directory watches, as do a registered directory not watched yet (looked for
    // until it is), the end of a rescan, and the count of directories waiting for the budget
    // (said once it holds still for a check).
    if (m_bFanotify || m_bContainers || m_nUnboundedTrees > 0 || m_bRescanToTell) return false;
    if (m_nBudgetWaitingSeen != 0 || m_nBudgetWaitingSaid != 0) return false;
    for (const WatchedDir& dir : m_vecDirs) {
        if (!dir.bWatched) return false;
    }
    return true;
}

void Command::InitialWalk()
{
    uint64_t nWatchedBefore = 0;
    uint64_t nUnwatchedBefore = 0;
    std::string strUnwatched;
    m_pEngine->GetWalkCounts(nWatchedBefore, nUnwatchedBefore, strUnwatched);
    // The worker may have taken a directory from the queue in the instant before it was paused,
    // and queued the new directories of the events it read then: those are walked here, and the
    // worker's own walk is waited for.
    while (!m_bStopping) {
        m_pEngine->DoAddMonitorDirs();
        if (!m_pWatch->IsWalkPending()) break;
        if (m_bLossToTell.exchange(false)) CheckBudget();
        WaitControl(kWalkPollMs);
    }
    SayWalkReports();
    uint64_t nWatched = 0;
    uint64_t nUnwatched = 0;
    m_pEngine->GetWalkCounts(nWatched, nUnwatched, strUnwatched);
    m_nUnwatchedSeen = nUnwatched;
    nWatched -= nWatchedBefore;
    nUnwatched -= nUnwatchedBefore;
    if (nUnwatched == 0) strUnwatched.clear();
    if (!strUnwatched.empty() && !m_bStopping) {
        if (m_pWatch->IsNotifyNodeLimit()) {
            if (!m_walkNotices.SaidBudget()) {
                Say("%s not watched: the budget of %d watched directories is spent (watch a smaller tree)",
                    Counted(nUnwatched, "directory is", "directories are").c_str(), CFileWatch::kWatchBudget);
            }
            m_bBudgetWarned = true;
        } else {
            std::string strWhy = ExplainWatchFailure(strUnwatched);
            if (!strWhy.empty()) {
                if (nUnwatched == 1) {
                    Say("%s is not watched: %s", Shown(strUnwatched).c_str(), strWhy.c_str());
                } else {
                    Say("%llu directories are not watched, among them %s: %s",
                        static_cast<unsigned long long>(nUnwatched), Shown(strUnwatched).c_str(), strWhy.c_str());
                }
            }
        }
    }
    // Said already, DIR by DIR.
    if (m_walkNotices.SaidBudget()) m_bBudgetWarned = true;
    m_nWatchedAtReady = nWatched;
    m_nReadyMs = MonotonicMs();
    // What the walks held while they ran (their queues, the listings' reads) is free now.
    ReleaseFreePages();
    m_pWatch->SetEnable(true);
    m_bWalkDone = true;
    m_wake.Raise();
}

void Command::CheckRegisteredDirs()
{
    // The library watches a registered directory again as soon as it appears or is replaced;
    // this only tells the reader.
    const uint64_t nNow = MonotonicMs();
    for (WatchedDir& dir : m_vecDirs) {
        if (!IsDirectory(dir.strPath)) {
            if (dir.bWatched)
                Say("%s was removed: it will be watched again when it reappears", Shown(dir.strPath).c_str());
            dir.bWatched = false;
            dir.bSeenMissing = true;
            dir.nSayUnwatchedMs = 0;
            continue;
        }
        if (dir.bWatched) continue;
        if (m_pEngine->IsDirWatched(dir.strPath)) {
            dir.bWatched = true;
            if (dir.bSeenMissing) Say("%s appeared: now watched", Shown(dir.strPath).c_str());
            continue;
        }
        // There, but not watched yet: the library's walk may be under way. Said once if it lasts.
        if (dir.nSayUnwatchedMs == 0) {
            dir.nSayUnwatchedMs = nNow + kAppearanceGraceMs;
        } else if (dir.nSayUnwatchedMs <= nNow && dir.bSeenMissing) {
            std::string strWhy = ExplainWatchFailure(dir.strPath);
            Say("%s appeared but is not watched yet%s%s", Shown(dir.strPath).c_str(), strWhy.empty() ? "" : ": ",
                strWhy.c_str());
            dir.nSayUnwatchedMs = UINT64_MAX;
        }
    }
}

void Command::CheckRateLimit()
{
    if (!m_bFanotify) return;
    const bool bLimit = m_pWatch->IsFanotifyLimit();
    if (bLimit && !m_bRateLimitTold) {
        // The limit is an average over its window: a short burst far above it does not trip it.
        if (m_opts.bMonitorAll) {
            Say("proc-file events averaged %u a second or more over about 30 s (a flood of writes on the mounts "
                "--monitor-all marks, counted whether or not --proc prints them), so the library stopped watching "
                "whole mounts; files given with --mark are still reported; whole mounts are watched again in %u s",
                kProcFileRateLimitPerSecond, kProcFileRateLimitCoolDownMs / 1000);
        } else {
            Say("events of the files given with --mark averaged %u a second or more over about 30 s, the library's "
                "rate limit; they are still reported",
                kProcFileRateLimitPerSecond);
        }
    } else if (!bLimit && m_bRateLimitTold) {
        if (m_opts.bMonitorAll) Say("whole mounts are watched again after the proc-file rate limit");
    }
    m_bRateLimitTold = bLimit;
}

void Command::SayMarkLinks()
{
    CFanotifyHost* pHost = CSingleton<CFanotifyHost>::GetInstance();
    if (!m_bMarks || pHost == nullptr) return;
    std::vector<stMarkLinkNotice> vecNotices;
    const size_t nDropped = pHost->TakeMarkLinkNotices(vecNotices);
    for (const stMarkLinkNotice& notice : vecNotices) {
        if (notice.strRefusal.empty()) {
            Say("%s was replaced by a link to %s: that is marked now, and reported as %s",
                Shown(notice.strName).c_str(), Shown(notice.strTarget).c_str(), Shown(notice.strName).c_str());
        } else {
            Say("%s was replaced by a link to %s, which is not followed (%s): %s is not watched until it is a "
                "file again",
                Shown(notice.strName).c_str(), Shown(notice.strTarget).c_str(), notice.strRefusal.c_str(),
                Shown(notice.strName).c_str());
        }
    }
    if (nDropped > 0) Say("%llu more marked names were replaced by links", static_cast<unsigned long long>(nDropped));
}

void Command::RunAudit()
{
    // What an audit walks is a tree that appeared at, or replaced, a registered path: the library
    // lists its files, news to the reader like those of a new directory.
    m_pWatch->CheckAllFileNotify(true);
}

void Command::SayWalkReports()
{
    std::vector<stWalkReport> vecReports;
    const size_t nDropped = m_pEngine->TakeWalkReports(vecReports);
    if (vecReports.empty() && nDropped == 0) return;
    for (const std::string& strLine : m_walkNotices.Lines(vecReports, nDropped))
        Say("%s", strLine.c_str());
    for (const stWalkReport& report : vecReports) {
        if (report.bNotWalked || report.walk.bBudgetSpent) m_bBudgetWarned = true;  // said here, DIR by DIR
    }
}

void Command::CheckContainerLoss()
{
    if (!m_bContainers || m_bContainerLossTold) return;
    uint64_t nNoContainer = 0;
    uint64_t nExited = 0;
    m_pEngine->GetUnresolvedContainerEvents(nNoContainer, nExited);
    if (nNoContainer + nExited == 0) return;
    Say("container events dropped: %llu could not be resolved to any container (%llu written by a process and on "
        "a mount that belong to no known container, %llu from a container that had exited before they were "
        "handled); later ones are not told",
        static_cast<unsigned long long>(nNoContainer + nExited), static_cast<unsigned long long>(nNoContainer),
        static_cast<unsigned long long>(nExited));
    m_bContainerLossTold = true;
}

void Command::CheckBudget()
{
    const bool bLimit = m_pWatch->IsNotifyNodeLimit();
    if (bLimit && !m_bBudgetWarned) {
        Say("the budget of %d watched directories is spent: new directories are not watched until watches are "
            "free (watch a smaller tree)",
            CFileWatch::kWatchBudget);
    }
    m_bBudgetWarned = bLimit;
    // Events the kernel dropped cannot be reported one by one; that some were lost can.
    const uint64_t nOverflows = m_pEngine->GetInotifyOverflowCount();
    // Read before the overflows, so a rescan that began and ended since the last check is seen.
    const uint64_t nRescansDone = m_pEngine->GetOverflowRescanCount();
    const bool bRescanRunning = m_pEngine->IsOverflowRescanRunning();
    if (nOverflows > m_nOverflowsReported) {
        Say("inotify queue overflow: events were lost (%llu times so far); raise "
            "/proc/sys/fs/inotify/max_queued_events or watch a quieter tree; the watched trees are rescanned, "
            "and what changed meanwhile is reported",
            static_cast<unsigned long long>(nOverflows));
        m_nOverflowsReported = nOverflows;
        m_bRescanToTell = true;
    } else if (const uint64_t nMarkLosses = m_pEngine->GetUnboundedLossCount(); nMarkLosses > m_nMarkLossesReported) {
        Say("file-system marks: events were lost (%llu times so far: the reader fell too far behind, or the kernel "
            "dropped them); the trees on them are rescanned, and what changed meanwhile is reported",
            static_cast<unsigned long long>(nMarkLosses));
        m_nMarkLossesReported = nMarkLosses;
        m_bRescanToTell = true;
    } else if (!m_bRescanToTell) {
        m_nRescansTold = nRescansDone;
    }
    if (m_bRescanToTell && !bRescanRunning && nRescansDone > m_nRescansTold) {
        Say("%s: the rescan of the watched trees is done",
            m_nOverflowsReported != 0 ? "inotify queue overflow" : "file-system marks");
        m_nRescansTold = nRescansDone;
        m_bRescanToTell = false;
        // Its thread has ended by now, and what it and the delivery after it freed since the
        // rescan's own notice can go back too.
        ReleaseFreePages();
    }
}

void Command::CheckBudgetWaiting()
{
    // Said once the count has held still for a check, so a storm of new directories gives one
    // line with the whole count rather than one per second.
    const size_t nWaiting = m_pEngine->GetBudgetWaitingCount();
    // While they are being walked the count only falls: the end is what is news.
    const bool bNews = nWaiting > m_nBudgetWaitingSaid || (nWaiting == 0 && m_nBudgetWaitingSaid != 0);
    if (nWaiting == m_nBudgetWaitingSeen && bNews) {
        if (nWaiting > 0) {
            Say("%s not watched: the budget of %d watched directories is spent; %s watched, oldest first, as soon "
                "as watches are free",
                Counted(nWaiting, "directory is", "directories are").c_str(), CFileWatch::kWatchBudget,
                nWaiting == 1 ? "it is" : "they are");
        } else {
            Say("no directory waits for the budget any more: those that waited are watched (or gone)");
        }
        m_nBudgetWaitingSaid = nWaiting;
    }
    m_nBudgetWaitingSeen = nWaiting;
}

void Command::Stop()
{
    NotifyServiceManager("STOPPING=1");
    m_bStopping = true;
    m_writer.SetStopping();
    m_dirReporter.SetStopping();
    // Pauses of a running walk and of the worker end now, so nothing delays the stop.
    m_sleeper.Interrupt();
    m_condControl.notify_all();
    if (m_control.joinable()) m_control.join();
    if (m_pEngine != nullptr) {
        m_pEngine->SetEventLossNotifier(nullptr);
        m_pEngine->SetWatchNewsNotifier(nullptr);
        m_pEngine->SetMemoryFreedNotifier(nullptr);
    }

    if (m_pWatch != nullptr) {
        if (m_pContainerServices) {
            // The container manager holds the engine as its receiver: no report may reach it
            // once it is gone.
            m_pContainerServices->Stop();
            m_pEngine->SetContainerEnable(false);
            m_pEngine->UninitContainerWatcher();
        }
        if (m_bMarks && CSingleton<CFanotifyHost>::GetInstance() != nullptr) {
            CSingleton<CFanotifyHost>::GetInstance()->RemoveFileNotify(&m_markReporter);
        }
        m_pWatch->ClearProcFileWatch(&m_procReporter);
        m_pWatch->ClearFileWatch(&m_dirReporter);
        m_pWatch->UnInit();
        m_pWatch = nullptr;
        // The worker has ended: whatever it wrote since its last pause goes out now.
        m_writer.FlushHeld();
        m_pEngine = nullptr;
    }
    m_pContainerServices.reset();
    // The drivers live until the process ends; ending them here stops their threads before the
    // static objects they use are destroyed.
    CFileWatch::ReleaseFanotifyDrivers();
    agent::SetSleeper(nullptr);
    std::lock_guard<std::mutex> lock(g_mutexStderr);
    if (g_bProgressShown) {
        fputs("\r\033[K", stderr);
        g_bProgressShown = false;
    }
}

}  // namespace cli
