#include "filewatch/complete/OverflowRescan.h"

#include <sys/stat.h>

#include <exception>
#include <utility>

#include "filewatch/EngineLog.h"
#include "filewatch/Guarded.h"
#include "filewatch/WatchedTreeWalk.h"
#include "host/zul.h"

namespace {

// File times come from a clock coarser than the one read here, and some file systems keep whole
// seconds: a change just after a reading may carry a time just before it.
const time_t kSinceMarginSec = 1;
// After a loss, a backlog holding more than this (a few seconds of the paced delivery) means
// changes still outrun the delivery: the rounds go on, so that they are reported now.
const size_t kDeepBacklogEvents = 256;
// A round never begins sooner than this after the one before it began.
const uint64_t kRoundIntervalMs = 1000;
// Paced like a walk, but for a read of entries rather than a watch per directory: about 2% of a
// core for the stat of each file.
const uint64_t kPauseMs = 100;
const uint64_t kEntriesPerPause = 1000;
const uint64_t kDirsPerPause = 32;

struct timespec RealNow()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

bool IsBefore(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

uint64_t MillisecondsBetween(const struct timespec& a, const struct timespec& b)
{
    const int64_t n = (b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000;
    return n > 0 ? static_cast<uint64_t>(n) : 0;
}

}  // namespace

COverflowRescan::COverflowRescan(stRescanEngine engine) : m_engine(std::move(engine)), m_tsCovered(RealNow()) {}

COverflowRescan::~COverflowRescan()
{
    Stop();
}

void COverflowRescan::OnDrained(const struct timespec& tsBeforeDrain, bool bCaughtUp, bool bLost)
{
    filewatch::MutexLock lock(m_mutex);
    if (bLost) m_bOverflowPending = true;
    if (m_bRunning || m_bStopping) return;
    if (m_bOverflowPending) {
        StartLocked();
        return;
    }
    // Every change before the drain is in the backlog, to be delivered.
    if (bCaughtUp && IsBefore(m_tsCovered, tsBeforeDrain)) m_tsCovered = tsBeforeDrain;
}

void COverflowRescan::OnLoss(const struct timespec& tsSince)
{
    filewatch::MutexLock lock(m_mutex);
    if (IsBefore(tsSince, m_tsCovered)) m_tsCovered = tsSince;
    m_bOverflowPending = true;
    if (!m_bRunning && !m_bStopping) StartLocked();
}

void COverflowRescan::StartLocked()
{
    if (m_thread.joinable()) m_thread.join();  // a rescan that ended: its thread is on its way out
    m_bRunning = true;
    try {
        m_thread = std::thread(&COverflowRescan::Run, this);
    } catch (const std::exception& e) {
        m_bRunning = false;
        zul::CLogMessage::GetInstance()->log(zul::ZUL_LOG_ERROR, kLogSource, __LINE__,
                                             "overflow rescan cannot start:%s", e.what(), "");
    }
}

void COverflowRescan::Stop()
{
    m_bStopping = true;
    std::thread thread;
    {
        filewatch::MutexLock lock(m_mutex);
        thread.swap(m_thread);
    }
    if (thread.joinable()) thread.join();
    filewatch::MutexLock lock(m_mutex);
    m_bRunning = false;
    m_bStopping = false;
}

bool COverflowRescan::IsRunning()
{
    filewatch::MutexLock lock(m_mutex);
    return m_bRunning;
}

bool COverflowRescan::IsCatchingUp()
{
    filewatch::MutexLock lock(m_mutex);
    return m_bRunning && (m_bOverflowPending || m_bInRound);
}

bool COverflowRescan::Pause(uint64_t nMilliseconds)
{
    if (m_bStopping) return false;
    zul::CToolUtil::msleep(nMilliseconds);
    return !m_bStopping;
}

void COverflowRescan::Run()
{
    zul::CThreadUtil::SetThreadName("fw_rescan");
    struct timespec tsSince;
    {
        filewatch::MutexLock lock(m_mutex);
        tsSince = m_tsCovered;
    }
    const struct timespec tsBegin = RealNow();
    zul::CLogMessage::GetInstance()->log(zul::ZUL_LOG_WARN, kLogSource, __LINE__,
                                         "overflow rescan started: reporting files changed in the watched trees "
                                         "in the last %llu ms",
                                         static_cast<unsigned long long>(MillisecondsBetween(tsSince, tsBegin)), "");
    stRound total;
    uint64_t nRounds = 0;
    m_nEntriesSincePause = 0;
    while (!m_bStopping) {
        struct timespec tsRound = RealNow();
        {
            filewatch::MutexLock lock(m_mutex);
            tsSince = m_tsCovered;
            m_bOverflowPending = false;
            m_bInRound = true;
        }
        // Back to the oldest change the backlog holds, so the round covers all that waits there.
        const int64_t nBacklogSince = m_engine.fnBacklogSince();
        if (nBacklogSince < tsSince.tv_sec) tsSince = {static_cast<time_t>(nBacklogSince), 0};
        tsSince.tv_sec -= kSinceMarginSec;
        stRound round;
        // A round that throws is given up.
        RunGuarded(kLogSource, __LINE__, "overflow rescan", [&] { Round(tsSince, round); });
        {
            filewatch::MutexLock lock(m_mutex);
            m_bInRound = false;
        }
        if (m_bStopping) break;
        ++nRounds;
        total.nDirs += round.nDirs;
        total.nFiles += round.nFiles;
        {
            filewatch::MutexLock lock(m_mutex);
            // Every change before the round began was reported by it, had it not been before.
            if (IsBefore(m_tsCovered, tsRound)) m_tsCovered = tsRound;
        }
        const uint64_t nSpent = MillisecondsBetween(tsRound, RealNow());
        if (nSpent < kRoundIntervalMs && !Pause(kRoundIntervalMs - nSpent)) break;
        // A backlog deep again after the pause means changes keep outrunning the delivery, which
        // would report them only minutes later: another round reports them now and covers them.
        const bool bDeep = m_engine.fnBacklogSize() > kDeepBacklogEvents;
        {
            filewatch::MutexLock lock(m_mutex);
            if (m_bOverflowPending || bDeep) continue;
            m_bRunning = false;
        }
        ++m_nDone;
        zul::CLogMessage::GetInstance()->log(
            zul::ZUL_LOG_INFO, kLogSource, __LINE__,
            "overflow rescan done: %llu rounds, %llu directories read, %llu changed files reported in %llu ms",
            static_cast<unsigned long long>(nRounds), static_cast<unsigned long long>(total.nDirs),
            static_cast<unsigned long long>(total.nFiles),
            static_cast<unsigned long long>(MillisecondsBetween(tsBegin, RealNow())), "");
        // The rounds' sets of paths are freed by now.
        if (m_engine.fnMemoryFreed) m_engine.fnMemoryFreed();
        return;
    }
    filewatch::MutexLock lock(m_mutex);
    m_bRunning = false;
}

void COverflowRescan::Round(const struct timespec& tsSince, stRound& round)
{
    // Paced per directory and per entry; every regular file changed since tsSince reported.
    class CRescanVisitor : public filewatch::CWatchedTreeVisitor {
    public:
        CRescanVisitor(COverflowRescan& rescan, const struct timespec& tsSince, stRound& round)
            : m_rescan(rescan), m_tsSince(tsSince), m_round(round)
        {
        }
        bool BeforeDirectory() override { return ++m_round.nDirs % kDirsPerPause != 0 || m_rescan.Pause(kPauseMs); }
        bool BeforeEntry() override
        {
            if (++m_rescan.m_nEntriesSincePause < kEntriesPerPause) return true;
            m_rescan.m_nEntriesSincePause = 0;
            return m_rescan.Pause(kPauseMs);
        }
        bool WantsFiles() const override { return true; }
        void OnFile(const std::string& strPath, const struct stat& st) override
        {
            if (IsBefore(st.st_ctim, m_tsSince)) return;
            m_rescan.m_engine.fnReportModified(strPath);
            ++m_round.nFiles;
            ++m_rescan.m_nReported;
        }

    private:
        COverflowRescan& m_rescan;
        const struct timespec& m_tsSince;
        stRound& m_round;
    } visitor(*this, tsSince, round);
    m_engine.fnWalk(visitor);
}
