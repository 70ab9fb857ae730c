// The host's proc-file driver: forwards every operation to its own fanotify engine.
#pragma once

#include "fanotify/IProcFileDriver.h"
#include "host/Singleton.h"

// Default visibility: one set of symbols for the library and an agent built with -fvisibility=hidden.
#pragma GCC visibility push(default)

class CFanotify;

/// The host's proc-file driver, a process-wide singleton: the engine's InitFanotifyWatcher
/// creates it (CSingleton<CFanotifyHost>::GetInstance() reaches it from then on) and nothing
/// destroys it before the process ends. An agent may give it handlers of its own through the
/// list form of SetFileNotify, to hear opens and modifications of files with the acting pid.
class CFanotifyHost : public IProcFileDriver, public CSingleton<CFanotifyHost> {
public:
    /// Registers itself as the singleton and opens nothing (Init does). Made by the engine's
    /// InitFanotifyWatcher; an agent reaches it through CSingleton<CFanotifyHost>::GetInstance().
    CFanotifyHost();
    /// Stops the fanotify thread and closes the group. Kept for the process: never destroy it while an
    /// engine may use it.
    ~CFanotifyHost() override;

    bool Init() override;
    bool SetFileNotify(CFileWatchEventHandler* handler, std::list<stProcFileNode>& rules, int& nErrno,
                       bool bAppend) override;
    void ClearFileNotify() override;
    void SetEnableProcFile(bool bEnable) override;
    bool IsWorking() override;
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
    /// True while the rate limit (kProcFileRateLimitPerSecond) has switched delivery off.
    bool IsFanotifyLimit();
    /// Complete reporting on the host engine: a marked file replaced at its path is marked again,
    /// and the rules are marked again a minute after the rate limit tripped. Off by default.
    void SetCompleteReport(bool bEnable);

private:
    friend class CFanotifyTestPeer;  // tests drive the engine's thread steps
    CFanotify* m_pFanotify;
};

// Instantiated once, in the library, so that the library and the agent share one m_pInstance.
extern template class CSingleton<CFanotifyHost>;

#pragma GCC visibility pop
