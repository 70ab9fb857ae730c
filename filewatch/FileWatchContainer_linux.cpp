// The engine's container side: the container manager's start and exit reports, the marks of each
// running container's mounts on the container driver, and the queue of container file events
// that the worker resolves to their container and delivers.
#include <cstdint>
#include <exception>

#include "fanotify/FanotifyContainer.h"
#include "fanotify/IProcFileDriver.h"
#include "filewatch/FileWatchPrivate.h"
#include "filewatch/Guarded.h"
#include "host/System.h"

namespace {

// The engine's log source, shared with the rest of its Linux half.
const char* const kLogSource = "FileWatchPrivate_linux.cpp";

const uint64_t kContainerBatchPasses = 60;
const size_t kMaxPendingContainerReports = 128;  // a list holding more refuses the next report
const size_t kMaxRecentEvents = 10000;
const size_t kRecentEventsPerPass = 1000;
const uint64_t kRecentEventHoldMs = 100;

zul::CLogMessage* Log()
{
    return zul::CLogMessage::GetInstance();
}

uint64_t Now()
{
    return CSingleton<zul::CGetTickClock>::GetInstance()->GetClock();
}

std::atomic<uint64_t> g_nProcFilePassCount(0);

}  // namespace

void CFileWatchPrivate::InitContainerRule()
{
    RegContainerEvents();
    ClearContainerFileNotify();
    CFanotifyContainer* pContainer = CSingleton<CFanotifyContainer>::GetInstance();
    if (pContainer == nullptr) pContainer = CSingleton<CFanotifyContainer>::NewInstance();
    m_pFanotifyContainer = pContainer;
    WakeWorker();  // its queue is served by the worker's cycles, paused or not
    if (pContainer != nullptr && !pContainer->IsInited()) pContainer->Init();
    if (!UpdateContainerInitPids()) {
        Log()->log(zul::ZUL_LOG_ERROR, kLogSource, __LINE__, "failed update current container pid list", "");
    }
}

void CFileWatchPrivate::RegContainerEvents()
{
    DockerMng* pDocker = CSingleton<DockerMng>::GetInstance();
    if (m_bContainerEventReg || pDocker == nullptr) return;
    Log()->log(zul::ZUL_LOG_INFO, kLogSource, __LINE__, "CFileWatchPrivate RegContainerEvents success", "");
    pDocker->RegContainerEventCallback(static_cast<IContainerEvent*>(this));
    m_bContainerEventReg = true;
}

bool CFileWatchPrivate::UpdateContainerInitPids()
{
    DockerMng* pDocker = CSingleton<DockerMng>::GetInstance();
    if (pDocker == nullptr) {
        Log()->log(zul::ZUL_LOG_ERROR, kLogSource, __LINE__, "DockerMng GetInstance get NULL", "");
        return false;
    }
    std::list<unsigned int> listPids;
    if (!pDocker->GetContainerInitPidList(listPids)) {
        Log()->WriteLogMessage("DockerMng Get none Container InitPidList ", zul::ZUL_LOG_WARN);
        return false;
    }
    for (unsigned int nPid : listPids)
        ContainerEventCallBack(nPid);
    return true;
}

bool CFileWatchPrivate::ContainerEventCallBack(const unsigned int& nInitPid)
{
    if (!m_bContainerEnable) return false;
    zul::CMutexLockUtil lock(&m_mutexContainer);
    if (m_listContainerStart.size() > kMaxPendingContainerReports) return false;
    m_listContainerStart.push_back(nInitPid);
    return true;
}

bool CFileWatchPrivate::ContainerExitEventCallBack(const unsigned int& nInitPid)
{
    if (!m_bContainerEnable) return false;
    zul::CMutexLockUtil lock(&m_mutexContainer);
    if (m_listContainerExit.size() > kMaxPendingContainerReports) return false;
    m_listContainerExit.push_back(nInitPid);
    return true;
}

void CFileWatchPrivate::ParseProcFileEvent()
{
    uint64_t nPass = ++g_nProcFilePassCount;
    if (nPass % kContainerBatchPasses == 0) ProcessContainerEvents();
    ProcessContainerFileEvent();
}

void CFileWatchPrivate::ProcessContainerEvents()
{
    if (!m_bContainerEnable) return;
    std::list<uint32_t> listExit;
    std::list<uint32_t> listStart;
    {
        zul::CMutexLockUtil lock(&m_mutexContainer);
        listExit.swap(m_listContainerExit);
        listStart.swap(m_listContainerStart);
    }
    if (listExit.empty() && listStart.empty()) return;
    for (uint32_t nPid : listExit)
        ClearContainerFileNotify(nPid);
    DockerMng* pDocker = CSingleton<DockerMng>::GetInstance();
    for (uint32_t nPid : listStart) {
        bool bAlsoExited = false;
        for (uint32_t nExit : listExit) {
            if (nExit == nPid) {
                bAlsoExited = true;
                break;
            }
        }
        if (bAlsoExited && pDocker != nullptr && !pDocker->IsPidInCache(nPid, "", "")) continue;
        SetContainerFileNotify(nPid);
    }
}

void CFileWatchPrivate::SetContainerFileNotify(unsigned int nInitPid)
{
    Log()->log(zul::ZUL_LOG_INFO, kLogSource, __LINE__, "on set container notify:%u", nInitPid, "");
    DockerMng* pDocker = CSingleton<DockerMng>::GetInstance();
    CFanotifyContainer* pDriver = m_pFanotifyContainer;
    if (pDriver == nullptr || !pDriver->IsInited() || pDocker == nullptr) return;
    std::set<std::string> setDirs;
    pDocker->GetNormalMntDirs(setDirs, nInitPid, true);
    for (const std::string& dir : setDirs) {
        pDriver->SetFileNotify(static_cast<CFileWatchEventHandler*>(this), dir, true, 0);
    }
    zul::CMutexLockUtil lock(&m_mutexContainer);
    m_mapContainerNotify.insert(std::make_pair(nInitPid, setDirs));
}

void CFileWatchPrivate::ClearContainerFileNotify(unsigned int nInitPid)
{
    CFanotifyContainer* pDriver = m_pFanotifyContainer;
    if (pDriver == nullptr || !pDriver->IsInited()) return;
    auto it = m_mapContainerNotify.find(nInitPid);
    if (it == m_mapContainerNotify.end()) return;
    std::list<stProcFileNode> listRules;
    for (const std::string& dir : it->second) {
        stProcFileNode rule;
        rule.strPath = dir;
        rule.bMount = true;
        rule.nEventMask = 0;
        rule.nContainerInitPid = 0;
        listRules.push_back(rule);
    }
    pDriver->ClearFileNotify(static_cast<CFileWatchEventHandler*>(this), listRules);
    zul::CMutexLockUtil lock(&m_mutexContainer);
    m_mapContainerNotify.erase(nInitPid);
}

void CFileWatchPrivate::ClearContainerFileNotify()
{
    CFanotifyContainer* pDriver = m_pFanotifyContainer;
    if (pDriver == nullptr || !pDriver->IsInited()) return;
    pDriver->RemoveFileNotify(static_cast<CFileWatchEventHandler*>(this));
    pDriver->ClearFileNotifyRules(false);
    pDriver->ReloadNofity();
    Log()->log(zul::ZUL_LOG_INFO, kLogSource, __LINE__, "CFileWatchPrivate clear container file notify", "");
}

void CFileWatchPrivate::SetContainerEnableMonitorAll(bool /*bEnable*/)
{
    Log()->log(zul::ZUL_LOG_ERROR, kLogSource, __LINE__, "disable container monitor all", "");
}

void CFileWatchPrivate::SetContainerEnable(bool bEnable)
{
    m_bContainerEnable = bEnable;
    if (bEnable) WakeWorker();
}

void CFileWatchPrivate::UninitContainerWatcher()
{
    CFanotifyContainer* pDriver = m_pFanotifyContainer.exchange(nullptr);
    if (pDriver == nullptr) return;
    // The driver outlives the engine; a rule left with this engine as its handler would have the
    // driver's thread call freed memory at the next container write. Removing the rules waits
    // for a dispatch in progress; the group reset drops the mount marks, which the flush keeps.
    pDriver->SetEnableProcFile(false);
    pDriver->RemoveFileNotify(static_cast<CFileWatchEventHandler*>(this));
    pDriver->ReloadNofity();
    zul::CMutexLockUtil lock(&m_mutexContainer);
    m_mapContainerNotify.clear();
}

bool CFileWatchPrivate::GetContainerNotifyDirs(uint32_t nInitPid, std::set<std::string>& setDirs)
{
    zul::CMutexLockUtil lock(&m_mutexContainer);
    auto it = m_mapContainerNotify.find(nInitPid);
    if (it == m_mapContainerNotify.end()) return false;
    setDirs = it->second;
    return true;
}

uint64_t CFileWatchPrivate::GetProcFilePassCount()
{
    return g_nProcFilePassCount;
}

// ---------------------------------------------------------------------------------------------
// Container file event queue

void CFileWatchPrivate::AddFileEvent(unsigned int nPid, unsigned long nValue, unsigned int nType,
                                     const std::string& path)
{
    // Only the container engine gives a value: the init pid that owns the event's mount.
    const uint32_t nMountInitPid = nValue <= UINT32_MAX ? static_cast<uint32_t>(nValue) : 0;
    QueueFileEvent(static_cast<uint32_t>(nPid), static_cast<uint32_t>(nType), path, nMountInitPid);
}

void CFileWatchPrivate::AddFileEvent(uint32_t nPid, uint32_t nType, const std::string& path)
{
    QueueFileEvent(nPid, nType, path, 0);
}

void CFileWatchPrivate::QueueFileEvent(uint32_t nPid, uint32_t nType, const std::string& path, uint32_t nMountInitPid)
{
    if ((nType & kContainerEventBit) == 0) {
        OnFileEvent(nPid, nType, path);
        return;
    }
    zul::CMutexLockUtil lock(&m_mutexRecentEvent);
    if (m_listRecentEvent.size() >= kMaxRecentEvents) return;
    _stRecentEventInfo info;
    info.nTime = Now();
    info.strPath = path;
    info.nPid = nPid;
    info.nType = nType & ~kContainerEventBit;
    info.nMountInitPid = nMountInitPid;
    m_listRecentEvent.push_back(info);
}

size_t CFileWatchPrivate::GetContainerEventQueueSize()
{
    zul::CMutexLockUtil lock(&m_mutexRecentEvent);
    return m_listRecentEvent.size();
}

void CFileWatchPrivate::ProcessContainerFileEvent()
{
    uint64_t nNow = Now();
    zul::CMutexLockUtil lock(&m_mutexRecentEvent);
    CDockerProcessor* pProcessor = CSingleton<CDockerProcessor>::GetInstance();
    if (pProcessor == nullptr || m_listRecentEvent.empty()) return;
    size_t nHandled = 0;
    while (!m_listRecentEvent.empty() && nHandled < kRecentEventsPerPass) {
        if (m_listRecentEvent.front().nTime + kRecentEventHoldMs >= nNow) break;
        ++nHandled;
        // Off the queue before anything can fail: a record whose lookup throws is not retried in
        // every later pass.
        _stRecentEventInfo info = std::move(m_listRecentEvent.front());
        m_listRecentEvent.pop_front();
        RunGuarded(kLogSource, __LINE__, "container file event", [&] {
            DockerInfo docker;
            if (!FindEventContainer(info, pProcessor, docker)) return;
            std::string strPath = CDockerProcessor::SwitchToDockerAbosultePath(docker.nInitPid, info.strPath);
            // Empty: the path lies outside the container's root (a chroot-style root on a bigger
            // mount), written by a process of its namespace that is not in the container.
            if (!strPath.empty()) OnFileEvent(info.nPid, info.nType, strPath);
        });
    }
}

bool CFileWatchPrivate::FindEventContainer(const _stRecentEventInfo& info, CDockerProcessor* pProcessor,
                                           DockerInfo& docker)
{
    if (pProcessor->GetDockerInfoByInitPid(info.nPid, docker)) return true;
    CProcMng* pProcMng = CProcMng::GetInstance();
    if (pProcMng != nullptr) {
        // Every record goes back, also when the lookup by its ID throws.
        struct Record {
            CProcMng* pMng;
            ProcessInfo* pInfo;
            ~Record() { pMng->ReleaseProcessInfo(pInfo); }
        } record{pProcMng, nullptr};
        if (pProcMng->GetProcessInfo(info.nPid, record.pInfo, 0) && record.pInfo != nullptr &&
            !record.pInfo->strContainerId.empty() &&
            pProcessor->GetDockerInfoByContainerID(record.pInfo->strContainerId, docker)) {
            return true;
        }
    }
    // The writer is gone (or was never in the container, as a process entering it from outside
    // may be): the mount it wrote to still says whose the write was.
    if (info.nMountInitPid == 0) {
        ++m_nUnresolvedNoContainer;
        return false;
    }
    if (pProcessor->GetDockerInfoByInitPid(info.nMountInitPid, docker)) return true;
    ++m_nUnresolvedContainerExited;
    return false;
}

void CFileWatchPrivate::GetUnresolvedContainerEvents(uint64_t& nNoContainer, uint64_t& nContainerExited)
{
    nNoContainer = m_nUnresolvedNoContainer;
    nContainerExited = m_nUnresolvedContainerExited;
}
