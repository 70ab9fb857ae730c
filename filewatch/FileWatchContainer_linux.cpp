// The engine's container side: the container manager's start and exit reports, the marks of each
// running container's mounts on the container driver, and the queue of container file events
// that the worker resolves to their container and delivers.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <vector>

#include "fanotify/ContainerMount.h"
#include "fanotify/FanotifyContainer.h"
#include "fanotify/IProcFileDriver.h"
#include "filewatch/ContainerListing.h"
#include "filewatch/ContainerWatch.h"
#include "filewatch/EngineLog.h"
#include "filewatch/FileWatchPrivate.h"
#include "filewatch/Guarded.h"
#include "host/System.h"

namespace {

// After its exit a container keeps its marks this long, for the events the kernel still holds
// (their mounts name the container), and its record this long, for the events still queued.
const uint64_t kExitMarkGraceMs = 2000;
const uint64_t kExitRecordGraceMs = 60000;
// The listing of what a container wrote before its marks reads this many entries a turn, then
// pauses: thousands a second at most.
const size_t kListingEntriesPerTurn = 256;
const uint64_t kListingPauseMs = 10;
const size_t kMaxRecentEvents = 10000;
const size_t kRecentEventsPerPass = 1000;
const uint64_t kRecentEventHoldMs = 100;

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
    if (!m_pContainerWatch->Start()) {
        Log()->log(zul::ZUL_LOG_ERROR, kLogSource, __LINE__, "container reports cannot be applied: no thread", "");
    }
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

namespace {

// A runtime's start changes the container's mount table dozens of times, each change reported:
// a report already pending stands for the later ones. No cap: a pid is pending at most once.
void AddPending(std::list<uint32_t>& listPending, uint32_t nPid)
{
    for (uint32_t nPending : listPending) {
        if (nPending == nPid) return;
    }
    listPending.push_back(nPid);
}

// The mount a directory of a container leads to now, 0 when it cannot be told. Only a hint of
// change: the driver opens the mount point itself, inside the container's root.
uint64_t MountIdAt(const std::string& strDir)
{
    const unsigned int nMask = fanotify_mount::MountIdMask();
    struct statx stx;
    if (statx(AT_FDCWD, strDir.c_str(), 0, nMask, &stx) != 0 || (stx.stx_mask & nMask) == 0) return 0;
    return stx.stx_mnt_id;
}

}  // namespace

bool CFileWatchPrivate::ContainerEventCallBack(const unsigned int& nInitPid)
{
    if (!m_bContainerEnable) return false;
    {
        zul::CMutexLockUtil lock(&m_mutexContainer);
        AddPending(m_listContainerStart, nInitPid);
    }
    m_pContainerWatch->Wake();
    return true;
}

bool CFileWatchPrivate::ContainerExitEventCallBack(const unsigned int& nInitPid)
{
    if (!m_bContainerEnable) return false;
    {
        zul::CMutexLockUtil lock(&m_mutexContainer);
        AddPending(m_listContainerExit, nInitPid);
    }
    m_pContainerWatch->Wake();
    return true;
}

void CFileWatchPrivate::ParseProcFileEvent()
{
    ++g_nProcFilePassCount;
    ProcessContainerFileEvent();
}

void CFileWatchPrivate::ProcessContainerEvents()
{
    if (!m_bContainerEnable) return;
    // A call made while the thread applies reports returns once they are applied.
    filewatch::MutexLock apply(m_mutexContainerApply);
    std::list<uint32_t> listExit;
    std::list<uint32_t> listStart;
    {
        zul::CMutexLockUtil lock(&m_mutexContainer);
        listExit.swap(m_listContainerExit);
        listStart.swap(m_listContainerStart);
    }
    if (listExit.empty() && listStart.empty()) return;
    const uint64_t nNow = Now();
    for (uint32_t nPid : listExit) {
        zul::CMutexLockUtil lock(&m_mutexContainer);
        auto it = m_mapContainerKept.find(nPid);
        if (it == m_mapContainerKept.end() || it->second.bExited) continue;
        it->second.bExited = true;
        it->second.nExitTime = nNow;
    }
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

uint64_t CFileWatchPrivate::ExpireExitedContainers(uint64_t nNow)
{
    filewatch::MutexLock apply(m_mutexContainerApply);
    std::vector<uint32_t> vecClear;
    uint64_t nNextMs = UINT64_MAX;
    {
        zul::CMutexLockUtil lock(&m_mutexContainer);
        for (auto it = m_mapContainerKept.begin(); it != m_mapContainerKept.end();) {
            const stContainerRecord& record = it->second;
            if (!record.bExited) {
                ++it;
                continue;
            }
            const uint64_t nAge = nNow >= record.nExitTime ? nNow - record.nExitTime : 0;
            if (!record.bMarksCleared) {
                if (nAge >= kExitMarkGraceMs) {
                    vecClear.push_back(it->first);
                } else {
                    nNextMs = std::min(nNextMs, kExitMarkGraceMs - nAge);
                }
            }
            if (nAge >= kExitRecordGraceMs) {
                if (record.bMarksCleared) {
                    it = m_mapContainerKept.erase(it);
                    continue;
                }
            } else {
                nNextMs = std::min(nNextMs, kExitRecordGraceMs - nAge);
            }
            ++it;
        }
    }
    for (uint32_t nPid : vecClear) {
        ClearContainerFileNotify(nPid);
        m_pContainerListing->Forget(nPid);
        zul::CMutexLockUtil lock(&m_mutexContainer);
        auto it = m_mapContainerKept.find(nPid);
        if (it != m_mapContainerKept.end()) it->second.bMarksCleared = true;
    }
    // Records whose marks were just cleared and whose grace is over go at the next turn.
    if (!vecClear.empty()) nNextMs = 0;
    return nNextMs;
}

uint64_t CFileWatchPrivate::ContainerTurn()
{
    ProcessContainerEvents();
    uint64_t nWaitMs = ExpireExitedContainers(Now());
    if (m_pContainerListing->Step(kListingEntriesPerTurn)) nWaitMs = std::min(nWaitMs, kListingPauseMs);
    return nWaitMs;
}

void CFileWatchPrivate::SetContainerFileNotify(unsigned int nInitPid)
{
    Log()->log(zul::ZUL_LOG_INFO, kLogSource, __LINE__, "on set container notify:%u", nInitPid, "");
    DockerMng* pDocker = CSingleton<DockerMng>::GetInstance();
    CFanotifyContainer* pDriver = m_pFanotifyContainer;
    if (pDriver == nullptr || !pDriver->IsInited() || pDocker == nullptr) return;
    std::set<std::string> setDirs;
    // False: the pid is no container (any more); what it had stays until its exit.
    if (!pDocker->GetNormalMntDirs(setDirs, nInitPid, true)) return;
    stContainerRecord record;
    bool bKnown = false;
    {
        zul::CMutexLockUtil lock(&m_mutexContainer);
        auto it = m_mapContainerKept.find(nInitPid);
        // A pid reported again after its exit is a new container (a reused pid): a new record.
        if (it != m_mapContainerKept.end() && !it->second.bExited) {
            record = it->second;
            bKnown = true;
        } else if (it != m_mapContainerKept.end()) {
            record.mapMarkedIds = it->second.mapMarkedIds;
        }
    }
    if (!bKnown) {
        CDockerProcessor* pProcessor = CSingleton<CDockerProcessor>::GetInstance();
        record.bHasInfo = pProcessor != nullptr && pProcessor->GetDockerInfoByInitPid(nInitPid, record.info);
        if (!record.bHasInfo) record.info.nInitPid = nInitPid;
    }
    CFileWatchEventHandler* pSelf = static_cast<CFileWatchEventHandler*>(this);
    // Mounts gone from the table keep their rules until the exit: a container's last writes may
    // still wait in the kernel's queue while its namespace is taken down.
    for (auto it = record.mapFailedIds.begin(); it != record.mapFailedIds.end();) {
        it = setDirs.count(it->first) != 0 ? std::next(it) : record.mapFailedIds.erase(it);
    }
    for (const std::string& dir : setDirs) {
        const uint64_t nMountId = MountIdAt(dir);
        // Gone since the table was read (a runtime setting up the container moves its mounts
        // about): not worth a warning; a later report lists what stands now.
        if (nMountId == 0) continue;
        auto itMarked = record.mapMarkedIds.find(dir);
        if (itMarked != record.mapMarkedIds.end() && itMarked->second == nMountId) continue;
        auto itFailed = record.mapFailedIds.find(dir);
        if (itFailed != record.mapFailedIds.end() && itFailed->second == nMountId) continue;
        struct timespec tsMarked;
        clock_gettime(CLOCK_REALTIME, &tsMarked);
        const uint64_t nListingId = CContainerListing::MountIdAt(dir);
        if (pDriver->SetFileNotify(pSelf, dir, true, 0)) {
            record.mapMarkedIds[dir] = nMountId;
            record.mapFailedIds.erase(dir);
            m_pContainerListing->Add(nInitPid, dir, tsMarked, nListingId);
        } else {
            record.mapMarkedIds.erase(dir);
            record.mapFailedIds[dir] = nMountId;
        }
    }
    std::set<std::string> setMarked;
    for (const auto& entry : record.mapMarkedIds)
        setMarked.insert(entry.first);
    zul::CMutexLockUtil lock(&m_mutexContainer);
    m_mapContainerNotify[nInitPid].swap(setMarked);
    m_mapContainerKept[nInitPid] = std::move(record);
}

void CFileWatchPrivate::ClearContainerFileNotify(unsigned int nInitPid)
{
    CFanotifyContainer* pDriver = m_pFanotifyContainer;
    if (pDriver == nullptr || !pDriver->IsInited()) return;
    std::set<std::string> setDirs;
    {
        zul::CMutexLockUtil lock(&m_mutexContainer);
        auto it = m_mapContainerNotify.find(nInitPid);
        if (it == m_mapContainerNotify.end()) return;
        setDirs = it->second;
    }
    std::list<stProcFileNode> listRules;
    for (const std::string& dir : setDirs) {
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
    if (bEnable) {
        WakeWorker();
        m_pContainerWatch->Wake();
    }
}

void CFileWatchPrivate::UninitContainerWatcher()
{
    m_pContainerWatch->Stop();
    m_pContainerListing->Clear();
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
    m_mapContainerKept.clear();
}

bool CFileWatchPrivate::GetContainerNotifyDirs(uint32_t nInitPid, std::set<std::string>& setDirs)
{
    zul::CMutexLockUtil lock(&m_mutexContainer);
    auto it = m_mapContainerNotify.find(nInitPid);
    if (it == m_mapContainerNotify.end()) return false;
    setDirs = it->second;
    return true;
}

bool CFileWatchPrivate::IsContainerKept(uint32_t nInitPid)
{
    zul::CMutexLockUtil lock(&m_mutexContainer);
    return m_mapContainerKept.count(nInitPid) != 0;
}

uint64_t CFileWatchPrivate::GetContainerListedCount() const
{
    return m_pContainerListing->GetReportedCount();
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
    {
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
    AnnounceCycleWork();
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
        if (FindKeptContainer(info.nPid, docker)) return true;
        ++m_nUnresolvedNoContainer;
        return false;
    }
    if (pProcessor->GetDockerInfoByInitPid(info.nMountInitPid, docker)) return true;
    // The container has exited since: what was kept of it still names it.
    if (FindKeptContainer(info.nMountInitPid, docker)) return true;
    ++m_nUnresolvedContainerExited;
    return false;
}

bool CFileWatchPrivate::FindKeptContainer(uint32_t nInitPid, DockerInfo& docker)
{
    zul::CMutexLockUtil lock(&m_mutexContainer);
    auto it = m_mapContainerKept.find(nInitPid);
    if (it == m_mapContainerKept.end()) return false;
    docker = it->second.info;
    return true;
}

bool CFileWatchPrivate::QueueListedFile(uint32_t nInitPid, const std::string& path)
{
    {
        zul::CMutexLockUtil lock(&m_mutexRecentEvent);
        // Room is left for the events of the marks.
        if (m_listRecentEvent.size() >= kMaxRecentEvents - kRecentEventsPerPass) return false;
        _stRecentEventInfo info;
        info.nTime = Now();
        info.strPath = path;
        info.nPid = nInitPid;
        info.nType = kProcFileModifyBit;
        info.nMountInitPid = nInitPid;
        m_listRecentEvent.push_back(info);
    }
    AnnounceCycleWork();
    return true;
}

void CFileWatchPrivate::GetUnresolvedContainerEvents(uint64_t& nNoContainer, uint64_t& nContainerExited)
{
    nNoContainer = m_nUnresolvedNoContainer;
    nContainerExited = m_nUnresolvedContainerExited;
}
