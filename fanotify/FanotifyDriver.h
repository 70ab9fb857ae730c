// What the two proc-file drivers share: the driver operations, forwarded to a fanotify engine of
// the driver's own.
#pragma once

#include <list>
#include <string>

#include "fanotify/IProcFileDriver.h"

// Default visibility: one set of symbols for the library and an agent built with -fvisibility=hidden.
#pragma GCC visibility push(default)

class CFanotify;

/// A proc-file driver in front of one fanotify engine, which it makes with itself and stops and
/// destroys with itself. CFanotifyHost and CFanotifyContainer are the two an agent uses.
class CFanotifyDriver : public IProcFileDriver {
public:
    /// Stops the fanotify thread and closes the group.
    ~CFanotifyDriver() override;
    CFanotifyDriver(const CFanotifyDriver&) = delete;
    CFanotifyDriver& operator=(const CFanotifyDriver&) = delete;

    bool Init() override;
    bool SetFileNotify(CFileWatchEventHandler* handler, std::list<stProcFileNode>& rules, int& nErrno,
                       bool bAppend) override;
    void ClearFileNotify() override;
    void SetEnableProcFile(bool bEnable) override;
    void ClearFileNotify(CFileWatchEventHandler* handler, std::list<stProcFileNode>& rules) override;
    void RemoveFileNotify(CFileWatchEventHandler* handler) override;
    void ReloadNofity() override;
    void ClearFileNotifyRules(bool bClearInode) override;

    /// The single-path form: marks path (bMount: its whole mount, for modifications) and records
    /// it for handler without event bits. False when the path is missing or the mark fails.
    bool SetFileNotify(CFileWatchEventHandler* handler, const std::string& path, bool bMount, int nEventMask);
    /// Whether handler has an entry in the rule table (also an empty one).
    bool IsFileNotify(CFileWatchEventHandler* handler);
    /// Removes one of handler's rules (the path as recorded, for that container init pid).
    void RemoveFileNotify(CFileWatchEventHandler* handler, const std::string& path, unsigned int nContainerInitPid);

    /// The agent's own output: writes to the regular file fd is open on (its log, a redirected
    /// stdout) cost the driver no event where the group marks the mount holding it. The driver
    /// keeps a descriptor of its own on the file and an ignore mark on its inode, placed again after
    /// every flush and group reset (the rate limit's fallback, ClearFileNotify,
    /// ClearFileNotifyRules), until StopIgnoringOwnOutput or the driver's end. The mark hides the
    /// file's events from every process; a file a rule of the list form or a single-path rule
    /// marks by name, or whose directory one marks, gets none and keeps its events (the agent's own
    /// writes among them: tell those by their pid). Call it before or after Init, from any thread.
    /// False with errno set for a descriptor that is not open on a regular file (EINVAL) or a
    /// mark the kernel refused.
    bool IgnoreOwnOutput(int fd);
    /// Drops what IgnoreOwnOutput kept for the file fd is open on now (call it before putting
    /// another file on that descriptor, e.g. a log reopened after rotation). A file given as many
    /// times as it is dropped (stdout and stderr on one log) stays ignored until the last.
    void StopIgnoringOwnOutput(int fd);

protected:
    /// Makes the engine and opens nothing (Init does).
    CFanotifyDriver();
    CFanotify& Engine() { return *m_pFanotify; }

private:
    friend class CFanotifyTestPeer;  // tests drive the engine's thread steps
    CFanotify* m_pFanotify;
};

#pragma GCC visibility pop
