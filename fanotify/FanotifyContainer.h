// The container proc-file driver: marks container mounts; forwards every operation to its own fanotify engine.
#pragma once

#include "fanotify/IProcFileDriver.h"
#include "host/Singleton.h"

// Default visibility: one set of symbols for the library and an agent built with -fvisibility=hidden.
#pragma GCC visibility push(default)

class CFanotify;

class CFanotifyContainer : public IProcFileDriver, public CSingleton<CFanotifyContainer> {
public:
    CFanotifyContainer();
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

    bool SetFileNotify(CFileWatchEventHandler* handler, const std::string& path, bool bMount, int nEventMask);
    bool IsFileNotify(CFileWatchEventHandler* handler);
    void RemoveFileNotify(CFileWatchEventHandler* handler, const std::string& path, unsigned int nContainerInitPid);
    bool IsInited();

private:
    friend class CFanotifyTestPeer;  // tests drive the engine's thread steps
    CFanotify* m_pFanotify;
};

// Instantiated once, in the library, so that the library and the agent share one m_pInstance.
extern template class CSingleton<CFanotifyContainer>;

#pragma GCC visibility pop
