// The facade the agent calls: starts and stops the watch engine and forwards every other call to it.
#pragma once

#include <string>

#include "host/Singleton.h"

// Default visibility: one set of symbols for the library and an agent built with -fvisibility=hidden.
#pragma GCC visibility push(default)

class CFileWatchEventHandler;
class CFileWatchPrivate;

class CFileWatch : public CSingleton<CFileWatch> {
public:
    CFileWatch();
    ~CFileWatch() override;
    CFileWatch(const CFileWatch&) = delete;
    CFileWatch& operator=(const CFileWatch&) = delete;

    bool Init();
    void UnInit();
    bool IsWorking();
    void SetEnable(bool bEnable);

    // The engine, for the operations only it offers (InitFanotifyWatcher, InitContainerRule, ...);
    // null while there is none.
    CFileWatchPrivate* GetPrivate();

    bool AddFileWatch(CFileWatchEventHandler* handler, const std::string& path);
    bool AddFileWatch(CFileWatchEventHandler* handler);
    bool IsFileWatched(CFileWatchEventHandler* handler, const std::string& path);
    void ClearFileWatch(CFileWatchEventHandler* handler);
    bool IsNotifyNodeLimit();

    void ParseEvent();

    void CheckAllFileNotify(bool bForce);
    void ClearWatchNodeCache();

    // nType is a type number t: 0 open, 1 modification; passed on as the bit 1 << t.
    bool AddProcFileWatch(CFileWatchEventHandler* handler, int nType);
    bool AddProcFileWatch(CFileWatchEventHandler* handler, const std::string& path, int nType);
    void ClearProcFileWatch(CFileWatchEventHandler* handler);
    void SetEnableMonitorAll(bool bEnable);
    bool IsFanotifyLimit();

    void SetContainerEnableMonitorAll(bool bEnable);

    // Complete reporting: off by default. When on, the engine also looks for what the kernel
    // interfaces do not report on their own (files written before a directory's watch existed,
    // events lost to a queue overflow, a replaced root, a rate limit that tripped) and reports it
    // through the same callbacks. Nothing without an engine: call it after Init.
    void SetCompleteReport(bool bEnable);

private:
    CFileWatchPrivate* m_pPrivate;
    bool m_bWorking;
};

// Instantiated once, in the library, so that the library and the agent share one m_pInstance.
extern template class CSingleton<CFileWatch>;

#pragma GCC visibility pop
