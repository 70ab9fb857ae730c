// The facade the agent calls: starts and stops the watch engine and forwards every other call to it.
#pragma once

#include <string>

#include "host/Singleton.h"

// Default visibility: one set of symbols for the library and an agent built with -fvisibility=hidden.
#pragma GCC visibility push(default)

class CFileWatchEventHandler;
class CFileWatchPrivate;

/// The library's facade, one per process.
///
/// Constructing it registers it as `CSingleton<CFileWatch>::m_pInstance`; the agent owns it.
/// `Init` creates the watch engine (owned by the facade until `UnInit`), and every other
/// operation forwards to it: without an engine a bool operation answers false and any other does
/// nothing. The facade takes no lock: call `Init` and `UnInit` while no other facade call runs.
/// Handlers are the agent's; the engine keeps plain pointers to them from registration until the
/// matching clear, so clear a handler before destroying it.
class CFileWatch : public CSingleton<CFileWatch> {
public:
    /// The inotify watches all registered trees may use together; past it, directories stay
    /// unwatched (IsNotifyNodeLimit).
    static constexpr int kWatchBudget = 1000;

    CFileWatch();
    /// Calls UnInit().
    ~CFileWatch() override;
    CFileWatch(const CFileWatch&) = delete;
    CFileWatch& operator=(const CFileWatch&) = delete;

    /// Creates the engine, opens the inotify instance and starts the "file_watch" worker
    /// thread. True at once when already working; an engine whose start failed is replaced.
    /// The new engine gets the complete-reporting mode last set (see SetCompleteReport).
    /// From inside a handler callback it is refused (logged) and answers IsWorking().
    bool Init();
    /// Stops the worker, closes the inotify instance, drops the engine's host fanotify rules
    /// and destroys the engine. The fanotify drivers and their threads live on. From inside a
    /// handler callback it is refused, with a log line, and does nothing: it would join the
    /// thread that runs the callback or destroy the engine under it. Call it on an agent thread.
    void UnInit();
    /// True when the last Init started the engine.
    bool IsWorking();
    /// While disabled the worker reads no inotify events (the kernel queues them).
    void SetEnable(bool bEnable);

    /// The engine, for the operations only it offers (InitFanotifyWatcher, InitContainerRule,
    /// SetContainerEnable, ...); null while there is none. Owned by the facade.
    CFileWatchPrivate* GetPrivate();

    /// Registers the directory tree at path for handler, within the budget of kWatchBudget
    /// inotify watches for all trees together. Only queues it: the worker walks it in its next cycle,
    /// asking every handler's OnDirAdd for each directory. A path that does not exist (yet) is
    /// queued all the same and the audit watches it once it exists. False for a null handler,
    /// without an inotify instance, or when the budget is spent (see IsNotifyNodeLimit).
    bool AddFileWatch(CFileWatchEventHandler* handler, const std::string& path);
    /// Does nothing; true.
    bool AddFileWatch(CFileWatchEventHandler* handler);
    /// True when handler registered exactly this string and its directory has a watch now
    /// (false until the worker has walked it).
    bool IsFileWatched(CFileWatchEventHandler* handler, const std::string& path);
    /// Forgets handler's directories; call it before destroying handler. Their watches stay
    /// (and use the budget) until their directories go or the engine stops.
    void ClearFileWatch(CFileWatchEventHandler* handler);
    /// True when the last budget computation found the kWatchBudget watches spent.
    bool IsNotifyNodeLimit();
    /// True while a registered directory (or one that appeared under a watched tree) waits for
    /// its walk, or its walk has not ended yet: false once the walks of everything registered so
    /// far are done. False without an engine.
    bool IsWalkPending();

    /// One inotify pass on the caller's thread: reads and dispatches the queued events, the
    /// callbacks running on that thread. The worker does the same every cycle.
    void ParseEvent();

    /// The directory inode audit: watches again a registered directory replaced or recreated
    /// at its path. At most every 10 minutes unless bForce; OnDirAdd runs on the caller's thread.
    void CheckAllFileNotify(bool bForce);
    /// Forgets the audit's record of inodes, so the next audit starts from what is there.
    void ClearWatchNodeCache();

    /// Routes proc-file events of every path to handler, as OnFileModify(path). nType is a type
    /// number t, 0 open and 1 modification, passed on as the bit 1 << t. False until the engine's
    /// InitFanotifyWatcher succeeded.
    bool AddProcFileWatch(CFileWatchEventHandler* handler, int nType);
    /// The same for the paths that begin with path (a byte prefix: "/srv/www" also matches
    /// "/srv/www2").
    bool AddProcFileWatch(CFileWatchEventHandler* handler, const std::string& path, int nType);
    /// Forgets handler's proc-file prefixes; the marks placed for monitor-all mode stay.
    void ClearProcFileWatch(CFileWatchEventHandler* handler);
    /// On: marks every ordinary mount for modifications, the engine routing what comes. Off:
    /// drops those marks again.
    void SetEnableMonitorAll(bool bEnable);
    /// True while the host fanotify engine's rate limit (kProcFileRateLimitPerSecond, in
    /// fanotify/IProcFileDriver.h) has taken the mount marks away (files marked through the list
    /// form are still reported).
    bool IsFanotifyLimit();

    /// Does nothing but log: the container side marks each running container's own mounts once
    /// the engine's InitContainerRule has started it, whatever this switch says.
    void SetContainerEnableMonitorAll(bool bEnable);

    /// Complete reporting: off by default. When on, the engine also looks for what the kernel
    /// interfaces do not report on their own (files written before a directory's watch existed,
    /// events lost to a queue overflow, a replaced root, a rate limit that tripped) and reports it
    /// through the same callbacks. The facade keeps the mode: it applies to the engine there is
    /// and to every engine a later Init makes.
    void SetCompleteReport(bool bEnable);
    /// Deletions: off by default, and OnFileDelete is never called. When on, a file deleted
    /// from a watched tree or moved out of it, and a directory moved out of it (whose files go
    /// with it), give OnFileDelete(path) to the handlers whose directories match. Kept by the
    /// facade, as the complete-reporting mode is.
    void SetReportDeletes(bool bEnable);

    /// Destroys the two fanotify drivers, which otherwise live until the process ends, so that
    /// their "Fanotify" threads end before the process's static objects are destroyed. For an
    /// agent's orderly exit: call it after UnInit, once no engine remains and every handler the
    /// agent gave a driver is removed. A later InitFanotifyWatcher or InitContainerRule makes
    /// them anew.
    static void ReleaseFanotifyDrivers();

    /// Trees on file-system marks: off by default. When on, each directory registered after the
    /// call is watched whole, as root, through one fanotify mark on each file system it spans
    /// (no budget, no walk: every directory, however many, from the start), and its file events
    /// also reach OnFileChangeByPid with the writer's pid. Every event of those file systems is
    /// read to find the trees' (see the README for the costs). Where the mark is refused (not
    /// root, a file system without handles), the directory is watched with inotify and the
    /// refusal is logged. Kept by the facade, as the complete-reporting mode is.
    void SetUnboundedTrees(bool bEnable);
    /// The agent's own output in those trees: writes to the regular file fd is open on (its log,
    /// a redirected stdout) cost the trees' reader no record where the file lies on a file
    /// system they mark. The engine keeps a descriptor of its own on the file and an ignore mark
    /// on its inode in the trees' fanotify group, placed again in every group it makes later,
    /// until StopIgnoringOwnOutput or UnInit; an engine a later Init makes needs it again. The
    /// mark hides that file's writes by every process from the trees' handlers. The host driver's
    /// group has its own call (CFanotifyDriver::IgnoreOwnOutput). False with errno set before
    /// Init (ENODEV), for a descriptor not open on a regular file (EINVAL), or for a mark the
    /// kernel refused. Any thread.
    bool IgnoreOwnOutput(int fd);
    /// Drops one of as many IgnoreOwnOutput calls as named the file fd is open on now (call it
    /// before reopening a rotated log on that descriptor, and IgnoreOwnOutput again after).
    void StopIgnoringOwnOutput(int fd);

private:
    CFileWatchPrivate* m_pPrivate;
    bool m_bWorking;
    // The modes the agent chose, applied to every engine Init makes.
    bool m_bCompleteReport;
    bool m_bReportDeletes;
    bool m_bUnboundedTrees;
};

// Instantiated once, in the library, so that the library and the agent share one m_pInstance.
extern template class CSingleton<CFileWatch>;

#pragma GCC visibility pop
