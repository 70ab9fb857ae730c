// The agent's container services as the watch library uses them.
#pragma once

#include <list>
#include <set>
#include <string>
#include <vector>

#include "host/Singleton.h"

// Default visibility: one set of symbols for the library and an agent built with -fvisibility=hidden.
#pragma GCC visibility push(default)

/// Implemented by the watch engine; the agent's container manager calls it at each container
/// start and exit with the container's init pid.
class IContainerEvent {
public:
    /// A container started; false when the report is refused (the engine's container switch is
    /// off, or its pending list is full) and should be made again later.
    virtual bool ContainerEventCallBack(const unsigned int& nInitPid) = 0;
    /// A container exited; false as above.
    virtual bool ContainerExitEventCallBack(const unsigned int& nInitPid) = 0;

protected:
    ~IContainerEvent() = default;
};

/// One volume of a container: host source, in-container destination.
struct DockerMapVolume {
    std::string strSource;
    std::string strDestination;
};

/// What the agent knows of one container. The library reads only nInitPid.
struct DockerInfo {
    std::string strContainerId;
    std::string strName;
    std::string strImage;
    std::string strImageId;
    std::string strStatus;
    std::string strCreated;
    std::string strStarted;
    std::string strFinished;
    std::string strCommand;
    std::string strEntrypoint;
    std::string strWorkingDir;
    std::string strUser;
    std::string strHostname;
    std::string strDomainname;
    std::string strRootPath;
    std::string strUpperDir;
    std::string strLowerDir;
    std::string strMergedDir;
    std::string strNetworkMode;
    std::string strIpAddress;
    std::string strMacAddress;
    std::string strGateway;
    std::string strRuntime;
    std::string strDriver;
    std::string strLogPath;
    std::string strPidNamespace;
    std::string strMountNamespace;
    std::vector<std::string> vecEnv;
    std::vector<std::string> vecArgs;
    std::vector<std::string> vecPorts;
    std::vector<std::string> vecNetworks;
    std::vector<std::string> vecCapAdd;
    std::vector<std::string> vecCapDrop;
    std::set<std::string> setLabels;
    std::vector<DockerMapVolume> vecVolumes;
    unsigned int nInitPid;
    unsigned int nRestartCount;
    unsigned int nExitCode;
    unsigned int nCpuShares;
    unsigned long nMemoryLimit;
    unsigned long nCreatedTime;
    unsigned long nStartedTime;
    int nOomScoreAdj;
    bool bRunning;
    bool bPaused;
    bool bPrivileged;
    bool bReadOnlyRootfs;

    DockerInfo()
        : nInitPid(0),
          nRestartCount(0),
          nExitCode(0),
          nCpuShares(0),
          nMemoryLimit(0),
          nCreatedTime(0),
          nStartedTime(0),
          nOomScoreAdj(0),
          bRunning(false),
          bPaused(false),
          bPrivileged(false),
          bReadOnlyRootfs(false)
    {
    }
};

/// The agent's container manager, reached through CSingleton<DockerMng>; the agent creates it
/// before InitContainerRule and keeps it until the engine is gone.
class DockerMng : public CSingleton<DockerMng> {
public:
    DockerMng();
    ~DockerMng() override;

    /// The agent keeps the pointer and calls it from any thread; it is never withdrawn.
    virtual void RegContainerEventCallback(IContainerEvent* pEvent);
    /// False when no container runs.
    virtual bool GetContainerInitPidList(std::list<unsigned int>& listInitPid);
    /// Whether the container of that init pid is known to the manager.
    virtual bool IsPidInCache(unsigned int nInitPid, const std::string& strContainerId, const std::string& strName);
    /// Adds the container's mount directories as paths the caller can mark.
    virtual bool GetNormalMntDirs(std::set<std::string>& setDirs, unsigned int nInitPid, bool bNormalOnly);
};

/// The agent's container facts, reached through CSingleton<CDockerProcessor>.
class CDockerProcessor : public CSingleton<CDockerProcessor> {
public:
    CDockerProcessor();
    ~CDockerProcessor() override;

    /// Fills info for the container of that init pid; false when there is none.
    virtual bool GetDockerInfoByInitPid(unsigned int nInitPid, DockerInfo& info);
    /// Fills info for the container of that ID; false when there is none.
    virtual bool GetDockerInfoByContainerID(const std::string& strContainerId, DockerInfo& info);
    /// A path seen inside the container with that init pid, as the host sees it.
    static std::string SwitchToDockerAbosultePath(unsigned int nInitPid, const std::string& strPath);
};

#pragma GCC visibility pop
