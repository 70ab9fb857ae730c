#include "filewatch/complete/OverflowRescan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <vector>

#include "filewatch/FileWatchPrivate.h"
#include "filewatch/Guarded.h"
#include "base/UniqueFd.h"

namespace {

// One source name for the engine, whichever of its files logs.
const char* const kLogSource = "FileWatchPrivate_linux.cpp";

// File times come from a clock coarser than the one read here, and some file systems keep whole
// seconds: a change just after a reading may carry a time just before it.
const time_t kSinceMarginSec = 1;
// The pass delivers about 80 events a second: a queue holding more than this is minutes behind.
const int kDeepBacklogBytes = 4 * 16384;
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

COverflowRescan::COverflowRescan(CFileWatchPrivate& engine) : m_engine(engine), m_tsCovered(RealNow()) {}

COverflowRescan::~COverflowRescan()
{
    Stop();
}

void COverflowRescan::OnRead(const struct timespec& tsBeforeRead, size_t nEvents, bool bOverflowed)
{
    const bool bDeep = nEvents != 0 && IsBacklogDeep();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (bOverflowed) m_bOverflowPending = true;
    if (m_bRunning || m_bStopping) return;
    if (m_bOverflowPending || bDeep) {
        if (m_thread.joinable()) m_thread.join();  // a rescan that ended: its thread is on its way out
        m_bRunning = true;
        try {
            m_thread = std::thread(&COverflowRescan::Run, this);
        } catch (const std::exception& e) {
            m_bRunning = false;
            zul::CLogMessage::GetInstance()->log(zul::ZUL_LOG_ERROR, kLogSource, __LINE__,
                                                 "overflow rescan cannot start:%s", e.what(), "");
        }
        return;
    }
    // An empty queue: every event before the read has been delivered.
    if (nEvents == 0 && IsBefore(m_tsCovered, tsBeforeRead)) m_tsCovered = tsBeforeRead;
}

void COverflowRescan::Stop()
{
    m_bStopping = true;
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        thread.swap(m_thread);
    }
    if (thread.joinable()) thread.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bRunning = false;
    m_bStopping = false;
}

bool COverflowRescan::IsRunning()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bRunning;
}

bool COverflowRescan::IsBacklogDeep()
{
    Inotify* pInotify = m_engine.GetInotify();
    int nBytes = 0;
    return pInotify != nullptr && ioctl(pInotify->GetDescriptor(), FIONREAD, &nBytes) == 0 &&
           nBytes > kDeepBacklogBytes;
}

bool COverflowRescan::Pause(uint64_t nMilliseconds)
{
    if (m_bStopping) return false;
    zul::CToolUtil::msleep(nMilliseconds);
    return !m_bStopping;
}

void COverflowRescan::Run()
{
    struct timespec tsSince;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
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
            std::lock_guard<std::mutex> lock(m_mutex);
            tsSince = m_tsCovered;
            m_bOverflowPending = false;
        }
        tsSince.tv_sec -= kSinceMarginSec;
        stRound round;
        // A round that throws is given up.
        RunGuarded(kLogSource, __LINE__, "overflow rescan", [&] { Round(tsSince, round); });
        if (m_bStopping) break;
        ++nRounds;
        total.nDirs += round.nDirs;
        total.nFiles += round.nFiles;
        bool bAgain;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Every change before the round began was reported by it, had it not been before.
            if (IsBefore(m_tsCovered, tsRound)) m_tsCovered = tsRound;
            bAgain = m_bOverflowPending;
        }
        if (!bAgain && !IsBacklogDeep()) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                bAgain = m_bOverflowPending;
                if (!bAgain) m_bRunning = false;
            }
            if (!bAgain) {
                ++m_nDone;
                zul::CLogMessage::GetInstance()->log(
                    zul::ZUL_LOG_INFO, kLogSource, __LINE__,
                    "overflow rescan done: %llu rounds, %llu directories read, %llu changed files reported in %llu ms",
                    static_cast<unsigned long long>(nRounds), static_cast<unsigned long long>(total.nDirs),
                    static_cast<unsigned long long>(total.nFiles),
                    static_cast<unsigned long long>(MillisecondsBetween(tsBegin, RealNow())), "");
                return;
            }
        }
        const uint64_t nSpent = MillisecondsBetween(tsRound, RealNow());
        if (nSpent < kRoundIntervalMs && !Pause(kRoundIntervalMs - nSpent)) break;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bRunning = false;
}

void COverflowRescan::Round(const struct timespec& tsSince, stRound& round)
{
    Inotify* pInotify = m_engine.GetInotify();
    if (pInotify == nullptr) return;
    std::set<std::string> setTops;
    {
        zul::CMutexLockUtil lock(&m_engine.m_mutexFileWatch);
        for (auto& entry : m_engine.m_mapFileWatch)
            setTops.insert(entry.second.begin(), entry.second.end());
    }
    std::set<std::string> setQueued;
    {
        zul::CMutexLockUtil lock(&m_engine.m_mutexMonitorPath);
        for (const stMonitorPath& record : m_engine.m_listMonitorPath)
            setQueued.insert(record.strPath);
    }
    // Breadth first, as the walk went, over the directories that have a watch, each read once
    // (keyed by the path its watch has).
    std::set<std::string> setVisited;
    std::vector<std::string> vecLevel;
    for (const std::string& top : setTops) {
        std::string strReal;
        if (GetRealDir(top, strReal) && pInotify->FindWatch(strReal) != nullptr && setVisited.insert(strReal).second) {
            vecLevel.push_back(strReal);
        }
    }
    while (!vecLevel.empty()) {
        std::vector<std::string> vecNext;
        for (const std::string& strDir : vecLevel) {
            if (!ReadDir(strDir, tsSince, setVisited, setQueued, vecNext, round)) return;
        }
        vecLevel.swap(vecNext);
    }
}

bool COverflowRescan::ReadDir(const std::string& strDir, const struct timespec& tsSince,
                              std::set<std::string>& setVisited, std::set<std::string>& setQueued,
                              std::vector<std::string>& vecNext, stRound& round)
{
    if (++round.nDirs % kDirsPerPause == 0 && !Pause(kPauseMs)) return false;
    Inotify* pInotify = m_engine.GetInotify();
    UniqueDir pDir = OpenDirStream(strDir.c_str());
    if (pDir == nullptr) return true;
    const int nDirFd = dirfd(pDir.get());
    // Spelled as the inotify pass spells the paths of its events.
    const std::string strPrefix = zul::CFileInfo(strDir).absoluteFilePath() + "/";
    bool bGoOn = true;
    while (struct dirent* pEntry = readdir(pDir.get())) {
        if (++m_nEntriesSincePause >= kEntriesPerPause) {
            m_nEntriesSincePause = 0;
            if (!Pause(kPauseMs)) {
                bGoOn = false;
                break;
            }
        }
        const char* pszName = pEntry->d_name;
        if (strcmp(pszName, ".") == 0 || strcmp(pszName, "..") == 0) continue;
        unsigned char uType = pEntry->d_type;
        struct stat st;
        if (uType == DT_REG || uType == DT_UNKNOWN) {
            if (fstatat(nDirFd, pszName, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISREG(st.st_mode)) {
                if (IsBefore(st.st_ctim, tsSince)) continue;
                m_engine.OnFileModify(strPrefix + pszName);
                ++round.nFiles;
                ++m_nReported;
                continue;
            }
            uType = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
        }
        if (uType != DT_DIR && uType != DT_LNK) continue;
        // Spelled as the walk spells it (through a link), and looked up under the key of its watch.
        std::string strChild = strDir + "/" + pszName;
        std::string strReal;
        if (uType == DT_DIR) {
            strReal = strChild;
        } else if (!GetRealDir(strChild, strReal)) {
            continue;
        }
        if (pInotify->FindWatch(strReal) != nullptr) {
            if (setVisited.insert(strReal).second) vecNext.push_back(std::move(strChild));
        } else if (setQueued.insert(strChild).second && m_engine.GetMaxWatchDirs(1) > 0) {
            // Its events were lost, or it appeared since: walked as a new directory.
            m_engine.AddDirHelper(strChild, true);
        }
    }
    return bGoOn;
}
