// The agent's mount, CPU and process services as the watch library uses them.
#pragma once

#include <list>
#include <set>
#include <string>

#include "host/Singleton.h"

// Default visibility: one set of symbols for the library and an agent built with -fvisibility=hidden.
#pragma GCC visibility push(default)

/// The agent's mount services.
class CMiscUtil {
public:
    /// Names of the ordinary file systems (those worth marking).
    static bool GetNormalFs(std::list<std::string>& listFs);
    /// Adds the mount directories of the named file systems.
    static bool GetMountDir(const std::list<std::string>& listFs, std::set<std::string>& setDirs);
};

/// The agent's CPU monitor, reached through CSingleton<CMonitor>; asked by the fanotify engines.
class CMonitor : public CSingleton<CMonitor> {
public:
    CMonitor();
    ~CMonitor() override;
    /// True while the agent asks for relief from CPU use.
    virtual bool IsCpuNeedLimit(int nLevel);
};

/// What the agent knows of one process.
struct ProcessInfo {
    unsigned int nPid = 0;
    unsigned int nPPid = 0;
    std::string strName;
    std::string strExePath;
    std::string strContainerId;
};

/// The agent's process services, used to tell which container an event came from.
class CProcMng {
public:
    CProcMng();
    virtual ~CProcMng();

    /// The process's instance (m_pPriv), or null.
    static CProcMng* GetInstance();

    /// Accepts null.
    virtual void ReleaseProcessInfo(ProcessInfo* pInfo);
    /// pInfo must be null on entry; on true it holds a record for ReleaseProcessInfo.
    virtual bool GetProcessInfo(unsigned int nPid, ProcessInfo*& pInfo, int nFlags);

    static CProcMng* m_pPriv;
};

#pragma GCC visibility pop
