// The contract of the fanotify engine and of the two proc-file drivers in front of it.
#pragma once

#include <list>
#include <string>

// Default visibility: one set of symbols for the library and an agent built with -fvisibility=hidden.
#pragma GCC visibility push(default)

class CFileWatchEventHandler;

/// Proc-file event-type bits: a rule's nEventMask, and the nType of the events reported.
const unsigned int kProcFileOpenBit = 1;
const unsigned int kProcFileModifyBit = 2;
const unsigned int kContainerEventBit = 0x80;  ///< the event was seen by the container engine

/// The fanotify engines' rate limit: when events came at this rate or faster on average since
/// the last check (a window of a little over 30 s), the marks of whole mounts go; the list
/// form's marks of single files and directories stay and go on reporting.
const unsigned int kProcFileRateLimitPerSecond = 5000;
/// With complete reporting on, this long after the rate limit tripped every rule is marked again
/// and delivery resumes. Without it the engine does not resume on its own.
const unsigned int kProcFileRateLimitCoolDownMs = 60000;

/// One fanotify rule.
struct stProcFileNode {
    std::string strPath;
    unsigned int nEventMask = 0;         ///< kProcFileOpenBit, kProcFileModifyBit
    unsigned int nContainerInitPid = 0;  ///< 0 for a host rule
    bool bMount = false;                 ///< mark the whole mount holding the path

    /// Equal event bits and byte-equal paths; the pid and the mount flag are not compared.
    bool operator==(stProcFileNode other) const;
};

/// A name marked through the list form that was found to be a link when it was marked again (a
/// file replaced by `ln -s`): where it leads now, and whether that is marked. A marked target's
/// events are reported under the name.
struct stMarkLinkNotice {
    std::string strName;     ///< the path as registered
    std::string strTarget;   ///< the real path it leads to
    std::string strRefusal;  ///< empty: marked; else why not (it leads to "/", to an ancestor of a
                             ///< marked path, or into a pseudo file system)
};

/// The contract of the fanotify engine and of the two proc-file drivers in front of it.
///
/// A driver keeps a table of rules per handler and calls the handler's four-argument
/// AddFileEvent(pid, 0, type bits, path) on its "Fanotify" thread for the events its rules cover.
/// The handler stays the agent's: RemoveFileNotify(handler) must run before it is destroyed, as
/// the thread may be about to call it. Every operation may be called from any thread; the rule
/// table and the inode table each have their own lock, never held together.
class IProcFileDriver {
public:
    virtual ~IProcFileDriver() {}
    /// Looks up fanotify at run time, opens the group and its epoll instance and starts the
    /// thread; true when already done. False without fanotify or CAP_SYS_ADMIN.
    virtual bool Init() = 0;
    /// The list form: marks each rule's path for its event bits (an inode mark, with the
    /// directory's children for a directory) and records the rules that took for handler.
    /// bAppend false replaces handler's rules and marks every rule again; true appends and
    /// answers whether the last mark succeeded. nErrno receives errno of a failed mark.
    virtual bool SetFileNotify(CFileWatchEventHandler* handler, std::list<stProcFileNode>& rules, int& nErrno,
                               bool bAppend) = 0;
    /// Replaces the group by a new one without marks; the rule table stays (ReloadNofity marks
    /// it again).
    virtual void ClearFileNotify() = 0;
    /// Off: delivery stops and every mark goes (ClearFileNotify). On: delivery resumes.
    virtual void SetEnableProcFile(bool bEnable) = 0;
    /// False while the rate limit has taken the mount marks away (the host driver).
    virtual bool IsWorking() { return true; }
    /// Removes each of rules from handler's table and its mark from the group.
    virtual void ClearFileNotify(CFileWatchEventHandler* handler, std::list<stProcFileNode>& rules) = 0;
    /// Forgets handler and all its rules (the marks stay until a flush); on return the thread no
    /// longer calls it. Call it before destroying a handler given to a driver.
    virtual void RemoveFileNotify(CFileWatchEventHandler* handler) = 0;
    /// Marks the paths of every rule of every handler again.
    virtual void ReloadNofity() = 0;
    /// Flushes the group's file and directory marks (mount marks stay); the rules stay.
    /// bClearInode also empties the inode table of the audit.
    virtual void ClearFileNotifyRules(bool bClearInode) = 0;
};

#pragma GCC visibility pop
