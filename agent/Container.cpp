// The agent's container services, runtime-agnostic: everything comes from /proc.
#include "host/Container.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "agent/ContainerServices.h"
#include "agent/ProcConnector.h"
#include "agent/ProcUtil.h"
#include "base/MountInfo.h"
#include "base/PathChecks.h"
#include "base/UniqueFd.h"
#include "host/System.h"

namespace {

std::string ProcRoot(unsigned int nInitPid)
{
    return "/proc/" + std::to_string(nInitPid) + "/root";
}

// A mount directory is used only where the path still leads to the mount the table names: a
// process inside the container can swap a directory above a mount point for a symbolic link,
// and a path through /proc/PID/root follows absolute links from the agent's own root.
bool LeadsToMount(const std::string& strPath, uint64_t nMountId)
{
#ifdef STATX_MNT_ID
    struct statx stx;
    if (statx(AT_FDCWD, strPath.c_str(), 0, STATX_MNT_ID, &stx) != 0) return false;
    if ((stx.stx_mask & STATX_MNT_ID) == 0) return true;  // kernel too old to tell: trust the table
    return stx.stx_mnt_id == nMountId;
#else
    struct stat st;
    (void)nMountId;
    return stat(strPath.c_str(), &st) == 0;
#endif
}

// The receiver of container reports. Reports are made with the mutex held, so withdrawing the
// receiver waits for a report in progress.
struct ContainerEventReceiver {
    std::mutex mutex;
    IContainerEvent* pReceiver = nullptr;
};

// The directory a process sees as "/"; {0, 0} when it cannot be told.
std::pair<dev_t, ino_t> RootIdentity(unsigned int nPid)
{
    struct stat st;
    if (stat(ProcRoot(nPid).c_str(), &st) != 0) return {0, 0};
    return {st.st_dev, st.st_ino};
}

ContainerEventReceiver& Receiver()
{
    static ContainerEventReceiver s_receiver;
    return s_receiver;
}

class ContainerPoller {
public:
    ~ContainerPoller() { Stop(); }

    bool Start(unsigned int nIntervalMs)
    {
        std::lock_guard<std::mutex> control(m_mutexControl);
        if (m_thread.joinable()) return true;
        m_wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!m_wake) return false;
        m_bStop = false;
        m_nIntervalMs = nIntervalMs > 0 ? nIntervalMs : 1;
        try {
            m_thread = std::thread(&ContainerPoller::Run, this);
        } catch (const std::exception&) {
            m_wake.reset();
            return false;
        }
        return true;
    }

    void Stop()
    {
        std::lock_guard<std::mutex> control(m_mutexControl);
        if (!m_thread.joinable()) return;
        m_bStop = true;
        uint64_t nOne = 1;
        ssize_t nWritten = write(m_wake.get(), &nOne, sizeof(nOne));
        (void)nWritten;  // a full counter wakes the thread all the same
        m_thread.join();
        m_wake.reset();
        m_setReported.clear();
        m_mapMountInfo.clear();
        m_mapRoot.clear();
        m_setRemounted.clear();
    }

    bool IsRunning()
    {
        std::lock_guard<std::mutex> control(m_mutexControl);
        return m_thread.joinable();
    }

    bool IsEventDriven() const { return m_bEventDriven; }

private:
    typedef std::chrono::steady_clock Clock;

    void Run()
    {
        pthread_setname_np(pthread_self(), "container_poll");
        // New processes are announced by the kernel where it can: a container is seen when its
        // init is created. The poll stays, for what the announcements miss.
        agent::CProcConnector connector;
        m_bEventDriven = connector.Open();
        Clock::time_point nextPoll = Clock::now();
        while (!m_bStop) {
            bool bPollNow = false;
            if (Clock::now() >= nextPoll) {
                bPollNow = true;
                nextPoll = Clock::now() + std::chrono::milliseconds(m_nIntervalMs);
            }
            if (bPollNow) Guarded([this] { PollOnce(); });
            bPollNow = false;

            std::vector<struct pollfd> vecFds;
            vecFds.push_back(pollfd{m_wake.get(), POLLIN, 0});
            vecFds.push_back(pollfd{connector.Fd(), POLLIN, 0});
            std::vector<unsigned int> vecPids;
            for (const auto& entry : m_mapMountInfo) {
                vecFds.push_back(pollfd{entry.second.get(), POLLPRI, 0});
                vecPids.push_back(entry.first);
            }
            const auto nWait = std::chrono::duration_cast<std::chrono::milliseconds>(nextPoll - Clock::now()).count();
            const int nReady = poll(vecFds.data(), vecFds.size(), nWait > 0 ? static_cast<int>(nWait) + 1 : 0);
            if (nReady <= 0) continue;
            if (vecFds[0].revents != 0) {
                uint64_t nCount = 0;
                ssize_t nRead = read(m_wake.get(), &nCount, sizeof(nCount));
                (void)nRead;
            }
            if (vecFds[1].revents != 0) {
                const bool bComplete = connector.Drain([&](unsigned int nPid, bool bExit) {
                    if (bExit ? m_setReported.count(nPid) != 0 : agent::IsContainerInit(nPid)) bPollNow = true;
                });
                if (!bComplete) bPollNow = true;  // announcements were lost
            }
            // A mount table that changed raises POLLPRI (and POLLERR) once per change.
            for (size_t i = 2; i < vecFds.size(); ++i) {
                if (vecFds[i].revents != 0) m_setRemounted.insert(vecPids[i - 2]);
            }
            if (bPollNow) Guarded([this] { PollOnce(); });
            if (!m_setRemounted.empty()) Guarded([this] { ReportRemounted(); });
        }
    }

    // A failed step (memory) is retried at the next turn.
    template <typename Fn>
    void Guarded(Fn fn)
    {
        try {
            fn();
        } catch (const std::exception&) {
        }
    }

    void PollOnce()
    {
        DockerMng* pDocker = CSingleton<DockerMng>::GetInstance();
        if (pDocker == nullptr) return;
        std::list<unsigned int> listNow;
        pDocker->GetContainerInitPidList(listNow);
        std::set<unsigned int> setNow(listNow.begin(), listNow.end());

        ContainerEventReceiver& receiver = Receiver();
        std::lock_guard<std::mutex> lock(receiver.mutex);
        IContainerEvent* pReceiver = receiver.pReceiver;
        if (pReceiver == nullptr) {
            m_setReported.clear();  // a later receiver hears of every running container
            m_mapMountInfo.clear();
            m_mapRoot.clear();
            m_setRemounted.clear();
            return;
        }
        for (auto it = m_setReported.begin(); it != m_setReported.end();) {
            const unsigned int nPid = *it;
            if (setNow.count(nPid) == 0 && pReceiver->ContainerExitEventCallBack(nPid)) {
                m_mapMountInfo.erase(nPid);
                m_mapRoot.erase(nPid);
                m_setRemounted.erase(nPid);
                it = m_setReported.erase(it);
            } else {
                // A chroot leaves the mount table as it was, yet every mount point the container
                // knows is now named from its new root: it is reported again.
                const std::pair<dev_t, ino_t> root = RootIdentity(nPid);
                auto itRoot = m_mapRoot.find(nPid);
                if (itRoot != m_mapRoot.end() && root.second != 0 && itRoot->second != root) {
                    itRoot->second = root;
                    m_setRemounted.insert(nPid);
                }
                ++it;
            }
        }
        // A container is reported as soon as it is seen, mounts its runtime is still setting up
        // included: each later change of its mount table reports it again.
        for (unsigned int nPid : setNow) {
            if (m_setReported.count(nPid) != 0) continue;
            UniqueFd mountInfo;
            std::pair<dev_t, ino_t> root{0, 0};
            if (agent::IsContainerInit(nPid)) {
                mountInfo.reset(open(("/proc/" + std::to_string(nPid) + "/mountinfo").c_str(), O_RDONLY | O_CLOEXEC));
                root = RootIdentity(nPid);
            }
            if (!pReceiver->ContainerEventCallBack(nPid)) continue;
            m_setReported.insert(nPid);
            if (mountInfo) m_mapMountInfo[nPid] = std::move(mountInfo);
            if (root.second != 0) m_mapRoot[nPid] = root;
        }
        ReportRemountedLocked(pReceiver);
    }

    void ReportRemounted()
    {
        ContainerEventReceiver& receiver = Receiver();
        std::lock_guard<std::mutex> lock(receiver.mutex);
        if (receiver.pReceiver != nullptr) ReportRemountedLocked(receiver.pReceiver);
    }

    // A container whose mounts changed is reported started again, so that its new mounts are
    // marked; a refused report is offered again at the next turn.
    void ReportRemountedLocked(IContainerEvent* pReceiver)
    {
        for (auto it = m_setRemounted.begin(); it != m_setRemounted.end();) {
            if (m_setReported.count(*it) == 0 || pReceiver->ContainerEventCallBack(*it)) {
                it = m_setRemounted.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::mutex m_mutexControl;  // serialises Start and Stop
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bEventDriven{false};
    unsigned int m_nIntervalMs = 1000;  // written by Start before the thread exists
    UniqueFd m_wake;                    // eventfd: Stop wakes the thread through it
    std::thread m_thread;
    // Poller thread only (and Stop, after the join).
    std::set<unsigned int> m_setReported;
    std::map<unsigned int, UniqueFd> m_mapMountInfo;            // /proc/PID/mountinfo of reported containers
    std::map<unsigned int, std::pair<dev_t, ino_t>> m_mapRoot;  // their roots when last reported
    std::set<unsigned int> m_setRemounted;                      // reported containers whose mounts changed
};

ContainerPoller& Poller()
{
    Receiver();  // built first, so it outlives the poller at exit
    static ContainerPoller s_poller;
    return s_poller;
}

void FillDockerInfo(unsigned int nInitPid, DockerInfo& info)
{
    info = DockerInfo();
    info.nInitPid = nInitPid;
    info.strContainerId = agent::ContainerIdOf(nInitPid);
    info.strPidNamespace = "pid:[" + std::to_string(agent::NamespaceInode(nInitPid, "pid")) + "]";
    info.strMountNamespace = "mnt:[" + std::to_string(agent::NamespaceInode(nInitPid, "mnt")) + "]";
    info.strRootPath = ProcRoot(nInitPid);
    std::ifstream comm("/proc/" + std::to_string(nInitPid) + "/comm");
    std::getline(comm, info.strName);
    info.bRunning = true;
}

// What is known of the running containers, by init pid and by container ID. Every queued file
// event of a container asks for one of them, up to a thousand times a pass: an answer read from
// /proc is trusted for 250 ms, so a container that just exited may still be found for that long.
// An unknown ID makes /proc be read again, but not for the same ID within 250 ms.
class ContainerCache {
public:
    bool FindByInitPid(unsigned int nInitPid, DockerInfo& info)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return Validate(nInitPid, Clock::now(), info);
    }

    bool FindById(const std::string& strContainerId, DockerInfo& info)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto now = Clock::now();
        auto it = m_mapIdToPid.find(strContainerId);
        if (it != m_mapIdToPid.end()) {
            if (Validate(it->second, now, info) && info.strContainerId == strContainerId) return true;
            m_mapIdToPid.erase(strContainerId);
        }
        auto itMiss = m_mapMissed.find(strContainerId);
        if (itMiss != m_mapMissed.end() && now - itMiss->second < kTrust) return false;
        for (unsigned int nPid : agent::ListContainerInitPids()) {
            Entry& entry = m_mapEntry[nPid];
            FillDockerInfo(nPid, entry.info);
            entry.validated = now;
            m_mapIdToPid[entry.info.strContainerId] = nPid;
        }
        it = m_mapIdToPid.find(strContainerId);
        if (it == m_mapIdToPid.end() || !Validate(it->second, now, info)) {
            if (m_mapMissed.size() >= 1024) m_mapMissed.clear();
            m_mapMissed[strContainerId] = now;
            return false;
        }
        m_mapMissed.erase(strContainerId);
        return true;
    }

private:
    typedef std::chrono::steady_clock Clock;
    static constexpr std::chrono::milliseconds kTrust{250};
    struct Entry {
        DockerInfo info;
        Clock::time_point validated;
    };

    // The entry of a container init, read again from /proc when it is older than kTrust.
    bool Validate(unsigned int nInitPid, Clock::time_point now, DockerInfo& info)
    {
        auto it = m_mapEntry.find(nInitPid);
        if (it != m_mapEntry.end() && now - it->second.validated < kTrust) {
            info = it->second.info;
            return true;
        }
        if (!agent::IsContainerInit(nInitPid)) {
            if (it != m_mapEntry.end()) m_mapEntry.erase(it);
            return false;
        }
        if (m_mapEntry.size() >= 4096) m_mapEntry.clear();
        Entry& entry = m_mapEntry[nInitPid];
        FillDockerInfo(nInitPid, entry.info);
        entry.validated = now;
        m_mapIdToPid[entry.info.strContainerId] = nInitPid;
        info = entry.info;
        return true;
    }

    std::mutex m_mutex;
    std::map<unsigned int, Entry> m_mapEntry;
    std::map<std::string, unsigned int> m_mapIdToPid;
    std::map<std::string, Clock::time_point> m_mapMissed;
};

ContainerCache& Cache()
{
    static ContainerCache s_cache;
    return s_cache;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

DockerMng::DockerMng() {}
DockerMng::~DockerMng()
{
    if (CSingleton<DockerMng>::m_pInstance == this) CSingleton<DockerMng>::m_pInstance = nullptr;
}

void DockerMng::RegContainerEventCallback(IContainerEvent* pEvent)
{
    ContainerEventReceiver& receiver = Receiver();
    std::lock_guard<std::mutex> lock(receiver.mutex);
    receiver.pReceiver = pEvent;
}

bool DockerMng::GetContainerInitPidList(std::list<unsigned int>& listInitPid)
{
    std::list<unsigned int> listFound = agent::ListContainerInitPids();
    if (listFound.empty()) return false;
    listInitPid.splice(listInitPid.end(), listFound);
    return true;
}

bool DockerMng::IsPidInCache(unsigned int nInitPid, const std::string& /*strContainerId*/,
                             const std::string& /*strName*/)
{
    return agent::IsContainerInit(nInitPid);
}

bool DockerMng::GetNormalMntDirs(std::set<std::string>& setDirs, unsigned int nInitPid, bool bNormalOnly)
{
    // A pid that is no longer a container init may belong to a host process by now: its mounts
    // are the host's.
    if (!agent::IsContainerInit(nInitPid)) return false;
    std::ifstream in("/proc/" + std::to_string(nInitPid) + "/mountinfo");
    if (!in) return false;
    std::set<std::string> setFs;
    if (bNormalOnly) {
        std::list<std::string> listFs;
        CMiscUtil::GetNormalFs(listFs);
        setFs.insert(listFs.begin(), listFs.end());
    }
    const std::string strRoot = ProcRoot(nInitPid);
    for (const MountInfoLine& entry : ParseMountInfo(in)) {
        if (bNormalOnly && setFs.count(entry.strFsType) == 0) continue;
        // What a runtime mounts over the container's /proc and /sys masks pseudo files
        // (/proc/keys, /sys/firmware): nothing there is the container's to write.
        if (IsPathWithin(entry.strMountPoint, "/proc") || IsPathWithin(entry.strMountPoint, "/sys")) continue;
        std::string strDir = strRoot + entry.strMountPoint;
        if (!LeadsToMount(strDir, entry.nMountId)) continue;
        setDirs.insert(strDir);
    }
    // A root that is a directory of a bigger mount (chroot) is no mount point of the container's
    // table, which lists only what lies inside the root; the mount holding it is watched too.
    setDirs.insert(strRoot + "/");
    return true;
}

CDockerProcessor::CDockerProcessor() {}
CDockerProcessor::~CDockerProcessor()
{
    if (CSingleton<CDockerProcessor>::m_pInstance == this) CSingleton<CDockerProcessor>::m_pInstance = nullptr;
}

bool CDockerProcessor::GetDockerInfoByInitPid(unsigned int nInitPid, DockerInfo& info)
{
    return Cache().FindByInitPid(nInitPid, info);
}

bool CDockerProcessor::GetDockerInfoByContainerID(const std::string& strContainerId, DockerInfo& info)
{
    return !strContainerId.empty() && Cache().FindById(strContainerId, info);
}

std::string CDockerProcessor::SwitchToDockerAbosultePath(unsigned int nInitPid, const std::string& strPath)
{
    std::string strOut = ProcRoot(nInitPid);
    // Event paths are read relative to the container's mount namespace; where the container's
    // root is a directory of it (chroot), that directory's own prefix is not part of the path
    // the container knows.
    std::string strInside = strPath;
    const std::string strRootDir = agent::ReadLink(strOut);
    if (!strRootDir.empty() && strRootDir != "/") {
        if (strPath.compare(0, strRootDir.size(), strRootDir) != 0 ||
            (strPath.size() > strRootDir.size() && strPath[strRootDir.size()] != '/')) {
            return std::string();  // outside the container's root
        }
        strInside = strPath.substr(strRootDir.size());
    }
    if (strInside.empty() || strInside[0] != '/') strOut.push_back('/');
    strOut.append(strInside);
    return strOut;
}

// ---------------------------------------------------------------------------------------------

namespace agent {

bool StartContainerPolling(unsigned int nIntervalMs)
{
    return Poller().Start(nIntervalMs);
}

void StopContainerPolling()
{
    Poller().Stop();
}

bool IsContainerPolling()
{
    return Poller().IsRunning();
}

bool IsContainerPollingEventDriven()
{
    return Poller().IsEventDriven();
}

void WithdrawContainerEvents()
{
    ContainerEventReceiver& receiver = Receiver();
    std::lock_guard<std::mutex> lock(receiver.mutex);
    receiver.pReceiver = nullptr;
}

CContainerServices::CContainerServices(unsigned int nPollIntervalMs)
    : m_pOwnDocker(nullptr), m_pOwnProcessor(nullptr), m_bRunning(false)
{
    if (CSingleton<DockerMng>::GetInstance() == nullptr) m_pOwnDocker = CSingleton<DockerMng>::NewInstance();
    if (CSingleton<CDockerProcessor>::GetInstance() == nullptr) {
        m_pOwnProcessor = CSingleton<CDockerProcessor>::NewInstance();
    }
    m_bRunning = StartContainerPolling(nPollIntervalMs);
}

CContainerServices::~CContainerServices()
{
    Stop();
    delete m_pOwnProcessor;
    delete m_pOwnDocker;
}

bool CContainerServices::IsRunning() const
{
    return m_bRunning;
}

void CContainerServices::Stop()
{
    StopContainerPolling();
    WithdrawContainerEvents();
    m_bRunning = false;
}

}  // namespace agent
