// The watch engine behind the facade: inotify directory watching, proc-file routing through the
// fanotify drivers, container tracking and the container event queue.
//
// Threads: the agent's callers, the "file_watch" worker, the fanotify engines' "Fanotify"
// threads (through AddFileEvent) and the agent's container manager (through IContainerEvent).
//
// Lock order. A thread holding one of these locks takes only locks further down the list:
//   1. m_mutexNodeCache      (the directory audit holds it while it walks; also guards
//                            m_mapRefusedDir)
//      m_mutexWalk           (held for one walk, from its budget to its last watch)
//   2. m_mutexRecentEvent    (the container event pass)
//   3. m_mutexFileWatch, m_mutexProcFileWatch   (held around handler callbacks; never together)
//   4. m_mutexMonitorPath, m_mutexContainer, m_mutexWalkReport   (held only to hand records over)
//   5. the inotify instance's own lock (Inotify::GetMutex), innermost: held only around calls
//      into the instance, never across a callback, a pause or another lock.
//   m_mutexPark, apart from all: held only by the worker's wait while paused and by its wake-up.
// A walk therefore takes the inotify lock per watch it adds, asks OnDirAdd (m_mutexFileWatch)
// between those, and records its top directory under m_mutexNodeCache only after it ends.
// The inotify pass holds the instance lock only to read and take one batch of events (with the
// paths it needs), and dispatches after releasing it. Handlers are called under level 3: they may
// register, query or clear watches (the locks are recursive and the loops survive it). What they
// call that would take a level-1 lock (ParseEvent, CheckAllFileNotify, ClearWatchNodeCache,
// DoAddMonitorDirs) is held back and run on their thread once the engine's locks are released.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "filewatch/FileWatchEventHandler.h"
#include "host/Container.h"
#include "host/zul.h"
#include "inotify/InotifyUtil.h"

// Default visibility: one set of symbols for the library and an agent built with -fvisibility=hidden.
#pragma GCC visibility push(default)

class CFanotifyHost;
namespace filewatch {
class CCallbackReentry;
}
class CFanotifyContainer;
class CDirListing;
class COverflowRescan;
class CInotifyPassEvents;
class CRootWatch;
class CMountWatch;

enum enFileChangeType {
    FILE_CHANGE_ADD = 0,
    FILE_CHANGE_MODIFY = 1,
    FILE_CHANGE_DELETE = 2,
};

// A directory waiting to be walked.
struct stMonitorPath {
    std::string strPath;
    bool bNewDir = false;
};

// What one walk left unwatched under a watched tree, for the agent to say (TakeWalkReports).
struct stWalkReport {
    std::string strTree;      // the registered directory (real path) holding the walk's top
    std::string strTop;       // the walk's top directory
    bool bNewDir = false;     // a walk of a directory that appeared after registration
    bool bNotWalked = false;  // the budget was spent before the walk could begin
    InotifyWalkReport walk;
};

// A container file event waiting for delivery.
struct _stRecentEventInfo {
    uint64_t nTime;
    std::string strPath;
    uint32_t nPid;
    uint32_t nType;
    // The init pid of the container whose marked mount the event came from (0: not known);
    // resolves the event when its writer has exited before the pass.
    uint32_t nMountInitPid = 0;
};

/// The watch engine, owned by the facade from Init to UnInit and reached through
/// CFileWatch::GetPrivate(). An agent calls it directly for what the facade does not offer:
/// InitFanotifyWatcher() starts the proc-file side (needs CAP_SYS_ADMIN), SetContainerEnable(true)
/// and then InitContainerRule() the container side. The other operations are the facade's
/// forwarding targets and the engine's own steps; the lock order above holds for all of them.
class CFileWatchPrivate : public IWatcherEventNotify,
                          public zul::CThreadUtil,
                          public CFileWatchEventHandler,
                          public IContainerEvent {
public:
    CFileWatchPrivate();
    ~CFileWatchPrivate() override;
    CFileWatchPrivate(const CFileWatchPrivate&) = delete;
    CFileWatchPrivate& operator=(const CFileWatchPrivate&) = delete;

    // Lifecycle and worker.
    bool StartWatch();
    void StopWatch();
    bool InitWatcher();
    bool InitInotifyWatcher();
    void UninitWatcher();
    void run() override;
    void SetEnable(bool bEnable);
    // The worker waits for SetEnable(true), the container side or a stop instead of cycling:
    // the inotify side is paused and no container work can come.
    bool IsWorkerParked() const { return m_bParked; }
    // Complete reporting (off by default): see CFileWatch::SetCompleteReport.
    void SetCompleteReport(bool bEnable);
    bool IsCompleteReport() const { return m_bCompleteReport; }
    // Directories the walks were allowed to watch since the engine was made: how many got their
    // watch, how many did not (refused by the kernel, or gone), and the latest of those.
    void GetWalkCounts(uint64_t& nWatched, uint64_t& nUnwatched, std::string& strLastUnwatched);
    // A directory is queued for a walk, or taken from the queue and not walked to its end yet.
    bool IsWalkPending();
    // The rescan that catches up after lost or late inotify events (complete reporting): whether
    // one runs, and how many ran to their end since the engine was made.
    bool IsOverflowRescanRunning();
    uint64_t GetOverflowRescanCount();

    // Directory watch registration.
    bool AddFileWatch(CFileWatchEventHandler* handler, const std::string& path);
    bool AddFileWatch(CFileWatchEventHandler* handler);
    bool IsFileWatched(CFileWatchEventHandler* handler, const std::string& path);
    void ClearFileWatch(CFileWatchEventHandler* handler);
    bool IsNotifyNodeLimit();
    bool AddWatch(const std::string& path, bool bNewDir, int nWant);
    bool AddDirHelper(const std::string& path, bool bNewDir);
    void DoAddMonitorDirs();
    void DoAddMonitorDirHelper(stMonitorPath& monitorPath);
    bool AddDirNofiy(std::string& path, bool bNewDir) override;
    bool IsDirWatched(const std::string& path);
    int32_t GetMaxWatchDirs(int nWant);
    bool OnDirAdd(const std::string& path, bool bNewDir) override;
    uint64_t GetInode(const char* path);
    void InsertMapNode(std::multimap<uint64_t, std::string>& mapNode, uint64_t nInode, const std::string& path);

    // Complete reporting: watches again what changed under the watches with no event on them (a
    // registered directory replaced at its path, a mount inside a watched tree). The worker runs
    // one step per cycle while the mode is on; tests call it on their own thread.
    void RewatchStep();

    // Inotify event dispatch.
    void ParseFileEvent();
    void OnFileChange(const std::string& path, enFileChangeType type);
    void OnFileAdd(const std::string& path) override;
    void OnFileModify(const std::string& path) override;
    void OnFileDelete(const std::string& path) override;
    bool IsMatch(const std::string& path, const std::list<std::string>& dirList);
    bool IsFilter(const std::string& path);

    // Directory inode audit.
    void CheckAllFileNotify(bool bForce);
    void ClearWatchNodeCache();
    bool FileInodeIsChange(std::multimap<uint64_t, std::string>::iterator it);

    // Proc-file routing.
    bool AddProcFileWatch(CFileWatchEventHandler* handler, uint32_t nType);
    bool AddProcFileWatch(CFileWatchEventHandler* handler, const std::string& path, uint32_t nType);
    void ClearProcFileWatch(CFileWatchEventHandler* handler);
    void OnFileEvent(uint32_t nPid, uint32_t nType, const std::string& path);
    /// Creates the host driver singleton (kept for the process) and starts its fanotify engine
    /// and "Fanotify" thread; false without fanotify (CAP_SYS_ADMIN, kernel support).
    bool InitFanotifyWatcher();
    void SetEnableMonitorAll(bool bEnable);
    void SetProcFileWatch();
    bool IsFanotifyLimit();

    // Container tracking.
    /// Registers the engine with the agent's container manager, starts the container driver
    /// and asks for the running containers. Stop the container reports before UnInit.
    void InitContainerRule();
    void RegContainerEvents();
    bool UpdateContainerInitPids();
    bool ContainerEventCallBack(const unsigned int& nInitPid) override;
    bool ContainerExitEventCallBack(const unsigned int& nInitPid) override;
    void ParseProcFileEvent();
    void ProcessContainerEvents();
    void SetContainerFileNotify(unsigned int nInitPid);
    void ClearContainerFileNotify(unsigned int nInitPid);
    void ClearContainerFileNotify();
    void SetContainerEnableMonitorAll(bool bEnable);
    // The container switch: while off, container reports are refused.
    void SetContainerEnable(bool bEnable);
    // Drops the engine's rules and marks from the container driver, so that its thread cannot
    // report to an engine that is gone; the destructor calls it.
    void UninitContainerWatcher();
    // The directories marked for a container (false when it is not watched).
    bool GetContainerNotifyDirs(uint32_t nInitPid, std::set<std::string>& setDirs);
    // Passes of ParseProcFileEvent made in this process, by every engine together.
    static uint64_t GetProcFilePassCount();

    // Container file event queue.
    void AddFileEvent(unsigned int nPid, unsigned long nValue, unsigned int nType, const std::string& path) override;
    using CFileWatchEventHandler::AddFileEvent;
    void AddFileEvent(uint32_t nPid, uint32_t nType, const std::string& path);
    void ProcessContainerFileEvent();
    size_t GetContainerEventQueueSize();
    // Container events dropped because no container could be found for them: neither the
    // writer nor the mount it wrote to belongs to a known container (nNoContainer), or the
    // container its mount belonged to had exited by the pass (nContainerExited).
    void GetUnresolvedContainerEvents(uint64_t& nNoContainer, uint64_t& nContainerExited);

    // Moves out what the walks since the last call left unwatched (the oldest are dropped past
    // a bound, and counted in the return value).
    size_t TakeWalkReports(std::vector<stWalkReport>& vecReports);

    // Queue-overflow records the inotify instance has seen (events the kernel lost).
    uint64_t GetInotifyOverflowCount();
    // The inotify instance (null while there is none). Tests feed it synthetic records.
    Inotify* GetInotify() { return m_pInotify; }

private:
    // Worker: nothing a cycle could do (paused, no container side); waits while that holds.
    bool HasNoCycleWork() const;
    void WaitWhileNoCycleWork();
    void WakeWorker();

    // Parts of the inotify pass: an overflow not yet warned about (true when there was one), and
    // a watch the kernel ended (recorded for the audit, removed from the instance).
    bool WarnNewOverflows(Inotify& instance);
    void OnWatchIgnored(Inotify& instance, const std::string& strName, const std::string& strWatchPath);
    // After a queue overflow: queues the unwatched subdirectories of the watched trees.
    void QueueUnwatchedDirs();
    // Routes a host event, queues a container event with the init pid its mount names.
    void QueueFileEvent(uint32_t nPid, uint32_t nType, const std::string& path, uint32_t nMountInitPid);
    // The container of a queued event: by its pid as an init, by its process's container ID,
    // then by the container that owns the mount it came from.
    bool FindEventContainer(const _stRecentEventInfo& info, CDockerProcessor* pProcessor, DockerInfo& docker);
    // Complete reporting (FileWatchRewatch_linux.cpp).
    // bEvents: the root watch has something to read.
    void KeepRootsWatched(bool bEvents);
    // Walks a registered directory afresh, as what now stands at its path, and reports its files.
    void RewatchRoot(const std::string& strRoot);
    void CheckMountChanges();
    void RewatchMountPoint(const std::string& strPoint);
    void RewatchUnmounted(const std::string& strPath);
    bool IsQueued(const std::string& strPath);
    // The watch under strPath is on another inode than the one the path leads to now.
    bool IsWatchStale(const std::string& strPath);
    // One walk within what the budget leaves; records the top for the audit when bAudited.
    void WalkDirectory(stMonitorPath& monitorPath, bool bAudited, stWalkReport& report);
    // Keeps a report that has something to say; strTree is found here.
    void FileWalkReport(stWalkReport& report);
    // Real paths of every registered directory.
    std::vector<std::string> WatchedTrees();
    // The registered directory (real path) holding strDir; strDir itself when none does.
    std::string TreeOf(const std::string& strDir);
    // Walks again the directories the kernel refused (watch limit, path length); in the audit.
    void RetryRefusedDirs();
    // The bodies of ParseFileEvent, CheckAllFileNotify and DoAddMonitorDirs.
    void ParsePass();
    void AuditPass(bool bForce);
    void WalkQueued();
    // Runs what handlers asked for from inside callbacks, once the operation that made them
    // has released its locks (see CallbackReentry.h).
    void RunDeferredCalls(filewatch::CCallbackReentry& reentry);

    std::atomic<bool> m_bEnable;
    std::atomic<bool> m_bStop;
    // The worker's wait while it has no cycle work (see WaitWhileNoCycleWork).
    std::mutex m_mutexPark;
    std::condition_variable m_condPark;
    std::atomic<bool> m_bParked;
    std::atomic<bool> m_bCompleteReport;
    bool m_bMonitorAll;
    int32_t m_nMaxWatchCount;
    uint64_t m_nLastInodeCheckTime;
    zul::CMutexUtil m_mutexFileWatch;
    zul::CMutexUtil m_mutexProcFileWatch;
    std::map<CFileWatchEventHandler*, std::list<std::string>> m_mapFileWatch;
    std::map<CFileWatchEventHandler*, std::list<std::string>> m_mapProcFileWatch;
    zul::CMutexUtil m_mutexMonitorPath;
    zul::CMutexUtil m_mutexNodeCache;
    // One walk at a time: each spends what remains of the budget when it begins, so two at once
    // (the worker's and an agent thread's pass or audit) would together overspend it.
    zul::CMutexUtil m_mutexWalk;
    std::multimap<uint64_t, std::string> m_mapInodeNode;
    std::set<std::string> m_setDroppedDir;
    // Directories the kernel refused to watch, with their bNewDir, tried again at the next audit.
    std::map<std::string, bool> m_mapRefusedDir;
    std::list<stMonitorPath> m_listMonitorPath;
    std::set<std::string> m_setMountDir;
    std::atomic<bool> m_bNotifyNodeLimit;
    Inotify* m_pInotify;
    CFanotifyHost* m_pFanotifyHost;
    // Written by the worker only, under m_mutexContainer (so that others may read it).
    std::map<uint32_t, std::set<std::string>> m_mapContainerNotify;
    bool m_bContainerEventReg;
    std::atomic<bool> m_bContainerEnable;
    zul::CMutexUtil m_mutexContainer;
    std::list<uint32_t> m_listContainerStart;
    std::list<uint32_t> m_listContainerExit;
    zul::CMutexUtil m_mutexRecentEvent;
    std::list<_stRecentEventInfo> m_listRecentEvent;
    std::atomic<uint64_t> m_nUnresolvedNoContainer;
    std::atomic<uint64_t> m_nUnresolvedContainerExited;
    // Set by InitContainerRule on the agent's thread, read by the worker's batches.
    std::atomic<CFanotifyContainer*> m_pFanotifyContainer;

    // The inotify pass's event storage, reused from pass to pass (see CPassEventsLease).
    std::unique_ptr<CInotifyPassEvents> m_pPassEvents;
    std::atomic<bool> m_bPassEventsBusy{false};
    zul::CMutexUtil m_mutexWalkReport;  // held only to hand reports over
    std::list<stWalkReport> m_listWalkReport;
    size_t m_nWalkReportsDropped = 0;

    // Overflows already warned about; a pass may run on the worker and an agent thread at once.
    std::atomic<uint64_t> m_nLastOverflowCount;

    // Complete reporting: the listing of newly watched directories, and the walk counts.
    std::unique_ptr<CDirListing> m_pDirListing;
    // Queued records a pass has taken over and not walked yet.
    std::atomic<size_t> m_nWalksInHand;

    // Complete reporting, used by RewatchStep only (the worker, or a test's thread without it).
    std::unique_ptr<CRootWatch> m_pRootWatch;
    std::unique_ptr<CMountWatch> m_pMountWatch;
    std::set<std::string> m_setRootsKept;              // registrations the root watch was given
    std::map<std::string, std::string> m_mapRootReal;  // registration -> directory its walk took
    std::set<std::string> m_setUnmounted;              // IN_UNMOUNT seen; under m_mutexMonitorPath

    // Complete reporting: the catch-up after an overflow. Last, so its thread ends first.
    friend class COverflowRescan;
    std::unique_ptr<COverflowRescan> m_pOverflowRescan;
};

#pragma GCC visibility pop
