// The portable half of the engine: construction, start and stop, the worker loop and the
// dispatch of directory events to handlers.
#include "filewatch/FileWatchPrivate.h"

#include <exception>

#include "fanotify/FanotifyHost.h"
#include "filewatch/CallbackReentry.h"
#include "filewatch/ContainerListing.h"
#include "filewatch/ContainerWatch.h"
#include "filewatch/EngineLog.h"
#include "filewatch/FileWatch.h"
#include "filewatch/Guarded.h"
#include "filewatch/InotifyBacklog.h"
#include "filewatch/InotifyOutcome.h"
#include "filewatch/complete/DirListing.h"
#include "filewatch/complete/MountWatch.h"
#include "filewatch/complete/OverflowRescan.h"
#include "filewatch/complete/RootWatch.h"
#include "filewatch/unbounded/UnboundedTrees.h"

namespace {
const uint64_t kWorkerCycleMs = 50;

// What the handlers hear of a delivered event; its files leave with a directory moved out, without
// events of their own.
enFileChangeType FileChangeOf(uint32_t uMask)
{
    switch (ClassifyInotifyMask(uMask)) {
        case InotifyOutcome::kAdd: return FILE_CHANGE_ADD;
        case InotifyOutcome::kDelete:
        case InotifyOutcome::kRemoveTree: return FILE_CHANGE_DELETE;
        default: return FILE_CHANGE_MODIFY;
    }
}
}  // namespace

CFileWatchPrivate::CFileWatchPrivate()
    : m_bEnable(true),
      m_bStop(true),
      m_bParked(false),
      m_bCompleteReport(false),
      m_bReportDeletes(false),
      m_bMonitorAll(false),
      m_nMaxWatchCount(CFileWatch::kWatchBudget),
      m_nLastInodeCheckTime(CSingleton<zul::CGetTickClock>::GetInstance()->GetClock()),
      m_bNotifyNodeLimit(false),
      m_pInotify(nullptr),
      m_pFanotifyHost(nullptr),
      m_bContainerEventReg(false),
      m_bContainerEnable(false),
      m_nUnresolvedNoContainer(0),
      m_nUnresolvedContainerExited(0),
      m_pFanotifyContainer(nullptr),
      m_pContainerListing(new CContainerListing(
          [this](uint32_t nInitPid, const std::string& path) { return QueueListedFile(nInitPid, path); })),
      m_pContainerWatch(new CContainerWatch(*this)),
      m_pBacklog(new CInotifyBacklog()),
      m_nLastCleanDrainSec(time(nullptr)),
      m_nLastOverflowCount(0),
      m_pDirListing(new CDirListing(*this)),
      m_nWalksInHand(0),
      m_pOverflowRescan(new COverflowRescan(stRescanEngine{
          [this] { return GetInotifyBacklogSize(); }, [this] { return GetInotifyBacklogSince(); },
          [this](filewatch::CWatchedTreeVisitor& visitor) { return WalkWatchedTrees(visitor); },
          [this](const std::string& strPath) { ReportCaughtUp(strPath); }, [this] { NotifyMemoryFreed(); }})),
      m_pUnboundedTrees(new CUnboundedTrees(*this))
{
}

CFileWatchPrivate::~CFileWatchPrivate()
{
    StopWatch();
    UninitWatcher();
    UninitContainerWatcher();
}

bool CFileWatchPrivate::StartWatch()
{
    if (!InitWatcher()) return false;
    if (IsThreadRunning()) return true;
    m_bStop = false;
    return startThread();
}

void CFileWatchPrivate::StopWatch()
{
    m_bStop = true;
    WakeWorker();
    // A walk in progress would otherwise sit out every pause left in it (about 13 s for a tree of
    // 1000 directories) before the worker sees the flag; its directories are dropped anyway.
    if (m_pInotify != nullptr) m_pInotify->SetWalkAbort(true);
    waitForThreadFinish();
    // Before the rescan, which its reader may start; its trees are forgotten as the watches are.
    m_pUnboundedTrees->Stop();
    // Its thread reads the watches, which go with the instance.
    m_pOverflowRescan->Stop();
    UninitWatcher();
}

bool CFileWatchPrivate::InitWatcher()
{
    return InitInotifyWatcher();
}

void CFileWatchPrivate::UninitWatcher()
{
    if (m_pInotify != nullptr) {
        zul::CMutexLockUtil lock(&m_mutexMonitorPath);
        m_listMonitorPath.clear();
        m_pDirListing->ForgetRegistrations();
        m_pInotify->Close();
        delete m_pInotify;
        // What waits is of the closed instance's watches, which a later start does not have.
        m_pBacklog->Clear();
        m_pInotify = nullptr;
        // The watches above the roots and the mount table serve that instance's watches only
        // (the worker that used them has ended).
        m_pRootWatch.reset();
        m_pMountWatch.reset();
        m_bMountTableChanged = false;
        m_setRootsKept.clear();
        m_nRootsKeptGeneration = UINT64_MAX;
        m_mapRootReal.clear();
        m_setUnmounted.clear();
        m_listBudgetWaiting.clear();
        m_setBudgetWaiting.clear();
        m_nBudgetWaitingDropped = 0;
        m_nBudgetWaiting = 0;
    }
    if (m_pFanotifyHost != nullptr) {
        // The driver outlives the engine; its mode is the engine's.
        if (m_bCompleteReport) m_pFanotifyHost->SetCompleteReport(false);
        m_pFanotifyHost->RemoveFileNotify(static_cast<CFileWatchEventHandler*>(this));
        m_pFanotifyHost = nullptr;
    }
}

void CFileWatchPrivate::SetEnable(bool bEnable)
{
    m_bEnable = bEnable;
    AnnounceCycleWork();
    if (bEnable) WakeWorker();
}

bool CFileWatchPrivate::HasNoCycleWork() const
{
    return !m_bEnable && !m_bContainerEnable && m_pFanotifyContainer.load() == nullptr;
}

void CFileWatchPrivate::WaitWhileNoCycleWork()
{
    // Looked at first without the lock, which only a wait needs: every cycle passes here.
    if (m_bStop || !HasNoCycleWork()) return;
    filewatch::MutexLock lock(m_mutexPark);
    if (m_bStop || !HasNoCycleWork()) return;
    m_bParked = true;
    lock.Wait(m_condPark, [this] { return m_bStop || !HasNoCycleWork(); });
    m_bParked = false;
}

void CFileWatchPrivate::WakeWorker()
{
    // The flags are atomics changed outside the lock: taking it here orders the change before
    // the worker's next test of them, so the notification cannot fall between test and wait.
    {
        filewatch::MutexLock lock(m_mutexPark);
    }
    m_condPark.notify_all();
}

bool CFileWatchPrivate::IsInsideCallback() const
{
    return filewatch::CCallbackReentry::IsInCallbacks(this);
}

void CFileWatchPrivate::SetCompleteReport(bool bEnable)
{
    m_bCompleteReport = bEnable;
    AnnounceCycleWork();  // the rewatch step starts, or stops
    if (m_pFanotifyHost != nullptr) m_pFanotifyHost->SetCompleteReport(bEnable);
}

void CFileWatchPrivate::run()
{
    SetThreadName("file_watch");
    // What the last whole cycle left: nothing pending, and the count of announced work as it
    // stood after it. Work announced later changes the count; work announced during the cycle
    // was queued before it was announced, so the look for what is pending sees it.
    bool bSettled = false;
    uint64_t nNewsSeen = 0;
    int64_t nStampedSec = 0;
    while (!m_bStop) {
        // Paused, with no container side: every cycle would only find the switch off. The
        // worker waits to be woken rather than wake 20 times a second for nothing.
        WaitWhileNoCycleWork();
        if (m_bStop) break;
        // An idle cycle costs what one read of the kernel would: the steps are run only when
        // they can have something to do.
        if (!bSettled || !IsCycleQuiet(nNewsSeen, nStampedSec)) {
            // A step that failed is tried again in the next cycle.
            const bool bRan = RunCycle();
            nNewsSeen = m_nCycleNews.load();
            bSettled = bRan && IsCycleSettled();
        }
        zul::CToolUtil::msleep(kWorkerCycleMs);
    }
}

bool CFileWatchPrivate::RunCycle()
{
    // A failed step is logged and the loop goes on: leaving it would end directory watching.
    bool bRan = RunGuarded(kLogSource, __LINE__, "inotify pass", [this] { ParseFileEvent(); });
    if (m_bCompleteReport) bRan = RunGuarded(kLogSource, __LINE__, "rewatch pass", [this] { RewatchStep(); }) && bRan;
    return RunGuarded(kLogSource, __LINE__, "container pass", [this] { ParseProcFileEvent(); }) && bRan;
}

template <class Call>
void CFileWatchPrivate::DispatchFileChange(const std::string& path, Call&& call)
{
    filewatch::CCallbackReentry reentry(this);
    {
        filewatch::CCallbackReentry::Callbacks inCallbacks(reentry);
        zul::CMutexLockUtil lock(&m_mutexFileWatch);
        CallFileHandlers(path, call);
    }
    RunDeferredCalls(reentry);
}

template <class Call>
void CFileWatchPrivate::CallFileHandlers(const std::string& path, Call&& call)
{
    // The lock is recursive, so a handler may clear a registration from inside its call: the
    // next handler is looked up again after each call instead of following a stale iterator.
    std::string strAsRegistered;
    for (auto it = m_mapFileWatch.begin(); it != m_mapFileWatch.end();) {
        CFileWatchEventHandler* handler = it->first;
        const std::string* pPath = nullptr;
        if (it->second.empty() || IsMatch(path, it->second)) {
            pPath = &path;
        } else if (!m_mapWalkedAs.empty() && MatchThroughLink(path, it->second, strAsRegistered)) {
            pPath = &strAsRegistered;  // the handler registered a link to the watched tree
        }
        if (pPath != nullptr) call(handler, *pPath);
        it = m_mapFileWatch.upper_bound(handler);
    }
}

void CFileWatchPrivate::CallFileChange(CFileWatchEventHandler* handler, const std::string& path, enFileChangeType type)
{
    switch (type) {
        case FILE_CHANGE_ADD: handler->OnFileAdd(path); break;
        case FILE_CHANGE_MODIFY: handler->OnFileModify(path); break;
        case FILE_CHANGE_DELETE: handler->OnFileDelete(path); break;
    }
}

bool CFileWatchPrivate::DeliverRun(const CBacklogBatch& batch, size_t nFirst, size_t nEnd, std::string& strPath,
                                   size_t& nLeft)
{
    filewatch::CCallbackReentry reentry(this);
    bool bStopped = false;
    {
        filewatch::CCallbackReentry::Callbacks inCallbacks(reentry);
        zul::CMutexLockUtil lock(&m_mutexFileWatch);
        for (size_t i = nFirst; i < nEnd; ++i) {
            // A worker being stopped drops the rest of its batch: the instance is about to close.
            if (m_bStop && IsThreadRunning()) {
                bStopped = true;
                break;
            }
            --nLeft;
            --m_nInBatch;
            const enFileChangeType type = FileChangeOf(batch.Mask(i));
            strPath.assign(batch.Path(i));
            CallFileHandlers(strPath, [type](CFileWatchEventHandler* handler, const std::string& strPath) {
                CallFileChange(handler, strPath, type);
            });
        }
    }
    RunDeferredCalls(reentry);
    return !bStopped;
}

void CFileWatchPrivate::OnFileChange(const std::string& path, enFileChangeType type)
{
    DispatchFileChange(path, [type](CFileWatchEventHandler* handler, const std::string& strPath) {
        CallFileChange(handler, strPath, type);
    });
}

void CFileWatchPrivate::OnFileChangeByPid(const std::string& path, enFileChangeType type, uint32_t nPid)
{
    DispatchFileChange(path, [&](CFileWatchEventHandler* handler, const std::string& strPath) {
        handler->OnFileChangeByPid(strPath, type, nPid);
    });
}

void CFileWatchPrivate::OnFileAdd(const std::string& path)
{
    OnFileChange(path, FILE_CHANGE_ADD);
}

void CFileWatchPrivate::OnFileModify(const std::string& path)
{
    OnFileChange(path, FILE_CHANGE_MODIFY);
}

void CFileWatchPrivate::OnFileDelete(const std::string& path)
{
    OnFileChange(path, FILE_CHANGE_DELETE);
}

bool CFileWatchPrivate::IsMatch(const std::string& path, const std::list<std::string>& dirList)
{
    for (const std::string& dir : dirList) {
        if (zul::CStringUtil::stringStartWith(path, dir, true)) return true;
    }
    return false;
}

bool CFileWatchPrivate::IsFilter(const std::string& /*path*/)
{
    return false;
}
