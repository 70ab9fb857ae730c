// The agent's mount, CPU and process services, read from /proc.
#include "host/System.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "agent/ProcUtil.h"
#include "base/MountInfo.h"

bool CMiscUtil::GetNormalFs(std::list<std::string>& listFs)
{
    std::ifstream in("/proc/filesystems");
    if (!in) return false;
    std::list<std::string> listFound = agent::ParseNormalFs(in);
    listFs.splice(listFs.end(), listFound);
    return !listFs.empty();
}

bool CMiscUtil::GetMountDir(const std::list<std::string>& listFs, std::set<std::string>& setDirs)
{
    std::ifstream in("/proc/self/mountinfo");
    if (!in) return false;
    const std::set<std::string> setFs(listFs.begin(), listFs.end());
    bool bFound = false;
    for (const MountInfoLine& entry : ParseMountInfo(in)) {
        if (setFs.count(entry.strFsType) == 0) continue;
        setDirs.insert(entry.strMountPoint);
        bFound = true;
    }
    return bFound;
}

// ---------------------------------------------------------------------------------------------

namespace {
CMonitor g_monitor;
}

CMonitor::CMonitor() {}
CMonitor::~CMonitor()
{
    // The fanotify threads outlive static destruction: they must find no monitor, not a dead one.
    if (CSingleton<CMonitor>::m_pInstance == this) CSingleton<CMonitor>::m_pInstance = nullptr;
}

bool CMonitor::IsCpuNeedLimit(int /*nLevel*/)
{
    // Relief is asked while the whole agent process (all its threads) used more than 80 % of one
    // core over the last sampling period of at least one second: on a small machine the agent
    // must leave room for the work it protects, and under a flood the dropped events shed their
    // own cost. The answer is recomputed at most once a second, so each call is cheap.
    static std::mutex s_mutex;
    static uint64_t s_nLastWallUs = 0;
    static uint64_t s_nLastCpuUs = 0;
    static bool s_bLimit = false;
    const uint64_t kPeriodUs = 1000000;
    const uint64_t kLimitPercent = 80;

    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t nWallUs = static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
    std::lock_guard<std::mutex> lock(s_mutex);
    if (nWallUs - s_nLastWallUs < kPeriodUs) return s_bLimit;
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    uint64_t nCpuUs = static_cast<uint64_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000 +
                      static_cast<uint64_t>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    if (s_nLastWallUs != 0) {
        s_bLimit = (nCpuUs - s_nLastCpuUs) * 100 > (nWallUs - s_nLastWallUs) * kLimitPercent;
    }
    s_nLastWallUs = nWallUs;
    s_nLastCpuUs = nCpuUs;
    return s_bLimit;
}

// ---------------------------------------------------------------------------------------------

CProcMng* CProcMng::m_pPriv = nullptr;

namespace {
CProcMng g_procMng;
}

CProcMng::CProcMng()
{
    if (m_pPriv == nullptr) m_pPriv = this;
}

CProcMng::~CProcMng()
{
    if (m_pPriv == this) m_pPriv = nullptr;
}

CProcMng* CProcMng::GetInstance()
{
    return m_pPriv;
}

void CProcMng::ReleaseProcessInfo(ProcessInfo* pInfo)
{
    delete pInfo;
}

bool CProcMng::GetProcessInfo(unsigned int nPid, ProcessInfo*& pInfo, int /*nFlags*/)
{
    std::string strDir = "/proc/" + std::to_string(nPid);
    std::ifstream status(strDir + "/status");
    if (!status) return false;
    std::unique_ptr<ProcessInfo> pNew(new ProcessInfo());
    pNew->nPid = nPid;
    std::string strLine;
    while (std::getline(status, strLine)) {
        if (strLine.compare(0, 5, "Name:") == 0) {
            size_t nStart = strLine.find_first_not_of(" \t", 5);
            if (nStart != std::string::npos) pNew->strName = strLine.substr(nStart);
        } else if (strLine.compare(0, 5, "PPid:") == 0) {
            pNew->nPPid = static_cast<unsigned int>(strtoul(strLine.c_str() + 5, nullptr, 10));
        }
    }
    // Every process of one container shares its pid namespace: that is its container ID here.
    pNew->strContainerId = agent::ContainerIdOf(nPid);
    pInfo = pNew.release();
    return true;
}
