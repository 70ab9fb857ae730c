// The container proc-file driver: marks container mounts; forwards every operation to its own fanotify engine.
#pragma once

#include "fanotify/IProcFileDriver.h"
#include "host/Singleton.h"

// Default visibility: one set of symbols for the library and an agent built with -fvisibility=hidden.
#pragma GCC visibility push(default)

class CFanotify;

/// The container proc-file driver, a process-wide singleton made by the engine's
/// InitContainerRule: marks the mounts of running containers; its events carry the bit 0x80.
class CFanotifyContainer : public IProcFileDriver, public CSingleton<CFanotifyContainer> {
public:
    /// Registers itself as the singleton and opens nothing (Init does). Made by the engine's
    /// InitContainerRule; an agent reaches it through CSingleton<CFanotifyContainer>::GetInstance().
    CFanotifyContainer();
    /// Stops the fanotify thread and closes the group. Kept for the process: never destroy it while an
    /// engine may use it.
    ~CFanotifyContainer() override;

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
    /// True once Init has succeeded.
    bool IsInited();

private:
    friend class CFanotifyTestPeer;  // tests drive the engine's thread steps
    CFanotify* m_pFanotify;
};

// Instantiated once, in the library, so that the library and the agent share one m_pInstance.
extern template class CSingleton<CFanotifyContainer>;

#pragma GCC visibility pop
