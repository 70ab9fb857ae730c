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

protected:
    /// Makes the engine and opens nothing (Init does).
    CFanotifyDriver();
    CFanotify& Engine() { return *m_pFanotify; }

private:
    friend class CFanotifyTestPeer;  // tests drive the engine's thread steps
    CFanotify* m_pFanotify;
};

#pragma GCC visibility pop
