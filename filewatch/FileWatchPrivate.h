// The watch engine behind the facade: inotify directory watching, proc-file routing through the
// fanotify drivers, container tracking and the container event queue.
//
// Threads (8):
//   - the agent's callers: Init and UnInit, registrations, ParseEvent, CheckAllFileNotify, ...
//   - "file_watch", the worker (run): the inotify pass, the rewatch step, the container event pass
//   - "container_watch" (CContainerWatch): applies the container reports, ends the grace of
//     exited containers, lists what containers wrote before their marks
//   - "Fanotify", one per fanotify engine (host and container driver): calls AddFileEvent
//   - "fw_rescan", the catch-up after an overflow (COverflowRescan), complete reporting only
//   - "fanotify_tree", the reader of the trees on file-system marks (CFanotifyTree), which
//     calls the handlers through CUnboundedTrees; only with SetUnboundedTrees
//   - the agent's container manager: ContainerEventCallBack, ContainerExitEventCallBack
//
// Locks (27) and their order: a thread holding one takes only locks further down the list. The
// clang-tsa build checks the order within the engine (FW_ACQUIRED_AFTER on its members) and
// which data each lock guards (FW_GUARDED_BY); edges between objects are written here only.
//   1. m_mutexContainerApply            held while container reports are applied and exits
//                                       expire; it takes the container driver's locks (3 and the
//                                       inode table's) and those below
//   2. CContainerListing::m_mutex       the listing's jobs, held across a step, whose reports
//                                       take 6
//   3. CFanotify::m_mutexProcFileNode   the rule table; the "Fanotify" thread holds it while it
//                                       calls the handlers, the engine's AddFileEvent among them,
//                                       which takes 6 (a container event) or 7 (a host event)
//   4. m_mutexNodeCache                 the audit's inodes, m_setDroppedDir, m_mapRefusedDir; the
//                                       audit holds it while it walks and takes it again in each
//                                       walk's end (recursive, on its own thread)
//   5. m_mutexWalk                      one walk at a time, from its budget to its last watch; the
//                                       walk's state in CDirListing
//   6. m_mutexRecentEvent               the container event queue; held across its delivery
//   7. m_mutexFileWatch                 the directory registrations, held around their callbacks
//      m_mutexProcFileWatch             the proc-file registrations, likewise; never together
//   8. held only to hand records over, none taken under another of this level:
//      m_mutexMonitorPath               the walk queue, m_setUnmounted (UninitWatcher takes the
//                                       CDirListing lock and the instance's below it)
//      m_mutexContainer                 the container reports, marked mounts and kept records
//      m_mutexWalkReport                the walk reports
//      CDirListing::m_mutexAudit, m_mutexRegistration, m_mutexCounts
//      COverflowRescan::m_mutex         the rescan's state and thread
//      CUnboundedTrees::m_mutex         the trees on file-system marks and the verdicts
//      CFanotifyTree::m_mutex           their group, marks and reader (held across the marks)
//      CContainerWatch::m_mutex         its thread's wake-up
//      m_mutexLossNotifier              the agent's loss and memory notifiers, held around their
//                                       calls
//      m_mutexNewsNotifier              the agent's watch news notifier, likewise
//   9. Inotify::m_mutexInotify          the instance's watches and event queue: held only around
//                                       calls into the instance, never across a callback or a
//                                       pause
//  10. CInotifyBacklog::m_mutex         the events drained and not delivered: innermost, taken
//                                       under 9 by the drain
//   Apart, each taking no other lock but the one named:
//      CFanotify::m_mutexPathNode       the inode table, never together with 3 (it takes the
//                                       container mount table's lock)
//      COwnOutputFiles::m_mutex         a group's own output files and their ignore marks (the
//                                       tree group's taken under CFanotifyTree::m_mutex)
//      CContainerMountTable::m_mutex, CFanotify::m_mutexRetired, the running-engines lock of
//      FanotifyUtil.cpp, m_mutexPark (the worker's wait while paused; guards no data)
// The inotify pass holds the instance lock only while it drains the kernel into the backlog, and
// acts on the events and dispatches after releasing it. Handlers are called under level 7 (and 6):
// they may register, query or clear watches (the locks are recursive and the loops survive it).
// What they call that would take a lock of level 4 or 5 (ParseEvent, CheckAllFileNotify,
// ClearWatchNodeCache, DoAddMonitorDirs) is held back and run on their thread once the engine's
// locks are released. The fanotify drivers' rule operations (SetFileNotify, ClearFileNotify,
// RemoveFileNotify, ...) take 3: a proc-file handler must not call them from a callback of a
// container event, which the worker makes under 6 and 7 while the "Fanotify" thread may hold 3
// and wait for 6 or 7 (on the "Fanotify" thread itself they are safe: 3 is recursive).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/Mutex.h"
#include "filewatch/FileWatchEventHandler.h"
#include "host/Container.h"
#include "host/zul.h"
#include "inotify/InotifyUtil.h"

// Default visibility: one set of symbols for the library and an agent built with -fvisibility=hidden.
#pragma GCC visibility push(default)

class CFanotifyHost;
namespace filewatch {
class CCallbackReentry;
class CWatchedTreeVisitor;
}  // namespace filewatch
class CFanotifyContainer;
class CDirListing;
class COverflowRescan;
class CInotifyBacklog;
class CBacklogBatch;
class CContainerListing;
class CContainerWatch;
class CRootWatch;
class CMountWatch;
class CUnboundedTrees;

/// A directory waiting to be walked.
struct stMonitorPath {
    std::string strPath;   ///< as registered or as the event spelled it; the walk rewrites it
    bool bNewDir = false;  ///< appeared after registration: its walk follows only links into a tree
};

/// What one walk left unwatched under a watched tree, for the agent to say (TakeWalkReports).
struct stWalkReport {
    std::string strTree;      ///< the registered directory (real path) holding the walk's top
    std::string strTop;       ///< the walk's top directory
    bool bNewDir = false;     ///< a walk of a directory that appeared after registration
    bool bNotWalked = false;  ///< the budget was spent before the walk could begin
    /// A walk of a link that the walk of strTree set aside (followed once the trees were
    /// watched): the link as that walk spelled it, and its real target.
    std::string strLink;
    std::string strLinkTarget;
    InotifyWalkReport walk;  ///< what the walk itself found
};

/// A link a tree's walk set aside, to be followed once the trees are watched.
struct stLinkAside {
    std::string strLink;  ///< as the walk spelled it
    std::string strTree;  ///< real path of the registered tree it was found in
    bool bNewDir = false;
};

/// A container file event waiting for delivery.
struct _stRecentEventInfo {
    uint64_t nTime;       ///< when it was queued (tick clock, ms): delivered 100 ms later at the earliest
    std::string strPath;  ///< as the driver reported it
    uint32_t nPid;        ///< the writer
    uint32_t nType;       ///< the event type, the container bit cleared
    /// The init pid of the container whose marked mount the event came from (0: not known);
    /// resolves the event when its writer has exited before the pass.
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
    /// Opens nothing and starts no thread: StartWatch does. The inotify side starts enabled, the
    /// container side off, complete reporting off.
    CFileWatchPrivate();
    /// Stops the worker and drops everything the engine holds in the drivers. Never from the
    /// worker or a handler callback: it joins the worker.
    ~CFileWatchPrivate() override;
    CFileWatchPrivate(const CFileWatchPrivate&) = delete;
    CFileWatchPrivate& operator=(const CFileWatchPrivate&) = delete;

    // Lifecycle and worker.
    /// Opens the inotify instance (if not open) and starts the "file_watch" worker (if not
    /// running). True when both are there; false, logged, when the instance cannot be opened or
    /// the thread not started. On an agent thread, not concurrently with StopWatch.
    bool StartWatch();
    /// Wakes the worker, ends any walk at its next step, joins the worker and the overflow
    /// rescan, then UninitWatcher. Handler registrations stay, but the watches and queued walks
    /// go: a later StartWatch watches nothing until the directories are registered again. Never
    /// from the worker or a handler callback.
    void StopWatch();
    /// InitInotifyWatcher().
    bool InitWatcher();
    /// Opens the inotify instance, non-blocking and close-on-exec; true when it is (or already
    /// was) open, false (logged, never thrown) when the kernel refuses. Not while the worker runs.
    bool InitInotifyWatcher();
    /// Closes the instance (every watch and queued walk goes) and takes the engine's rules out of
    /// the host driver, which stays. Only with the worker stopped: it reads the instance unlocked.
    void UninitWatcher();
    /// The worker's body, on the "file_watch" thread that StartWatch makes: each cycle an inotify
    /// pass, a rewatch step when complete reporting is on, a container pass, then 50 ms of sleep;
    /// it waits instead while it has nothing to do. A cycle after one that left nothing pending
    /// is one poll of its descriptors while they have no news and no work was queued meanwhile.
    /// A failed step is logged and the loop goes on. Not for agents to call.
    void run() override;
    /// Any thread. Off: the inotify pass and the rewatch step do nothing (the kernel keeps
    /// queueing, and may overflow); the container side goes on. On wakes the worker.
    void SetEnable(bool bEnable);
    /// Any thread. The worker waits for SetEnable(true), the container side or a stop instead of
    /// cycling: the inotify side is paused and no container work can come.
    bool IsWorkerParked() const { return m_bParked; }
    /// This thread is inside one of the engine's handler callbacks (directory, proc-file, or a
    /// walk's OnDirAdd): the facade refuses Init and UnInit there.
    bool IsInsideCallback() const;
    /// Complete reporting (off by default): see CFileWatch::SetCompleteReport. Any thread; also
    /// sets the host driver's mode once InitFanotifyWatcher has run.
    void SetCompleteReport(bool bEnable);
    /// Any thread.
    bool IsCompleteReport() const { return m_bCompleteReport; }
    /// Deletions (off by default): see CFileWatch::SetReportDeletes. Any thread.
    void SetReportDeletes(bool bEnable) { m_bReportDeletes = bEnable; }
    /// Any thread.
    bool IsReportDeletes() const { return m_bReportDeletes; }
    /// Directories the walks were allowed to watch since the engine was made: how many got their
    /// watch, how many did not (refused by the kernel, or gone), and the latest of those. Any
    /// thread.
    void GetWalkCounts(uint64_t& nWatched, uint64_t& nUnwatched, std::string& strLastUnwatched);
    /// A directory is queued for a walk, or taken from the queue and not walked to its end yet.
    /// Any thread; takes m_mutexMonitorPath.
    bool IsWalkPending();
    /// The rescan that catches up after lost or late inotify events (complete reporting): whether
    /// one runs, and how many ran to their end since the engine was made. Any thread.
    bool IsOverflowRescanRunning();
    /// See IsOverflowRescanRunning.
    uint64_t GetOverflowRescanCount();

    // Directory watch registration.
    /// Registers handler for the events under path and queues path for a walk, which the next
    /// inotify pass makes (the worker's, or one of ParseFileEvent/DoAddMonitorDirs): true means
    /// queued, not watched. A relative path is made absolute now. A path that is a link is
    /// watched under its target, and its events reach handler under path (a handler that
    /// registered the target itself gets the target's paths). handler is not owned and must outlive its registration
    /// (see ClearFileWatch). False for a null handler, before StartWatch (no instance), or with no watch left in the
    /// budget. Any thread, a handler callback included; takes m_mutexFileWatch.
    bool AddFileWatch(CFileWatchEventHandler* handler, const std::string& path);
    /// Does nothing; true.
    bool AddFileWatch(CFileWatchEventHandler* handler);
    /// handler registered exactly this path, and the directory it leads to has a watch now.
    bool IsFileWatched(CFileWatchEventHandler* handler, const std::string& path);
    /// Ends handler's directory registrations (the watches stay). It waits for a dispatch in
    /// progress on another thread, so once it returns no callback of handler runs, and the
    /// handler may be destroyed. Any thread, a handler callback included.
    void ClearFileWatch(CFileWatchEventHandler* handler);
    /// The latest look at the budget found no watch left (see GetMaxWatchDirs). Any thread.
    bool IsNotifyNodeLimit();
    /// Queues path for a walk if GetMaxWatchDirs(nWant) leaves room; false when it does not.
    /// Needs the instance (StartWatch first).
    bool AddWatch(const std::string& path, bool bNewDir, int nWant);
    /// Queues path for a walk, whatever the budget; true. Takes m_mutexMonitorPath.
    bool AddDirHelper(const std::string& path, bool bNewDir);
    /// Walks every queued directory on the caller's thread, which may take seconds a tree (the
    /// walk pauses to spare the CPU), then files what each left unwatched. From inside a handler
    /// callback it is held back until the engine's locks are released.
    void DoAddMonitorDirs();
    /// One walk of monitorPath within the budget, its top recorded for the audit, its report
    /// filed. Caller's thread; takes m_mutexWalk for the walk, m_mutexNodeCache after it.
    void DoAddMonitorDirHelper(stMonitorPath& monitorPath);
    /// The walk's question before each directory watch (on the walking thread): OnDirAdd, and
    /// the listing of complete reporting noted.
    bool AddDirNofiy(std::string& path, bool bNewDir) override;
    /// The instance has a watch on path, resolved as the walk resolves it. Any thread.
    bool IsDirWatched(const std::string& path);
    /// The watches the walks may still add: what remains of the budget (CFileWatch::kWatchBudget), or with
    /// nWant > 0 below it, the smaller of nWant and what would remain after nWant. Updates
    /// IsNotifyNodeLimit. Needs the instance (StartWatch first).
    int32_t GetMaxWatchDirs(int nWant);
    /// Asks every directory handler, whatever its registrations, whether to watch path; false
    /// when any says no, so one handler's veto holds for all. Takes m_mutexFileWatch around the
    /// calls; what they ask of the engine that needs the audit's or the walk's locks is held back.
    bool OnDirAdd(const std::string& path, bool bNewDir) override;
    /// The inode at path (following links); 0 when it cannot be stat'ed.
    uint64_t GetInode(const char* path);
    /// Adds (nInode, path) to mapNode unless that pair is there. The caller holds the lock of
    /// mapNode (m_mutexNodeCache for the audit's).
    void InsertMapNode(std::multimap<uint64_t, std::string>& mapNode, uint64_t nInode, const std::string& path);

    /// Trees on file-system marks (off by default): see CFileWatch::SetUnboundedTrees. Decides
    /// how the directories registered after the call are watched. Any thread.
    void SetUnboundedTrees(bool bEnable);
    /// Any thread.
    bool IsUnboundedTrees() const { return m_bUnboundedTrees; }
    /// The registered directory path is watched through file-system marks (true), or is watched
    /// with inotify (false) with strWhy the reason the mark was refused (empty when it was never
    /// offered one). Any thread.
    bool IsUnboundedTree(const std::string& path, std::string& strWhy);
    /// The real paths of the trees watched through file-system marks. Any thread.
    std::vector<std::string> GetUnboundedTrees();
    /// strDir (a real path) lies in a tree watched through file-system marks; bReported: no
    /// handler refused it or a directory above it (OnDirAdd is asked where it was not yet).
    bool IsUnboundedDir(const std::string& strDir, bool& bReported);
    /// The reader of those trees lost events since tsSince: the catch-up looks for the changes,
    /// and the loss notifier (SetEventLossNotifier) is told.
    void OnUnboundedLoss(const struct timespec& tsSince);
    /// Losses of that reader since the engine was made (its cap, or the kernel's overflow). Any thread.
    uint64_t GetUnboundedLossCount();
    /// The agent's own output on those trees' file systems costs their reader no record: see
    /// CFileWatch::IgnoreOwnOutput. Any thread.
    bool IgnoreOwnOutput(int fd);
    void StopIgnoringOwnOutput(int fd);
    /// The trees on file-system marks (for their counts and, in tests, their reader).
    CUnboundedTrees& GetUnbounded() { return *m_pUnboundedTrees; }

    /// Complete reporting: watches again what changed under the watches with no event on them (a
    /// registered directory replaced at its path, a mount inside a watched tree). The worker runs
    /// one step per cycle while the mode is on; tests call it on their own thread, never while
    /// the worker runs. Nothing without an instance or while disabled.
    void RewatchStep();

    // Inotify event dispatch.
    /// One inotify pass on the caller's thread: walks the queued directories, reads one batch of
    /// events and dispatches it, the callbacks running on this thread. Pauses 200 ms every 16
    /// events and after a batch, to spare the CPU. Nothing without an instance or while
    /// disabled. From inside a handler callback it is held back until the engine's locks are
    /// released. Deletions are reported only when SetReportDeletes is on; a directory moved away
    /// loses its watches.
    void ParseFileEvent();
    /// Calls the matching callback of every directory handler with a registration that is a
    /// prefix of path, or with none at all. Under m_mutexFileWatch; calls the handlers made from
    /// inside the callbacks held back until after it.
    void OnFileChange(const std::string& path, enFileChangeType type);
    /// OnFileChange(path, FILE_CHANGE_ADD): a file created in a watched directory.
    void OnFileAdd(const std::string& path) override;
    /// OnFileChange(path, FILE_CHANGE_MODIFY): a file written, closed after writing, or moved in.
    void OnFileModify(const std::string& path) override;
    /// OnFileChange(path, FILE_CHANGE_DELETE): a file deleted or moved out, or a directory moved
    /// out; the inotify pass calls it only while SetReportDeletes is on.
    void OnFileDelete(const std::string& path) override;
    /// As OnFileChange, with the acting pid: each matching handler's OnFileChangeByPid. The
    /// trees on file-system marks report through it.
    void OnFileChangeByPid(const std::string& path, enFileChangeType type, uint32_t nPid) override;
    /// Some entry of dirList is a prefix of path, byte for byte and without a directory boundary
    /// ("/srv/www" matches "/srv/www2/x").
    bool IsMatch(const std::string& path, const std::list<std::string>& dirList);
    /// Whether a proc-file event is dropped before dispatch; drops none.
    bool IsFilter(const std::string& path);

    // Directory inode audit.
    /// The directory inode audit, on the caller's thread (the worker never runs it): for each
    /// top directory whose inode changed (replaced, recreated, mounted over, or created after
    /// registration), drops its watches and walks it again, then retries the directories the
    /// kernel refused. At most once per 10 minutes unless bForce. Holds m_mutexNodeCache
    /// throughout, walks included. From inside a handler callback it is held back until the
    /// engine's locks are released.
    void CheckAllFileNotify(bool bForce);
    /// Forgets the audit's record of top directories and their inodes (the watches stay), so the
    /// audit checks nothing until walks record them again. Held back as CheckAllFileNotify.
    void ClearWatchNodeCache();
    /// The audit's step for one recorded directory: true when its inode changed, after dropping
    /// its watches and walking it again. The caller holds m_mutexNodeCache and erases it.
    bool FileInodeIsChange(std::multimap<uint64_t, std::string>::iterator it) FW_REQUIRES(m_mutexNodeCache);

    // Proc-file routing.
    /// Registers handler for every proc-file event, host and container (nType is not used).
    /// handler is not owned: ClearProcFileWatch before destroying it. False for a null handler or
    /// before InitFanotifyWatcher. Any thread; takes m_mutexProcFileWatch.
    bool AddProcFileWatch(CFileWatchEventHandler* handler, uint32_t nType);
    /// Registers handler for the proc-file events whose path has path as a prefix; otherwise as
    /// above.
    bool AddProcFileWatch(CFileWatchEventHandler* handler, const std::string& path, uint32_t nType);
    /// Ends handler's proc-file registrations; waits for a dispatch in progress, so once it
    /// returns no callback of handler runs. Any thread, a handler callback included.
    void ClearProcFileWatch(CFileWatchEventHandler* handler);
    /// Calls OnFileModify(path) on every proc-file handler that matches, under m_mutexProcFileWatch,
    /// on the thread that has the event: the "Fanotify" thread for the host, the worker for a
    /// container. A handler's exception is logged and the others still hear of the event.
    void OnFileEvent(uint32_t nPid, uint32_t nType, const std::string& path);
    /// Creates the host driver singleton (kept for the process) and starts its fanotify engine
    /// and "Fanotify" thread; false without fanotify (CAP_SYS_ADMIN, kernel support). True at
    /// once when it has run before. On an agent thread.
    bool InitFanotifyWatcher();
    /// On: marks the mount of every normal file system for the engine itself, whose events go to
    /// the proc-file handlers. Off: takes the engine's rules and the marks out.
    /// Nothing before InitFanotifyWatcher. One agent thread at a time.
    void SetEnableMonitorAll(bool bEnable);
    /// Marks again the mounts SetEnableMonitorAll(true) found. One agent thread at a time.
    void SetProcFileWatch();
    /// The host driver's rate limit has taken the mount marks away; false before InitFanotifyWatcher.
    bool IsFanotifyLimit();

    // Container tracking.
    /// Registers the engine with the agent's container manager, starts the container driver and
    /// the "container_watch" thread, and asks for the running containers. Call
    /// SetContainerEnable(true) first: the running containers are refused while the switch is
    /// off. On an agent thread; the thread marks a container's mounts as soon as its report
    /// comes. Stop the container reports before UnInit.
    void InitContainerRule();
    /// Registers the engine with the agent's container manager, once; nothing without one.
    void RegContainerEvents();
    /// Queues every running container the manager knows as started; false (logged) without a
    /// manager or a list.
    bool UpdateContainerInitPids();
    /// The container manager's report of a started container (or of a change of its mounts), on
    /// its thread: queued for the "container_watch" thread, which it wakes. Reports of one
    /// container still pending make one. False only while the switch is off.
    bool ContainerEventCallBack(const unsigned int& nInitPid) override;
    /// The same for a container that exited.
    bool ContainerExitEventCallBack(const unsigned int& nInitPid) override;
    /// The worker's container pass: delivers the queued container events.
    void ParseProcFileEvent();
    /// Applies the pending container reports, exits first: an exit starts the container's grace
    /// (see ExpireExitedContainers), a start marks what is new in the container's mounts (not for
    /// a container that also exited and the manager no longer knows). The "container_watch"
    /// thread (tests call it on their own, without that thread).
    void ProcessContainerEvents();
    /// Exited containers keep their marks for 2 s, so that events still in the kernel's queue
    /// are attributed by their mount, and their record for 60 s, so that queued events are
    /// delivered under the path they had; after that the marks are taken out (nNow: tick clock).
    /// Returns the milliseconds until the next expiry, UINT64_MAX for none.
    uint64_t ExpireExitedContainers(uint64_t nNow);
    /// One turn of the "container_watch" thread: the reports, the expiries, a slice of the
    /// listing of what containers wrote before their marks. The milliseconds until it wants the
    /// next turn, UINT64_MAX when only a report can give it work.
    uint64_t ContainerTurn();
    /// Marks the container's normal mounts not marked yet on the container driver for the engine,
    /// lists what was written on each before its mark, and records them (the record keeps what
    /// was marked before, until the exit). A mount whose mark failed is not tried again while it
    /// stands there, so each failure is logged once. Nothing before InitContainerRule.
    void SetContainerFileNotify(unsigned int nInitPid);
    /// Takes the marks of one container out.
    void ClearContainerFileNotify(unsigned int nInitPid);
    /// Takes all the engine's rules and marks out of the container driver (its record of them
    /// stays). Nothing before InitContainerRule.
    void ClearContainerFileNotify();
    /// Does nothing but log: the container side marks each container's own mounts only.
    void SetContainerEnableMonitorAll(bool bEnable);
    /// The container switch: while off, container reports are refused and the queued ones are
    /// not applied. Any thread; on wakes the worker.
    void SetContainerEnable(bool bEnable);
    /// Stops the "container_watch" thread and drops the engine's rules and marks from the
    /// container driver, so that its thread cannot report to an engine that is gone; the
    /// destructor calls it. Not from the driver's thread: it waits for a dispatch in progress.
    void UninitContainerWatcher();
    /// The directories marked for a container (false when it is not watched). Any thread.
    bool GetContainerNotifyDirs(uint32_t nInitPid, std::set<std::string>& setDirs);
    /// Whether the container's record is kept (watched, or exited and in its grace). Any thread.
    bool IsContainerKept(uint32_t nInitPid);
    /// Files the listings reported as written before their container's marks. Any thread.
    uint64_t GetContainerListedCount() const;
    /// Passes of ParseProcFileEvent made in this process, by every engine together.
    static uint64_t GetProcFilePassCount();

    // Container file event queue.
    /// The drivers' report of one event, on their "Fanotify" thread. A host event goes to
    /// OnFileEvent at once, on that thread; a container event (the container bit in nType) is
    /// queued for the worker with nValue as its mount's init pid. The queue holds 10000 events:
    /// past that, an event is dropped uncounted.
    void AddFileEvent(unsigned int nPid, unsigned long nValue, unsigned int nType, const std::string& path) override;
    using CFileWatchEventHandler::AddFileEvent;
    /// The same, with no mount init pid.
    void AddFileEvent(uint32_t nPid, uint32_t nType, const std::string& path);
    /// Delivers up to 1000 queued container events at least 100 ms old through OnFileEvent, each
    /// path turned into the host's view of its container (dropped when outside its root). Takes m_mutexRecentEvent,
    /// held across the handler calls. The worker's thread (tests call it on their own).
    void ProcessContainerFileEvent();
    /// Container events queued and not delivered yet. Any thread.
    size_t GetContainerEventQueueSize();
    /// Container events dropped because no container could be found for them: neither the
    /// writer nor the mount it wrote to belongs to a known container (nNoContainer), or the
    /// container its mount belonged to had exited by the pass (nContainerExited). Any thread.
    void GetUnresolvedContainerEvents(uint64_t& nNoContainer, uint64_t& nContainerExited);

    /// Directories the budget refused that wait for watches to come free (they are walked,
    /// oldest first, by the next inotify pass that finds the budget not spent). Any thread.
    size_t GetBudgetWaitingCount();

    /// Moves out what the walks since the last call left unwatched (the oldest are dropped past
    /// 256, and counted in the return value). Any thread; the caller owns what it gets.
    size_t TakeWalkReports(std::vector<stWalkReport>& vecReports);

    /// Times inotify events were lost: queue-overflow records the instance has seen (the kernel
    /// lost them) and drains that found the backlog full (the engine did). Counted as soon as a
    /// drain meets them, not when the paced delivery gets there. Any thread.
    uint64_t GetInotifyOverflowCount();
    /// Called, on the thread that drained, whenever a drain finds events lost (the overflow count
    /// has grown), so an agent can say so at once rather than at its next look. fnNotify runs
    /// under a lock of its own and must not call into the engine; null ends the calls, and none
    /// runs once this returns. Any thread.
    void SetEventLossNotifier(std::function<void()> fnNotify);
    /// Called, on the thread that made it, after each change of the directory watches that an
    /// agent may want to say or look at (TakeWalkReports, GetWalkCounts, IsNotifyNodeLimit,
    /// GetBudgetWaitingCount, whether a registered directory is there and watched): a walk
    /// ended, a directory was left to wait for the budget, a watch ended, a registered directory
    /// was replaced or went. An agent that looks only then need not look every second. As
    /// SetEventLossNotifier otherwise: under a lock of its own, never calling into the engine.
    void SetWatchNewsNotifier(std::function<void()> fnNotify);
    /// Called, on the thread of the pass or of the rescan, once the memory a burst of events or a rescan worked with
    /// is freed: the backlog has emptied after holding hundreds of events, or a rescan has
    /// ended. The process's allocator may keep the freed pages; the engine leaves them to it,
    /// since the heap is the agent's, and the agent may hand them back here (malloc_trim). Runs
    /// as the loss notifier does, under the same lock and with the same rules. Any thread.
    void SetMemoryFreedNotifier(std::function<void()> fnNotify);
    /// The most file events the backlog holds between the kernel and the handlers (16384 by
    /// default): past it an event is lost, counted, and (complete reporting) caught up. Any thread.
    void SetInotifyBacklogCapacity(size_t nEvents);
    /// File events read from the kernel and not delivered yet: waiting in the backlog, or in the
    /// batch a pass is delivering. Any thread.
    size_t GetInotifyBacklogSize();
    /// A wall-clock second (CLOCK_REALTIME) at or before which every change the backlog still
    /// holds an event of happened; INT64_MAX when it holds none. Any thread.
    int64_t GetInotifyBacklogSince();
    /// The catch-up's report of a file that changed while events were lost: drops what the
    /// backlog still holds for path, which this report covers, then OnFileModify(path). Any thread.
    void ReportCaughtUp(const std::string& path);
    /// The inotify instance (null while there is none), owned by the engine until StopWatch or
    /// UninitWatcher. Tests feed it synthetic records.
    Inotify* GetInotify() { return m_pInotify; }

private:
    // Worker: nothing a cycle could do (paused, no container side); waits while that holds.
    bool HasNoCycleWork() const;
    void WaitWhileNoCycleWork();
    void WakeWorker();
    // The worker's cycle (WorkerIdle_linux.cpp): the three steps (false when one failed); after
    // them, whether they left nothing pending; and before the next, whether anything can have
    // come since the count of announced work read nNewsSeen (one poll of the descriptors, no lock).
    bool RunCycle();
    bool IsCycleSettled();
    bool IsCycleQuiet(uint64_t nNewsSeen, int64_t& nStampedSec);
    // Work was queued for the worker's cycle (after it was queued: see run).
    void AnnounceCycleWork() { m_nCycleNews.fetch_add(1); }

    // Parts of the inotify pass: reads all the kernel holds, the file events into the backlog,
    // and acts on the others at once; a pause of the delivery, which drains again; losses not
    // yet warned about (true when there was one: a new overflow record, or a full backlog); and a
    // watch the kernel ended (recorded for the audit, removed from the instance).
    void DrainInotify(Inotify& instance);
    void PauseAndDrain(Inotify& instance);
    // Delivers events [nFirst, nEnd) of batch back to back (no pause falls among them), under
    // one callbacks frame and one hold of m_mutexFileWatch, each path in strPath; each is
    // counted off nLeft as it goes. False when the worker is being stopped, which drops the rest.
    bool DeliverRun(const CBacklogBatch& batch, size_t nFirst, size_t nEnd, std::string& strPath, size_t& nLeft);
    bool WarnNewLosses(Inotify& instance, bool bBacklogFull);
    void NotifyEventLoss();
    void NotifyWatchNews();
    void NotifyMemoryFreed();
    void OnWatchIgnored(Inotify& instance, const std::string& strName, const std::string& strWatchPath);
    // After a queue overflow: queues the unwatched subdirectories of the watched trees.
    void QueueUnwatchedDirs();
    // Routes a host event, queues a container event with the init pid its mount names.
    void QueueFileEvent(uint32_t nPid, uint32_t nType, const std::string& path, uint32_t nMountInitPid);
    // The container of a queued event: by its pid as an init, by its process's container ID,
    // then by the container that owns the mount it came from, then by the record kept of a
    // container that has exited.
    bool FindEventContainer(const _stRecentEventInfo& info, CDockerProcessor* pProcessor, DockerInfo& docker);
    bool FindKeptContainer(uint32_t nInitPid, DockerInfo& docker);
    // A file a listing found: queued as a modification by the container's init; false when the
    // queue is full.
    bool QueueListedFile(uint32_t nInitPid, const std::string& path);
    // Complete reporting (FileWatchRewatch_linux.cpp).
    // bEvents: the root watch has something to read.
    void KeepRootsWatched(bool bEvents);
    void UpdateKeptRoots();
    // Walks a registered directory afresh, as what now stands at its path, and reports its files.
    void RewatchRoot(const std::string& strRoot);
    void CheckMountChanges();
    void RewatchMountPoint(const std::string& strPoint);
    void RewatchUnmounted(const std::string& strPath);
    // The watch under strPath is on another inode than the one the path leads to now.
    bool IsWatchStale(const std::string& strPath);
    // One walk within what the budget leaves; records the top for the audit when bAudited.
    // pLinkTree: the walk of a link set aside by the walk of that tree.
    void WalkDirectory(stMonitorPath& monitorPath, bool bAudited, stWalkReport& report,
                       const std::string* pLinkTree = nullptr);
    // One queued record walked, its report filed; the links it set aside are added to vecAside.
    // bWaited: a directory that waited for the budget, which keeps its place when it still finds
    // none.
    void WalkRecord(stMonitorPath& monitorPath, std::vector<stLinkAside>& vecAside, bool bWaited);
    // Keeps a directory the budget refused, to be walked once watches are free (bFront: ahead of
    // the others). Takes m_mutexMonitorPath.
    void WaitForBudget(const std::string& strPath, bool bNewDir, bool bFront);
    // Refused directories past the bound of what is kept: counted only.
    void CountBudgetDropped(size_t nDropped);
    // Walks the directories waiting for the budget, oldest first, while watches are free.
    void WatchWaitingDirs();
    void KeepLinksAside(stWalkReport& report, std::vector<stLinkAside>& vecAside);
    // Follows the links set aside, in order, each within what remains of the budget; links found
    // in their targets are followed after them.
    void WalkLinksAside(std::vector<stLinkAside>& vecAside);
    // Keeps a report that has something to say; strTree is found here.
    void FileWalkReport(stWalkReport& report);
    // Every registered directory, as registered, each once; takes m_mutexFileWatch.
    std::set<std::string> RegisteredDirs();
    // The directories queued for a walk, as queued; takes m_mutexMonitorPath.
    std::set<std::string> QueuedDirs();
    // Real paths of every registered directory.
    std::vector<std::string> WatchedTrees();
    // Some handler registered exactly strDir; the caller holds m_mutexFileWatch.
    bool IsRegisteredLocked(const std::string& strDir) FW_REQUIRES(m_mutexFileWatch);
    // The path the registered directory's walk watched its top as, where a link made it differ
    // from the registered one; empty otherwise. Takes m_mutexFileWatch.
    std::string WalkedAs(const std::string& strRegistered);
    // strDir lies in the tree of a registration other than strRegistered. Takes m_mutexFileWatch.
    bool IsInOtherRegisteredTree(const std::string& strDir, const std::string& strRegistered);
    // The walk of the registered directory strRegistered watched its top as strWalked.
    void NoteWalkedTop(const std::string& strRegistered, const std::string& strWalked);
    // path lies in the tree that an entry of dirList, a link, was walked as: strAsRegistered is
    // path spelled under that entry. The caller holds m_mutexFileWatch.
    bool MatchThroughLink(const std::string& path, const std::list<std::string>& dirList, std::string& strAsRegistered)
        FW_REQUIRES(m_mutexFileWatch);
    // Looks through the watched part of the registered trees (WatchedTreeWalk.h), queueing as
    // new each directory there without a watch while the budget leaves room; false when visitor
    // ended it. Any thread; takes neither lock while it reads the trees.
    bool WalkWatchedTrees(filewatch::CWatchedTreeVisitor& visitor);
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
    // Calls call(handler) for every directory handler that path concerns (see OnFileChange).
    template <class Call>
    void DispatchFileChange(const std::string& path, Call&& call);
    // The same inside a dispatch that holds the callbacks frame and m_mutexFileWatch.
    template <class Call>
    void CallFileHandlers(const std::string& path, Call&& call) FW_REQUIRES(m_mutexFileWatch);
    // One file event's callback on one handler.
    static void CallFileChange(CFileWatchEventHandler* handler, const std::string& path, enFileChangeType type);
    // Registers path through file-system marks when the switch is on and they can be had.
    bool WatchUnbounded(const std::string& path);

    std::atomic<bool> m_bEnable;
    std::atomic<bool> m_bStop;
    // Grows with every piece of work queued for the worker's cycle from anywhere: a worker whose
    // last cycle left nothing pending skips the next ones while it stands still and no
    // descriptor has news.
    std::atomic<uint64_t> m_nCycleNews{0};
    // The worker's wait while it has no cycle work (see WaitWhileNoCycleWork).
    filewatch::Mutex m_mutexPark;
    std::condition_variable m_condPark;
    std::atomic<bool> m_bParked;
    std::atomic<bool> m_bCompleteReport;
    std::atomic<bool> m_bReportDeletes;
    bool m_bMonitorAll;
    int32_t m_nMaxWatchCount;
    // The engine's locks, in their order (see the top of this file).
    zul::CMutexUtil m_mutexNodeCache FW_ACQUIRED_AFTER(m_mutexContainerApply);
    // One walk at a time: each spends what remains of the budget when it begins, so two at once
    // (the worker's and an agent thread's pass or audit) would together overspend it.
    zul::CMutexUtil m_mutexWalk FW_ACQUIRED_AFTER(m_mutexNodeCache);
    zul::CMutexUtil m_mutexRecentEvent FW_ACQUIRED_AFTER(m_mutexWalk);
    zul::CMutexUtil m_mutexFileWatch FW_ACQUIRED_AFTER(m_mutexRecentEvent);
    zul::CMutexUtil m_mutexProcFileWatch FW_ACQUIRED_AFTER(m_mutexRecentEvent);
    zul::CMutexUtil m_mutexMonitorPath FW_ACQUIRED_AFTER(m_mutexFileWatch, m_mutexProcFileWatch);
    zul::CMutexUtil m_mutexContainer FW_ACQUIRED_AFTER(m_mutexFileWatch, m_mutexProcFileWatch);
    zul::CMutexUtil m_mutexWalkReport FW_ACQUIRED_AFTER(m_mutexFileWatch, m_mutexProcFileWatch);

    uint64_t m_nLastInodeCheckTime FW_GUARDED_BY(m_mutexNodeCache);
    std::map<CFileWatchEventHandler*, std::list<std::string>> m_mapFileWatch FW_GUARDED_BY(m_mutexFileWatch);
    std::map<CFileWatchEventHandler*, std::list<std::string>> m_mapProcFileWatch FW_GUARDED_BY(m_mutexProcFileWatch);
    // Registered directories whose walk watched their top under another path (a link's target),
    // with that path: their events are reported under the registered one.
    std::map<std::string, std::string> m_mapWalkedAs FW_GUARDED_BY(m_mutexFileWatch);
    std::multimap<uint64_t, std::string> m_mapInodeNode FW_GUARDED_BY(m_mutexNodeCache);
    std::set<std::string> m_setDroppedDir FW_GUARDED_BY(m_mutexNodeCache);
    // Directories the kernel refused to watch, with their bNewDir, tried again at the next audit.
    std::map<std::string, bool> m_mapRefusedDir FW_GUARDED_BY(m_mutexNodeCache);
    std::list<stMonitorPath> m_listMonitorPath FW_GUARDED_BY(m_mutexMonitorPath);
    std::set<std::string> m_setMountDir;
    std::atomic<bool> m_bNotifyNodeLimit;
    Inotify* m_pInotify;
    CFanotifyHost* m_pFanotifyHost;
    // What the engine keeps of a container it watches or watched: the agent's facts, taken when
    // its mounts were first marked, and when it exited.
    struct stContainerRecord {
        DockerInfo info;
        bool bHasInfo = false;
        bool bExited = false;
        bool bMarksCleared = false;
        uint64_t nExitTime = 0;
        // Mount identity at each marked directory, and at each whose mark failed: a directory is
        // marked again only when another mount stands there (a runtime's root is bind-mounted
        // over the one its namespace was cloned with).
        std::map<std::string, uint64_t> mapMarkedIds;
        std::map<std::string, uint64_t> mapFailedIds;
    };
    // Written by the "container_watch" thread only (so that others may read them).
    std::map<uint32_t, std::set<std::string>> m_mapContainerNotify FW_GUARDED_BY(m_mutexContainer);
    std::map<uint32_t, stContainerRecord> m_mapContainerKept FW_GUARDED_BY(m_mutexContainer);
    bool m_bContainerEventReg;
    std::atomic<bool> m_bContainerEnable;
    // Held while reports are applied or exits expire (the thread, or a caller's own thread):
    // outermost of the container side, before m_mutexContainer and the driver's locks.
    filewatch::Mutex m_mutexContainerApply;
    // Pending reports in arrival order, each pid at most once.
    std::list<uint32_t> m_listContainerStart FW_GUARDED_BY(m_mutexContainer);
    std::list<uint32_t> m_listContainerExit FW_GUARDED_BY(m_mutexContainer);
    std::list<_stRecentEventInfo> m_listRecentEvent FW_GUARDED_BY(m_mutexRecentEvent);
    std::atomic<uint64_t> m_nUnresolvedNoContainer;
    std::atomic<uint64_t> m_nUnresolvedContainerExited;
    // Set by InitContainerRule on the agent's thread, read by the worker's batches.
    std::atomic<CFanotifyContainer*> m_pFanotifyContainer;
    std::unique_ptr<CContainerListing> m_pContainerListing;
    // After the listing, so that (destroyed first) its thread ends before the listing goes.
    std::unique_ptr<CContainerWatch> m_pContainerWatch;

    // File events drained from the kernel, waiting for the paced delivery.
    std::unique_ptr<CInotifyBacklog> m_pBacklog;
    std::atomic<uint64_t> m_nBacklogLosses{0};  // drains that found it full
    std::atomic<size_t> m_nInBatch{0};          // taken from it by passes, not delivered yet
    // When the latest drain that read the kernel empty, losing nothing, began (CLOCK_REALTIME
    // seconds): what a later drain reads changed after it.
    std::atomic<int64_t> m_nLastCleanDrainSec;
    // Held only around the call, which takes no lock of the engine's.
    zul::CMutexUtil m_mutexLossNotifier FW_ACQUIRED_AFTER(m_mutexFileWatch, m_mutexProcFileWatch);
    std::function<void()> m_fnLossNotifier FW_GUARDED_BY(m_mutexLossNotifier);
    zul::CMutexUtil m_mutexNewsNotifier FW_ACQUIRED_AFTER(m_mutexFileWatch, m_mutexProcFileWatch);
    std::function<void()> m_fnNewsNotifier FW_GUARDED_BY(m_mutexNewsNotifier);
    std::function<void()> m_fnMemoryFreedNotifier FW_GUARDED_BY(m_mutexLossNotifier);
    std::list<stWalkReport> m_listWalkReport FW_GUARDED_BY(m_mutexWalkReport);
    size_t m_nWalkReportsDropped FW_GUARDED_BY(m_mutexWalkReport) = 0;

    // Overflows already warned about; a pass may run on the worker and an agent thread at once.
    std::atomic<uint64_t> m_nLastOverflowCount;

    // Complete reporting: the listing of newly watched directories, and the walk counts.
    std::unique_ptr<CDirListing> m_pDirListing;
    // Queued records a pass has taken over and not walked yet.
    std::atomic<size_t> m_nWalksInHand;

    // Complete reporting, used by RewatchStep only (the worker, or a test's thread without it).
    std::unique_ptr<CRootWatch> m_pRootWatch;
    std::unique_ptr<CMountWatch> m_pMountWatch;
    std::set<std::string> m_setRootsKept;  // registrations the root watch was given
    // Worker only: the quiet cycle's poll took the mount table's news, which a poll says once.
    bool m_bMountTableChanged = false;
    // Bumped under m_mutexFileWatch at each change of the directory registrations, so that the
    // worker's step rebuilds m_setRootsKept only when they changed, not every cycle.
    std::atomic<uint64_t> m_nFileWatchGeneration{0};
    uint64_t m_nRootsKeptGeneration = UINT64_MAX;      // worker only: what m_setRootsKept reflects
    std::map<std::string, std::string> m_mapRootReal;  // registration -> directory its walk took
    std::set<std::string> m_setUnmounted FW_GUARDED_BY(m_mutexMonitorPath);  // IN_UNMOUNT seen

    // Directories the budget refused, oldest first, walked as soon as watches are free.
    // Bounded: those past the bound are only counted.
    static const size_t kMaxBudgetWaiting = 1000;
    std::list<stMonitorPath> m_listBudgetWaiting FW_GUARDED_BY(m_mutexMonitorPath);
    std::set<std::string> m_setBudgetWaiting FW_GUARDED_BY(m_mutexMonitorPath);
    size_t m_nBudgetWaitingDropped FW_GUARDED_BY(m_mutexMonitorPath) = 0;
    std::atomic<size_t> m_nBudgetWaiting{0};  // both together, read without the lock

    // Complete reporting: the catch-up after an overflow. Last, so its thread ends first.
    std::unique_ptr<COverflowRescan> m_pOverflowRescan;

    // Trees on file-system marks: the switch for new registrations, and the trees with their
    // reader, which reports into everything above (so it is last, and ends first).
    std::atomic<bool> m_bUnboundedTrees{false};
    std::unique_ptr<CUnboundedTrees> m_pUnboundedTrees;
};

#pragma GCC visibility pop
