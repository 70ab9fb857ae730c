#include "fanotify/FanotifyUtil.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "base/MountInfo.h"
#include "base/PathChecks.h"
#include "base/UniqueFd.h"
#include "fanotify/FanotifyHost.h"
#include "fanotify/FanotifyLog.h"
#include "filewatch/FileWatchEventHandler.h"
#include "host/System.h"

std::atomic<PfnFanotifyInit> pfnFanotifyInit(nullptr);
std::atomic<PfnFanotifyMark> pfnFanotifyMark(nullptr);

namespace {

// Shared by every engine, so the host and the container engine advance the same turns.
std::atomic<uint64_t> g_nRateTurnCount(0);
std::atomic<uint64_t> g_nInodeTurnCount(0);

const uint64_t kTurnsPerCheck = 100;
const uint64_t kRateWindowMs = 30000;
const uint64_t kInodeSweepIntervalMs = 3600000;
const int kEpollTimeoutMs = 5000;
const uint64_t kFailureLogIntervalMs = 60000;  // read errors, handler failures
const uint64_t kHandlerFailuresSaidPerInterval = 10;
const uint64_t kLostCheckDelayMs = 1000;  // the longest wait for a drained queue after a drop
const size_t kReadSize = 256;
const size_t kMaxRecordsPerRead = 1024;
const size_t kMetadataSize = 24;
const uint64_t kRemoveMask =
    FAN_ACCESS | FAN_MODIFY | FAN_CLOSE_WRITE | FAN_CLOSE_NOWRITE | FAN_OPEN | FAN_EVENT_ON_CHILD;

std::string WithTrailingSlash(const std::string& path)
{
    if (!path.empty() && path.back() == '/') return path;
    return path + "/";
}

// A host rule on a directory ends in "/" so that it covers what lies below it and not a sibling
// that shares the name's prefix. A rule on a file keeps the file's own name: with a "/" it could
// never match its events and could never be marked again by a reload.
std::string StoredHostPath(const std::string& path, bool bDir)
{
    return bDir ? WithTrailingSlash(path) : path;
}

// "/proc/self/fd/N" for a non-negative fd, without the cost of a printf per event.
void FdLinkPath(int fd, char (&szLink)[32])
{
    static const char kPrefix[] = "/proc/self/fd/";
    memcpy(szLink, kPrefix, sizeof(kPrefix) - 1);
    char szDigits[12];
    size_t nDigits = 0;
    unsigned int u = static_cast<unsigned int>(fd);
    do {
        szDigits[nDigits++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    size_t nPos = sizeof(kPrefix) - 1;
    while (nDigits > 0)
        szLink[nPos++] = szDigits[--nDigits];
    szLink[nPos] = '\0';
}

}  // namespace

unsigned int FanMaskFromTypeBits(int nEventMask)
{
    unsigned int uMask = 0;
    if (nEventMask & kProcFileOpenBit) uMask |= FAN_OPEN;
    if (nEventMask & kProcFileModifyBit) uMask |= FAN_MODIFY | FAN_CLOSE_WRITE;
    return uMask;
}

bool stProcFileNode::operator==(stProcFileNode other) const
{
    return nEventMask == other.nEventMask && zul::CStringUtil::stringEqual(strPath, other.strPath, true);
}

// ---------------------------------------------------------------------------------------------
// Engine: start, thread, events

CFanotify::CFanotify()
    : m_nLastInodeCheckTime(Now()),
      m_nEventCount(0),
      m_nLastRateCheckTime(Now()),
      m_nFanotifyFd(-1),
      m_nEpollFd(-1),
      m_bStop(false),
      m_bInited(false),
      m_bRateLimit(false),
      m_bContainerInstance(false),
      m_bHasPathNodes(false),
      m_nReadErrorCount(0),
      m_nLastReadErrorLogTime(0),
      m_nWakeFd(-1)
{
}

namespace {

// Engines whose thread runs. The drivers' engines are never destroyed, so their threads would
// still run while exit() destroys the agent's static services (logger, CPU monitor, clock) under
// them; a hook registered with the first thread stops every one before that.
filewatch::Mutex g_mutexRunningEngines;
std::set<CFanotify*> g_setRunningEngines FW_GUARDED_BY(g_mutexRunningEngines);

void StopEnginesAtExit()
{
    std::set<CFanotify*> setEngines;
    {
        filewatch::MutexLock lock(g_mutexRunningEngines);
        setEngines = std::move(g_setRunningEngines);
        g_setRunningEngines.clear();
    }
    for (CFanotify* pEngine : setEngines)
        pEngine->StopThread();
}

}  // namespace

void CFanotify::StopThread()
{
    m_bStop = true;
    WakeThread();
    waitForThreadFinish();
}

CFanotify::~CFanotify()
{
    {
        filewatch::MutexLock lock(g_mutexRunningEngines);
        g_setRunningEngines.erase(this);
    }
    StopThread();
    CloseRetiredDescriptors();
    UniqueFd group(m_nFanotifyFd.exchange(-1));
    UniqueFd epoll(m_nEpollFd.exchange(-1));
    UniqueFd wake(std::exchange(m_nWakeFd, -1));
}

bool CFanotify::Init()
{
    if (m_bInited) return true;
    pfnFanotifyInit = reinterpret_cast<PfnFanotifyInit>(dlsym(RTLD_DEFAULT, "fanotify_init"));
    pfnFanotifyMark = reinterpret_cast<PfnFanotifyMark>(dlsym(RTLD_DEFAULT, "fanotify_mark"));
    if (pfnFanotifyInit.load() == nullptr || pfnFanotifyMark.load() == nullptr) {
        Log()->log(zul::ZUL_LOG_ERROR, kLogSource, __LINE__, "fanotify init fail:%d", errno, "");
        return false;
    }
    if (m_nWakeFd < 0) m_nWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (!Open()) return false;
    PlaceOutputIgnores();
    m_bStop = false;
    if (!IsThreadRunning()) {
        static std::atomic<bool> s_bExitHook(false);
        if (!s_bExitHook.exchange(true)) atexit(StopEnginesAtExit);
        {
            filewatch::MutexLock lock(g_mutexRunningEngines);
            g_setRunningEngines.insert(this);
        }
        m_bInited = startThread();
    }
    return m_bInited;
}

bool CFanotify::OpenGroup(int& nFanotifyFd, int& nEpollFd)
{
    PfnFanotifyInit pfnInit = pfnFanotifyInit.load();
    // The events' own descriptors close on exec too: while a handler runs, those of the records
    // still waiting in the buffer are open, and another thread of the agent may start a program.
    // Both are handed over only once nothing can fail any more; a failure closes what was opened.
    nFanotifyFd = -1;
    UniqueFd group(pfnInit != nullptr ? pfnInit(FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC) : -1);
    if (!group) {
        Log()->log(zul::ZUL_LOG_ERROR, kLogSource, __LINE__, "Failled to fanotify init, ret %u", errno, "");
        return false;
    }
    if (nEpollFd >= 0) {
        nFanotifyFd = group.release();
        return true;
    }
    UniqueFd epoll(epoll_create1(EPOLL_CLOEXEC));  // close-on-exec from birth: no window before fcntl
    if (!epoll) {
        Log()->log(zul::ZUL_LOG_ERROR, kLogSource, __LINE__, "failed to create epoll:%u", errno, "");
        return false;
    }
    struct epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLIN;
    ev.data.fd = group.get();
    if (epoll_ctl(epoll.get(), EPOLL_CTL_ADD, group.get(), &ev) != 0) {
        Log()->log(zul::ZUL_LOG_ERROR, kLogSource, __LINE__, "failed to add epoll:%u", errno, "");
        return false;
    }
    if (m_nWakeFd >= 0) {
        struct epoll_event wake;
        memset(&wake, 0, sizeof(wake));
        wake.events = EPOLLIN;
        wake.data.fd = m_nWakeFd;
        // Without it a stop waits for the epoll timeout; the group works all the same.
        if (epoll_ctl(epoll.get(), EPOLL_CTL_ADD, m_nWakeFd, &wake) != 0) {
            Log()->log(zul::ZUL_LOG_WARN, kLogSource, __LINE__, "failed to add wake to epoll:%u", errno, "");
        }
    }
    AddToEpoll(epoll.get(), m_markKeeper.Descriptor());
    nFanotifyFd = group.release();
    nEpollFd = epoll.release();
    return true;
}

bool CFanotify::Open()
{
    // Only a retried Init() after a failed thread start finds the pair still open: keep it, it is
    // registered already (a second group would leak the first and never be polled).
    if (m_nFanotifyFd >= 0 && m_nEpollFd >= 0) return true;
    int nFanotifyFd = -1;
    int nEpollFd = m_nEpollFd;
    bool bOk = OpenGroup(nFanotifyFd, nEpollFd);
    m_nFanotifyFd = nFanotifyFd;
    m_nEpollFd = nEpollFd;
    return bOk;
}

void CFanotify::SetEnableProcFile(bool bEnable)
{
    if (!bEnable) ClearFileNotify();
}

void CFanotify::SetContainerInstanceFlag(bool bContainer)
{
    m_bContainerInstance = bContainer;
}

bool CFanotify::IsInited()
{
    return m_bInited;
}

bool CFanotify::IsRateLimit()
{
    return m_bRateLimit;
}

void CFanotify::WakeThread()
{
    if (m_nWakeFd < 0) return;
    uint64_t nOne = 1;
    ssize_t nWritten = write(m_nWakeFd, &nOne, sizeof(nOne));
    (void)nWritten;  // a full counter already wakes the thread
}

void CFanotify::RetireDescriptor(int fd)
{
    UniqueFd retired(fd);
    // Without a thread nobody can be using it; otherwise the thread closes it between turns.
    if (!retired || !IsThreadRunning()) return;
    filewatch::MutexLock lock(m_mutexRetired);
    m_vecRetiredFds.push_back(retired.release());
}

void CFanotify::CloseRetiredDescriptors()
{
    std::vector<int> vecFds;
    {
        filewatch::MutexLock lock(m_mutexRetired);
        vecFds.swap(m_vecRetiredFds);
    }
    for (int fd : vecFds)
        UniqueFd(fd).reset();
}

void CFanotify::run()
{
    SetThreadName("Fanotify");
    while (!m_bStop) {
        bool bGoOn = true;
        // An exception from one turn (memory, a lock) must not end the thread, or every later
        // event of every handler would go unread.
        try {
            bGoOn = Turn();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (const std::exception& e) {
            Log()->log(zul::ZUL_LOG_ERROR, kLogSource, __LINE__, "fanotify turn failed:%s", e.what(), "");
        } catch (...) {
            Log()->log(zul::ZUL_LOG_ERROR, kLogSource, __LINE__, "fanotify turn failed: unknown exception", "");
        }
        if (!bGoOn) break;
    }
}

bool CFanotify::Turn()
{
    CloseRetiredDescriptors();
    CheckRate();
    struct epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    int nReady = epoll_wait(m_nEpollFd, &ev, 1, kEpollTimeoutMs);
    if (nReady < 0) {
        if (errno == EINTR) return true;
        Log()->log(zul::ZUL_LOG_WARN, kLogSource, __LINE__, "epoll_wait on trace fail:%d", errno, "");
        return false;
    }
    if (nReady == 1) {
        if (ev.data.fd == m_nWakeFd) {
            uint64_t nCount = 0;
            ssize_t nRead = read(m_nWakeFd, &nCount, sizeof(nCount));
            (void)nRead;
        } else if (ev.data.fd == m_markKeeper.Descriptor()) {
            CheckReplacedMarks();
        } else {
            ProcEvent();
        }
    }
    CheckAllFileNotify();
    ResumeAfterRateLimitIfDue();
    return true;
}

void CFanotify::ProcEvent()
{
    int nFanotifyFd = m_nFanotifyFd;
    if (nFanotifyFd < 0) return;
    alignas(8) unsigned char byBuf[kReadSize];
    ssize_t nLen = read(nFanotifyFd, byBuf, sizeof(byBuf));
    if (nLen < 0) {
        const int nErr = errno;
        if (nErr == EAGAIN) {
            zul::CToolUtil::msleep(10);
            ReportDroppedChangesIfDue(true);
        } else if (nErr != EINTR) {
            NoteReadError(nErr);
        }
        return;
    }
    ProcEventBuffer(byBuf, static_cast<size_t>(nLen));
    ReportDroppedChangesIfDue(false);
}

void CFanotify::NoteEventsDropped()
{
    if (!m_bEventsLost.exchange(true)) m_nEventsLostSince = Now();
}

void CFanotify::NoteOverflow()
{
    const uint64_t nTotal = ++m_nOverflowCount;
    const uint64_t nNow = Now();
    NoteEventsDropped();
    if (nTotal > 1 && nNow - m_nLastOverflowLogTime < kFailureLogIntervalMs) return;
    m_nLastOverflowLogTime = nNow;
    Log()->log(zul::ZUL_LOG_WARN, kLogSource, __LINE__,
               "fanotify queue overflow: events lost, total %llu; marked files are compared by ctime",
               static_cast<unsigned long long>(nTotal), "");
}

uint64_t CFanotify::GetOverflowCount() const
{
    return m_nOverflowCount;
}

void CFanotify::ReportDroppedChangesIfDue(bool bDrained)
{
    if (!m_bEventsLost) return;
    if (!bDrained) {
        // Compared while events are still queued, a change could be told twice: once here, once
        // by its own event. Wait for the queue to empty, but not for long under a lasting flood
        // (or a lasting CPU relief, which drops every event).
        int nQueued = 0;
        const int nFanotifyFd = m_nFanotifyFd;
        bDrained = nFanotifyFd >= 0 && ioctl(nFanotifyFd, FIONREAD, &nQueued) == 0 && nQueued == 0;
        if (!bDrained && Now() - m_nEventsLostSince < kLostCheckDelayMs) return;
    }
    m_bEventsLost = false;
    std::vector<std::string> vecChanged;
    {
        zul::CMutexLockUtil lock(&m_mutexPathNode);
        for (auto& entry : m_mapPathNode) {
            struct stat st;
            if (entry.first == 0 || stat(entry.second.strPath.c_str(), &st) != 0) continue;
            // A directory's entry stands for the mark on its children, which have none; a file
            // found on another inode is the audit's (it marks the new one).
            if (!S_ISREG(st.st_mode) || st.st_ino != entry.first) continue;
            struct timespec& tsSeen = entry.second.tsChange;
            if (st.st_ctim.tv_sec == tsSeen.tv_sec && st.st_ctim.tv_nsec == tsSeen.tv_nsec) continue;
            tsSeen = st.st_ctim;
            vecChanged.push_back(entry.second.strPath);
        }
    }
    if (vecChanged.empty()) return;
    Log()->log(zul::ZUL_LOG_WARN, kLogSource, __LINE__,
               "proc_file events dropped (queue overflow or CPU relief): %u marked files changed meanwhile, reported",
               static_cast<unsigned int>(vecChanged.size()), "");
    for (std::string& strPath : vecChanged)
        OnFileEvent(0, 0, kProcFileModifyBit, strPath);
}

void CFanotify::NoteReadError(int nErr)
{
    // EMFILE and ENFILE: the kernel had no descriptor to give the event and dropped it. A shortage
    // fails every read while it lasts, so the line is written at most once per interval.
    const uint64_t nTotal = ++m_nReadErrorCount;
    const uint64_t nNow = Now();
    if (nTotal > 1 && nNow - m_nLastReadErrorLogTime < kFailureLogIntervalMs) return;
    m_nLastReadErrorLogTime = nNow;
    Log()->log(zul::ZUL_LOG_ERROR, kLogSource, __LINE__, "fanotify read failed:%d, events lost, total %llu", nErr,
               static_cast<unsigned long long>(nTotal), "");
}

uint64_t CFanotify::GetReadErrorCount() const
{
    return m_nReadErrorCount;
}

void CFanotify::ProcEventBuffer(const unsigned char* pBuf, size_t nLen)
{
    // Reused by the records of this buffer: at most one allocation per read, not one per event.
    std::string strReportPath;
    std::string strAlias;
    size_t nPos = 0;
    size_t nRecords = 0;
    while (nLen - nPos >= kMetadataSize) {
        struct fanotify_event_metadata meta;
        memcpy(&meta, pBuf + nPos, kMetadataSize);
        // A malformed record ends the walk: its fd field cannot be trusted, so it is not closed.
        if (meta.event_len < kMetadataSize || meta.event_len > nLen - nPos) break;
        nPos += meta.event_len;

        // Every record's descriptor is ours to close, whatever becomes of the record; past the
        // per-call cap the records are dropped.
        UniqueFd eventFd(meta.fd);
        if (nRecords++ >= kMaxRecordsPerRead) continue;
        if (!eventFd) {
            if (meta.mask & FAN_Q_OVERFLOW) NoteOverflow();
            continue;
        }
        const int fd = eventFd.get();
        ++m_nEventCount;
        CMonitor* pMonitor = CSingleton<CMonitor>::GetInstance();
        if (pMonitor != nullptr && pMonitor->IsCpuNeedLimit(1)) {
            NoteEventsDropped();
            continue;
        }
        char szLink[32];
        FdLinkPath(fd, szLink);
        char szPath[4096];
        ssize_t nPathLen = readlink(szLink, szPath, sizeof(szPath) - 1);
        if (nPathLen < 0) continue;
        // The inode only serves the audit: without audited files (mount marks alone, as in
        // monitor-all mode) the lookup cannot hit, so the fstat is saved.
        const bool bAudit = m_bHasPathNodes;
        struct stat stEvent;
        const bool bStat = bAudit && fstat(fd, &stEvent) == 0;
        const unsigned long nInode = bStat ? stEvent.st_ino : 0;
        // The descriptor pins the mount the write went to, whoever made it and whether or not
        // the writer still lives when the event is handled.
        const uint32_t nMountInitPid = m_bContainerInstance ? m_mapMountInitPid.FindInitPid(fd) : 0;
        szPath[nPathLen] = '\0';
        eventFd.reset();  // before the handlers run

        unsigned int nType = 0;
        if (meta.mask & FAN_OPEN) nType |= kProcFileOpenBit;
        if (meta.mask & (FAN_MODIFY | FAN_CLOSE_WRITE)) nType |= kProcFileModifyBit;
        bool bReplaced = false;
        strAlias.clear();
        if (bAudit) {
            bReplaced = CheckFileInode(nInode, bStat ? &stEvent.st_ctim : nullptr, szPath, strReportPath, strAlias);
        } else {
            strReportPath.assign(szPath, static_cast<size_t>(nPathLen));
        }
        if (!bReplaced && meta.mask == FAN_CLOSE_WRITE) continue;
        if (bReplaced) PlaceOutputIgnores();  // the name may lead to an ignored file now
        OnFileEvent(static_cast<unsigned int>(meta.pid), nMountInitPid, nType, strReportPath, strAlias);
    }
}

void CFanotify::OnFileEvent(unsigned int nPid, unsigned int nType, std::string& path)
{
    OnFileEvent(nPid, 0, nType, path);
}

void CFanotify::OnFileEvent(unsigned int nPid, unsigned long nValue, unsigned int nType, std::string& path)
{
    OnFileEvent(nPid, nValue, nType, path, std::string());
}

void CFanotify::OnFileEvent(unsigned int nPid, unsigned long nValue, unsigned int nType, const std::string& path,
                            const std::string& strAlias)
{
    zul::CMutexLockUtil lock(&m_mutexProcFileNode);
    const bool bContainer = m_bContainerInstance;
    std::string strRulePath;  // reused by every rule: at most one allocation per event
    for (auto& entry : m_mapProcFileNode) {
        // The first rule that covers the path decides; one that covers only the name the path is
        // known by through a marked link gives the event under that name.
        const std::string* pMatched = nullptr;
        for (const stProcFileNode& rule : entry.second) {
            const std::string* pRulePath = &rule.strPath;
            if (bContainer) {
                strRulePath.assign(rule.strPath);
                StripContainerPathPrefix(strRulePath);
                pRulePath = &strRulePath;
            } else if (rule.nContainerInitPid != 0) {
                continue;
            }
            if (zul::CStringUtil::stringStartWith(path, *pRulePath, true)) {
                pMatched = &path;
                break;
            }
            if (pMatched == nullptr && !strAlias.empty() &&
                zul::CStringUtil::stringStartWith(strAlias, *pRulePath, true))
                pMatched = &strAlias;
        }
        if (pMatched == nullptr) continue;
        if (bContainer) {
            CallHandler(entry.first, nPid, nValue, nType | kContainerEventBit, *pMatched);
        } else {
            CallHandler(entry.first, nPid, 0, nType, *pMatched);
        }
    }
}

void CFanotify::CallHandler(CFileWatchEventHandler* handler, unsigned int nPid, unsigned long nValue,
                            unsigned int nType, const std::string& path)
{
    // One handler that throws must neither end the thread that serves every handler nor stop its
    // own later events.
    try {
        handler->AddFileEvent(nPid, nValue, nType, path);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::exception& e) {
        NoteHandlerFailure(e.what(), path);
    } catch (...) {
        NoteHandlerFailure("unknown exception", path);
    }
}

void CFanotify::NoteHandlerFailure(const char* pszWhat, const std::string& path)
{
    // A handler that throws at every event of a flood would flood the log: at most a few lines per
    // interval are written, each with the running total. Under m_mutexProcFileNode (the dispatch).
    const uint64_t nTotal = ++m_nHandlerFailureCount;
    const uint64_t nNow = Now();
    if (m_nHandlerFailuresSaid == 0 || nNow - m_nHandlerFailureWindowStart >= kFailureLogIntervalMs) {
        m_nHandlerFailureWindowStart = nNow;
        m_nHandlerFailuresSaid = 0;
    }
    if (m_nHandlerFailuresSaid >= kHandlerFailuresSaidPerInterval) return;
    ++m_nHandlerFailuresSaid;
    Log()->log(zul::ZUL_LOG_ERROR, kLogSource, __LINE__, "proc_file handler failed:%s, path %s, failures %llu", pszWhat,
               path.c_str(), static_cast<unsigned long long>(nTotal), "");
}

uint64_t CFanotify::GetHandlerFailureCount() const
{
    return m_nHandlerFailureCount;
}

void CFanotify::StripContainerPathPrefix(std::string& path)
{
    if (path.compare(0, 6, "/proc/") != 0) return;
    size_t nPos = path.find("/root", 6);
    if (nPos != std::string::npos) path.erase(0, nPos + 5);
}

void CFanotify::CheckRate()
{
    if (++g_nRateTurnCount % kTurnsPerCheck != 0) return;
    uint64_t nNow = Now();
    if (m_nLastRateCheckTime + kRateWindowMs >= nNow) return;
    uint64_t nElapsed = nNow - m_nLastRateCheckTime;
    uint64_t nRate = m_nEventCount * 1000 / nElapsed;
    if (nRate >= kProcFileRateLimitPerSecond) {
        Log()->log(zul::ZUL_LOG_INFO, kLogSource, __LINE__,
                   "proc_file event rate limit,disable event:%u > %u,count:%u, time:%u",
                   static_cast<unsigned int>(nRate), static_cast<unsigned int>(kProcFileRateLimitPerSecond),
                   static_cast<unsigned int>(m_nEventCount), static_cast<unsigned int>(nElapsed), "");
        ShedWideMarks();
        m_nRateLimitSince = nNow;
        m_bRateLimit = true;
        if (m_bCompleteReport) {
            Log()->log(zul::ZUL_LOG_WARN, kLogSource, __LINE__, "proc_file rules registered again in %u s",
                       static_cast<unsigned int>(kProcFileRateLimitCoolDownMs / 1000), "");
        }
    }
    m_nLastRateCheckTime = nNow;
    m_nEventCount = 0;
}

void CFanotify::ShedWideMarks()
{
    // A flood comes through the marks of whole mounts (monitor-all, containers): those go. The
    // list form's marks of single files and directories stay, so a flood elsewhere cannot
    // silence them; what the queue still holds is read as usual. The ignore marks of the own
    // output are inode marks too, and stay.
    if (m_nFanotifyFd < 0) return;  // no group, nothing marked
    const bool bMounts = Mark(FAN_MARK_FLUSH | FAN_MARK_MOUNT, 0, nullptr) == 0;
    const bool bFileSystems = Mark(FAN_MARK_FLUSH | FAN_MARK_FILESYSTEM, 0, nullptr) == 0;
    if (bMounts && bFileSystems) {
        Log()->log(zul::ZUL_LOG_WARN, kLogSource, __LINE__,
                   "proc_file rate limit: mount marks removed, marks of single files kept", "");
        return;
    }
    // The marks could not be taken away one kind at a time: delivery stops all the same.
    SetEnableProcFile(false);
}

// ---------------------------------------------------------------------------------------------
// Rule table

int CFanotify::Mark(unsigned int flags, uint64_t mask, const char* path)
{
    PfnFanotifyMark pfnMark = pfnFanotifyMark.load();
    int nFanotifyFd = m_nFanotifyFd;
    if (pfnMark == nullptr || nFanotifyFd < 0) {
        Log()->log(zul::ZUL_LOG_ERROR, kLogSource, __LINE__, "fanotify is not initialised, cannot mark %s",
                   path != nullptr ? path : "(flush)", "");
        errno = EBADF;
        return -1;
    }
    return pfnMark(nFanotifyFd, flags, mask, -1, path);
}

int CFanotify::MarkDescriptor(unsigned int flags, uint64_t mask, int fd)
{
    PfnFanotifyMark pfnMark = pfnFanotifyMark.load();
    int nFanotifyFd = m_nFanotifyFd;
    if (pfnMark == nullptr || nFanotifyFd < 0) {
        errno = EBADF;
        return -1;
    }
    return pfnMark(nFanotifyFd, flags, mask, fd, nullptr);
}

bool CFanotify::MarkContainerMount(const std::string& path, uint32_t nInitPid, const std::string& strInside)
{
    std::string strWhy;
    const UniqueFd fd = fanotify_mount::OpenContainerMount(nInitPid, strInside, strWhy);
    if (!fd) {
        const int nErr = errno;
        if (nErr == ENOENT) {
            Log()->log(zul::ZUL_LOG_ERROR, kLogSource, __LINE__, "%s is not exist", path.c_str(), "");
        } else {
            Log()->log(zul::ZUL_LOG_WARN, kLogSource, __LINE__, "container mount %s is not marked: %s", path.c_str(),
                       strWhy.c_str(), "");
        }
        errno = nErr;
        return false;
    }
    uint64_t mask = FAN_MODIFY;
    struct stat st;
    if (fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) mask |= FAN_EVENT_ON_CHILD;
    const int nResult = MarkDescriptor(FAN_MARK_ADD | FAN_MARK_MOUNT, mask, fd.get());
    const int nErr = errno;
    if (nResult == 0) m_mapMountInitPid.Record(fanotify_mount::MountIdOf(fd.get()), nInitPid);
    errno = nErr;
    return nResult == 0;
}

bool CFanotify::SetFileNotifyPrivate(const std::string& path, bool bMount, int nEventMask)
{
    unsigned int flags = FAN_MARK_ADD;
    uint64_t mask = 0;
    if (bMount) {
        flags |= FAN_MARK_MOUNT;
        mask = FAN_MODIFY;
    } else {
        mask = FanMaskFromTypeBits(nEventMask);
    }
    uint32_t nInitPid = 0;
    std::string strInside;
    if (bMount && m_bContainerInstance && fanotify_mount::SplitContainerPath(path, nInitPid, strInside)) {
        // Resolving the name twice (a check, then the mark) would let the container swap a link in
        // between and have a host mount marked.
        return MarkContainerMount(path, nInitPid, strInside);
    }
    zul::CFileInfo info(path);
    if (!info.exists()) {
        Log()->log(zul::ZUL_LOG_ERROR, kLogSource, __LINE__, "%s is not exist", path.c_str(), "");
        return false;
    }
    if (!bMount) {
        // A reload marks by name, which follows links: not one that was refused.
        filewatch::MutexLock lock(m_mutexLinks);
        if (m_setRefusedLinks.count(path) != 0) return false;
    }
    if (info.isDir()) mask |= FAN_EVENT_ON_CHILD;
    return Mark(flags, mask, path.c_str()) == 0;
}

bool CFanotify::UnSetFileNotifyPrivate(const std::string& path)
{
    return Mark(FAN_MARK_REMOVE, kRemoveMask, path.c_str()) == 0;
}

void CFanotify::AddFileNotify(const char* path, CPathNode& node)
{
    // The name may have become a link (ln -s over a marked file): what it leads to is marked only
    // where a directory walk would follow it, and its events come under the name.
    ForgetLinkedName(path);
    struct stat st;
    const bool bLink = lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
    const int nResult = bLink ? MarkLinkTarget(path, node.nMask) : Mark(FAN_MARK_ADD, node.nMask, path);
    if (nResult == kLinkRefused) return;
    if (nResult < 0) {
        Log()->log(zul::ZUL_LOG_ERROR, kLogSource, __LINE__, "Failed to add %s to fanotify, ret %u", path, errno, "");
    } else {
        Log()->log(zul::ZUL_LOG_INFO, kLogSource, __LINE__, " %s inode change, add to fanotify", path, "");
    }
}

bool CFanotify::SetFileNotify(CFileWatchEventHandler* handler, std::list<stProcFileNode>& rules, int& nErrno,
                              bool bAppend)
{
    // Nobody could be told of the events: mark nothing (the dispatch would call through null).
    if (handler == nullptr) return false;
    Log()->log(zul::ZUL_LOG_INFO, kLogSource, __LINE__, "add watch file path", "");
    std::list<stProcFileNode> listStored;
    int nLastResult = 0;
    {
        zul::CMutexLockUtil lock(&m_mutexPathNode);
        for (const stProcFileNode& rule : rules) {
            unsigned int uMask = FanMaskFromTypeBits(static_cast<int>(rule.nEventMask));
            if (uMask == 0) {
                Log()->log(zul::ZUL_LOG_WARN, kLogSource, __LINE__, "%s is no mask", rule.strPath.c_str(), "");
                continue;
            }
            zul::CFileInfo info(rule.strPath);
            if (!info.exists()) {
                if (!bAppend) {
                    Log()->log(zul::ZUL_LOG_ERROR, kLogSource, __LINE__, "%s is not exist", rule.strPath.c_str(), "");
                }
                continue;
            }
            const bool bDir = info.isDir();
            if (bDir) uMask |= FAN_EVENT_ON_CHILD;
            CPathNode node;
            node.strPath = rule.strPath;
            node.nMask = uMask;
            struct stat st;
            const bool bStat = stat(rule.strPath.c_str(), &st) == 0;
            if (bStat) {
                node.tsChange = st.st_ctim;
                node.nDevice = st.st_dev;
            }
            m_mapPathNode.insert(std::make_pair(bStat ? static_cast<uint64_t>(st.st_ino) : 0, node));
            KeepMarkedPath(rule.strPath);
            m_bHasPathNodes = true;
            nLastResult = Mark(FAN_MARK_ADD, uMask, rule.strPath.c_str());
            if (nLastResult < 0) {
                nErrno = errno;
                Log()->log(zul::ZUL_LOG_ERROR, kLogSource, __LINE__, "Failed to add %s to fanotify, ret %u",
                           rule.strPath.c_str(), errno, "");
                continue;
            }
            Log()->log(zul::ZUL_LOG_INFO, kLogSource, __LINE__,
                       "Success to add %s to fanotify, nMask %u, nContainerInitPid %u", rule.strPath.c_str(), uMask,
                       rule.nContainerInitPid, "");
            NoteRegisteredLink(rule.strPath);
            stProcFileNode stored = rule;
            if (rule.nContainerInitPid == 0) stored.strPath = StoredHostPath(rule.strPath, bDir);
            listStored.push_back(stored);
        }
    }
    {
        zul::CMutexLockUtil lock(&m_mutexProcFileNode);
        auto it = m_mapProcFileNode.find(handler);
        if (it != m_mapProcFileNode.end() && bAppend) {
            it->second.splice(it->second.end(), listStored);
        } else {
            if (it != m_mapProcFileNode.end()) m_mapProcFileNode.erase(it);
            m_mapProcFileNode.insert(std::make_pair(handler, listStored));
        }
    }
    m_bRateLimit = false;
    if (!bAppend) {
        ReloadNofity();
        return true;
    }
    PlaceOutputIgnores();  // a file now marked by name keeps its events
    return nLastResult == 0;
}

bool CFanotify::SetFileNotify(CFileWatchEventHandler* handler, const std::string& path, bool bMount, int nEventMask)
{
    if (handler == nullptr) return false;
    if (!SetFileNotifyPrivate(path, bMount, nEventMask)) {
        Log()->log(zul::ZUL_LOG_WARN, kLogSource, __LINE__, "add path to monitor fail:%s,%d,%d", path.c_str(),
                   bMount ? 1 : 0, errno, "");
        return false;
    }
    Log()->log(zul::ZUL_LOG_INFO, kLogSource, __LINE__, "add path to monitor success:%s,%d", path.c_str(),
               bMount ? 1 : 0, "");
    stProcFileNode rule;
    rule.strPath = StoredHostPath(path, zul::CFileInfo(path).isDir());
    rule.bMount = bMount;
    rule.nEventMask = 0;
    rule.nContainerInitPid = 0;
    {
        zul::CMutexLockUtil lock(&m_mutexProcFileNode);
        std::list<stProcFileNode>& listRules = m_mapProcFileNode[handler];
        for (const stProcFileNode& existing : listRules) {
            if (existing == rule) return true;
        }
        listRules.push_back(rule);
    }
    if (!bMount) PlaceOutputIgnores();  // a file now marked by name keeps its events
    return true;
}

void CFanotify::ReloadNofity()
{
    {
        zul::CMutexLockUtil lock(&m_mutexProcFileNode);
        for (auto& entry : m_mapProcFileNode) {
            for (const stProcFileNode& rule : entry.second) {
                SetFileNotifyPrivate(rule.strPath, rule.bMount, static_cast<int>(rule.nEventMask));
            }
        }
    }
    PlaceOutputIgnores();
}

bool CFanotify::IsFileNotify(CFileWatchEventHandler* handler)
{
    if (handler == nullptr) return false;
    zul::CMutexLockUtil lock(&m_mutexProcFileNode);
    return m_mapProcFileNode.find(handler) != m_mapProcFileNode.end();
}

void CFanotify::RemoveFileNotify(CFileWatchEventHandler* handler)
{
    if (handler == nullptr) return;
    {
        zul::CMutexLockUtil lock(&m_mutexProcFileNode);
        m_mapProcFileNode.erase(handler);
    }
    PlaceOutputIgnores();  // a file no longer marked by name may be ignored now
}

void CFanotify::RemoveFileNotify(CFileWatchEventHandler* handler, const std::string& path,
                                 unsigned int nContainerInitPid)
{
    if (handler == nullptr) return;
    RemoveRule(handler, path, nContainerInitPid);
    PlaceOutputIgnores();  // a file no longer marked by name may be ignored now
}

void CFanotify::RemoveRule(CFileWatchEventHandler* handler, const std::string& path, unsigned int nContainerInitPid)
{
    zul::CMutexLockUtil lock(&m_mutexProcFileNode);
    auto it = m_mapProcFileNode.find(handler);
    if (it == m_mapProcFileNode.end()) return;
    stProcFileNode probe;
    probe.strPath = nContainerInitPid == 0 ? WithTrailingSlash(path) : path;
    probe.nEventMask = 0;
    // A rule on a file is stored under the file's own name.
    stProcFileNode probeFile = probe;
    probeFile.strPath = path;
    for (auto rule = it->second.begin(); rule != it->second.end(); ++rule) {
        if (*rule == probe || *rule == probeFile) {
            it->second.erase(rule);
            break;
        }
    }
    if (it->second.empty()) m_mapProcFileNode.erase(it);
}

void CFanotify::ClearFileNotify(CFileWatchEventHandler* handler, std::list<stProcFileNode>& rules)
{
    if (handler == nullptr) return;
    for (const stProcFileNode& rule : rules) {
        {
            zul::CMutexLockUtil lock(&m_mutexPathNode);
            for (auto it = m_mapPathNode.begin(); it != m_mapPathNode.end();) {
                if (zul::CStringUtil::stringEqual(it->second.strPath, rule.strPath, false)) {
                    it = m_mapPathNode.erase(it);
                } else {
                    ++it;
                }
            }
            m_bHasPathNodes = !m_mapPathNode.empty();
        }
        ForgetLinkedName(rule.strPath);
        RemoveFileNotify(handler, rule.strPath, rule.nContainerInitPid);
        UnSetFileNotifyPrivate(rule.strPath);
        uint32_t nInitPid = 0;
        std::string strInside;
        if (m_bContainerInstance && fanotify_mount::SplitContainerPath(rule.strPath, nInitPid, strInside)) {
            m_mapMountInitPid.ForgetContainer(nInitPid);
        }
    }
}

void CFanotify::ClearFileNotify()
{
    Log()->log(zul::ZUL_LOG_INFO, kLogSource, __LINE__, "clear watch file path", "");
    ReplaceGroup();
    PlaceOutputIgnores();
}

void CFanotify::ReplaceGroup()
{
    zul::CMutexLockUtil lock(&m_mutexPathNode);
    m_mapPathNode.clear();
    ForgetLinkedNames();
    m_bHasPathNodes = false;
    m_mapMountInitPid.Clear();  // the new group has no mount marks
    // Before Init() there is no group to replace (and a fresh one would have no thread to read it).
    if (!m_bInited && m_nFanotifyFd < 0) return;
    // The thread may be waiting on the old epoll instance or reading the old group: build the
    // new pair first, publish it, and let the thread close the old one between its turns.
    int nNewFanotifyFd = -1;
    int nNewEpollFd = -1;
    if (!OpenGroup(nNewFanotifyFd, nNewEpollFd) && m_nFanotifyFd >= 0 && m_nEpollFd >= 0) {
        // No new group could be had (the failure is logged): empty the old one instead, so that
        // delivery is off all the same while the thread keeps running, and marks can return.
        Mark(FAN_MARK_FLUSH, 0, nullptr);
        Mark(FAN_MARK_FLUSH | FAN_MARK_MOUNT, 0, nullptr);
        return;
    }
    RetireDescriptor(m_nFanotifyFd.exchange(nNewFanotifyFd));
    RetireDescriptor(m_nEpollFd.exchange(nNewEpollFd));
    WakeThread();
}

void CFanotify::ClearFileNotifyRules(bool bClearInode)
{
    Log()->log(zul::ZUL_LOG_INFO, kLogSource, __LINE__, "clear all watch file rules", "");
    if (bClearInode) {
        zul::CMutexLockUtil lock(&m_mutexPathNode);
        m_mapPathNode.clear();
        ForgetLinkedNames();
        m_bHasPathNodes = false;
    }
    int nResult = Mark(FAN_MARK_FLUSH, 0, nullptr);
    if (nResult != 0) {
        Log()->log(zul::ZUL_LOG_ERROR, kLogSource, __LINE__, "Clear File Notify Rules fail ret %d, errno:%d", nResult,
                   errno, "");
    }
    PlaceOutputIgnores();
}

int CFanotify::MarkLinkTarget(const std::string& strName, unsigned int nMask)
{
    // Opened once: the checks and the mark see the same object, whatever the link says by then.
    UniqueFd fd(open(strName.c_str(), O_PATH | O_CLOEXEC));
    struct stat st;
    char szLink[32];
    char szTarget[4096];
    ssize_t nLen = -1;
    if (fd && fstat(fd.get(), &st) == 0) {
        FdLinkPath(fd.get(), szLink);
        nLen = readlink(szLink, szTarget, sizeof(szTarget) - 1);
    }
    if (nLen <= 0) {
        if (!fd) return -1;  // a dangling link: open's errno goes into the caller's line
        errno = ENOENT;
        return -1;
    }
    stMarkLinkNotice notice;
    notice.strName = strName;
    notice.strTarget.assign(szTarget, static_cast<size_t>(nLen));
    notice.strRefusal = LinkRefusal(notice.strTarget, st);
    AddLinkNotice(notice);
    if (!notice.strRefusal.empty()) {
        Log()->log(zul::ZUL_LOG_WARN, kLogSource, __LINE__, "%s is now a link to %s, not followed: %s", strName.c_str(),
                   notice.strTarget.c_str(), notice.strRefusal.c_str(), "");
        return kLinkRefused;
    }
    const uint64_t mask = (nMask & ~FAN_EVENT_ON_CHILD) | (S_ISDIR(st.st_mode) ? FAN_EVENT_ON_CHILD : 0);
    // Through the descriptor's own link: an inode mark refuses an O_PATH descriptor as such.
    const int nResult = Mark(FAN_MARK_ADD, mask, szLink);
    if (nResult != 0) return nResult;
    {
        filewatch::MutexLock lock(m_mutexLinks);
        m_mapLinkedNames[notice.strTarget] = strName;
        m_bHasLinkedNames = true;
    }
    KeepMarkedPath(notice.strTarget);  // a target replaced at its path is followed too
    Log()->log(zul::ZUL_LOG_WARN, kLogSource, __LINE__, "%s is now a link to %s, marked there", strName.c_str(),
               notice.strTarget.c_str(), "");
    return nResult;
}

std::string CFanotify::LinkRefusal(const std::string& strTarget, const struct stat& st)
{
    // The rules of a directory walk: a writer of the marked file's directory must not point the
    // watcher at the whole machine, at the trees it watches, or at the kernel's own files.
    if (strTarget == "/") return "it leads to the root directory";
    for (const auto& entry : m_mapPathNode) {
        std::string strMarked = entry.second.strPath;
        while (strMarked.size() > 1 && strMarked.back() == '/')
            strMarked.pop_back();
        if (strMarked != strTarget && IsPathWithin(strMarked, strTarget))
            return "it leads to an ancestor of a marked path";
    }
    const std::string strType = FileSystemTypeOfDevice(major(st.st_dev), minor(st.st_dev));
    if (IsPseudoFileSystem(strType)) return "it leads into a " + strType + " file system";
    return "";
}

void CFanotify::NoteRegisteredLink(const std::string& strName)
{
    struct stat st;
    if (lstat(strName.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return;
    char* pszReal = realpath(strName.c_str(), nullptr);
    if (pszReal == nullptr) return;
    filewatch::MutexLock lock(m_mutexLinks);
    m_mapLinkedNames[pszReal] = strName;
    m_setRefusedLinks.erase(strName);  // the caller's own registration: its link is followed
    m_bHasLinkedNames = true;
    free(pszReal);
}

void CFanotify::ForgetLinkedName(const std::string& strName)
{
    filewatch::MutexLock lock(m_mutexLinks);
    for (auto it = m_mapLinkedNames.begin(); it != m_mapLinkedNames.end();) {
        it = it->second == strName ? m_mapLinkedNames.erase(it) : std::next(it);
    }
    m_setRefusedLinks.erase(strName);
    m_bHasLinkedNames = !m_mapLinkedNames.empty();
}

void CFanotify::ForgetLinkedNames()
{
    filewatch::MutexLock lock(m_mutexLinks);
    m_mapLinkedNames.clear();
    m_setRefusedLinks.clear();
    m_bHasLinkedNames = false;
}

void CFanotify::AddLinkNotice(const stMarkLinkNotice& notice)
{
    filewatch::MutexLock lock(m_mutexLinks);
    if (!notice.strRefusal.empty()) m_setRefusedLinks.insert(notice.strName);
    if (m_vecLinkNotices.size() >= CFanotifyHost::kMaxMarkLinkNotices) {
        ++m_nLinkNoticesDropped;
        return;
    }
    m_vecLinkNotices.push_back(notice);
}

size_t CFanotify::TakeMarkLinkNotices(std::vector<stMarkLinkNotice>& vecNotices)
{
    filewatch::MutexLock lock(m_mutexLinks);
    vecNotices.swap(m_vecLinkNotices);
    m_vecLinkNotices.clear();
    return std::exchange(m_nLinkNoticesDropped, 0);
}

// ---------------------------------------------------------------------------------------------
// Inode audit

unsigned long CFanotify::GetInode(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0) return 0;
    return st.st_ino;
}

unsigned long CFanotify::GetInode(const char* path)
{
    struct stat st;
    if (stat(path, &st) != 0) return 0;
    return st.st_ino;
}

bool CFanotify::CheckFileInode(unsigned long nInode, const char* path, std::string& strReportPath)
{
    std::string strAlias;
    return CheckFileInode(nInode, nullptr, path, strReportPath, strAlias);
}

bool CFanotify::CheckFileInode(unsigned long nInode, const struct timespec* pCtime, const char* path,
                               std::string& strReportPath, std::string& strAlias)
{
    zul::CMutexLockUtil lock(&m_mutexPathNode);
    if (m_bHasLinkedNames) {
        filewatch::MutexLock links(m_mutexLinks);
        for (const auto& linked : m_mapLinkedNames) {
            if (!IsPathWithin(path, linked.first)) continue;
            strAlias = linked.second + (path + linked.first.size());
            break;
        }
    }
    auto it = m_mapPathNode.find(nInode);
    if (it != m_mapPathNode.end() && pCtime != nullptr) it->second.tsChange = *pCtime;
    // A descriptor whose link reads as the registered path is the file at that path now: no stat
    // needed. A replaced file reads "... (deleted)" or its new name, and is checked.
    if (it != m_mapPathNode.end() && it->second.strPath != path) {
        unsigned long nCurrent = GetInode(it->second.strPath.c_str());
        if (nCurrent != nInode) {
            CPathNode node = it->second;
            m_mapPathNode.insert(std::make_pair(nCurrent, node));
            AddFileNotify(node.strPath.c_str(), node);
            strReportPath = node.strPath;
            m_mapPathNode.erase(it);
            return true;
        }
    }
    strReportPath = path;
    return false;
}

bool CFanotify::FileInodeIsChange(std::map<uint64_t, CPathNode>::iterator& it)
{
    struct stat st;
    const bool bStat = stat(it->second.strPath.c_str(), &st) == 0;
    const uint64_t nCurrent = bStat ? static_cast<uint64_t>(st.st_ino) : 0;
    // The same number on another file system is another file (a link to "/" from a tmpfs whose
    // file was inode 2): the entry stays under its key, but the name is marked again.
    const bool bOtherDevice = bStat && it->second.nDevice != 0 && it->second.nDevice != st.st_dev;
    if (nCurrent == it->first && !bOtherDevice) return false;
    CPathNode node = it->second;
    node.nDevice = bStat ? st.st_dev : 0;
    if (nCurrent == it->first) {
        it->second = node;
        AddFileNotify(node.strPath.c_str(), it->second);
        return false;
    }
    m_mapPathNode.insert(std::make_pair(nCurrent, node));
    AddFileNotify(node.strPath.c_str(), node);
    return true;
}

void CFanotify::CheckAllFileNotify()
{
    if (++g_nInodeTurnCount % kTurnsPerCheck != 0) return;
    uint64_t nNow = Now();
    {
        zul::CMutexLockUtil lock(&m_mutexPathNode);
        if (m_nLastInodeCheckTime + kInodeSweepIntervalMs >= nNow) return;
        for (auto it = m_mapPathNode.begin(); it != m_mapPathNode.end();) {
            if (FileInodeIsChange(it)) {
                it = m_mapPathNode.erase(it);
            } else {
                ++it;
            }
        }
        m_nLastInodeCheckTime = nNow;
    }
    PlaceOutputIgnores();  // a name marked again may lead to an ignored file now
}
