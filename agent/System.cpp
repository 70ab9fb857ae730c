// The agent's mount, CPU and process services, read from /proc.
#include "host/System.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

namespace {

// Mount info escapes blanks and backslashes in paths as octal (\040).
std::string UnescapeMountField(const std::string& strField)
{
    std::string strOut;
    for (size_t i = 0; i < strField.size(); ++i) {
        if (strField[i] == '\\' && i + 3 < strField.size()) {
            const std::string strOct = strField.substr(i + 1, 3);
            if (strOct.size() == 3 && strOct.find_first_not_of("01234567") == std::string::npos) {
                strOut.push_back(static_cast<char>(std::stoi(strOct, nullptr, 8)));
                i += 3;
                continue;
            }
        }
        strOut.push_back(strField[i]);
    }
    return strOut;
}

std::string NamespaceId(unsigned int nPid, const char* pszNs)
{
    std::string strLink = "/proc/" + std::to_string(nPid) + "/ns/" + pszNs;
    struct stat st;
    if (stat(strLink.c_str(), &st) != 0) return std::string();
    return std::to_string(static_cast<unsigned long long>(st.st_ino));
}

}  // namespace

bool CMiscUtil::GetNormalFs(std::list<std::string>& listFs)
{
    // Block-backed file systems (no "nodev" mark), plus tmpfs and overlay, which hold the files
    // of many web roots and of every container image.
    std::ifstream in("/proc/filesystems");
    if (!in) return false;
    std::string strLine;
    while (std::getline(in, strLine)) {
        std::istringstream fields(strLine);
        std::string strFirst, strSecond;
        fields >> strFirst >> strSecond;
        if (strFirst == "nodev") {
            if (strSecond == "tmpfs" || strSecond == "overlay") listFs.push_back(strSecond);
        } else if (!strFirst.empty()) {
            listFs.push_back(strFirst);
        }
    }
    return !listFs.empty();
}

bool CMiscUtil::GetMountDir(const std::list<std::string>& listFs, std::set<std::string>& setDirs)
{
    std::ifstream in("/proc/self/mountinfo");
    if (!in) return false;
    std::string strLine;
    bool bFound = false;
    while (std::getline(in, strLine)) {
        // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
        std::istringstream fields(strLine);
        std::string strId, strParent, strDev, strRoot, strMountPoint;
        fields >> strId >> strParent >> strDev >> strRoot >> strMountPoint;
        std::string strToken;
        while (fields >> strToken && strToken != "-") {
        }
        std::string strFsType;
        fields >> strFsType;
        for (const std::string& strFs : listFs) {
            if (strFs == strFsType) {
                setDirs.insert(UnescapeMountField(strMountPoint));
                bFound = true;
                break;
            }
        }
    }
    return bFound;
}

// ---------------------------------------------------------------------------------------------

namespace {
CMonitor g_monitor;
}

CMonitor::CMonitor() {}
CMonitor::~CMonitor() {}

bool CMonitor::IsCpuNeedLimit(int /*nLevel*/)
{
    // Relief is asked while the agent process used more than 80 % of one core over the last
    // sampling period (at least one second), so a flood sheds its own cost.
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
    ProcessInfo* pNew = new ProcessInfo();
    pNew->nPid = nPid;
    std::string strLine;
    while (std::getline(status, strLine)) {
        if (strLine.compare(0, 5, "Name:") == 0) {
            size_t nStart = strLine.find_first_not_of(" \t", 5);
            if (nStart != std::string::npos) pNew->strName = strLine.substr(nStart);
        } else if (strLine.compare(0, 5, "PPid:") == 0) {
            pNew->nPPid = static_cast<unsigned int>(std::stoul(strLine.substr(5)));
        }
    }
    // Every process of one container shares its pid namespace: that is its container ID here.
    std::string strPidNs = NamespaceId(nPid, "pid");
    if (!strPidNs.empty() && strPidNs != NamespaceId(static_cast<unsigned int>(getpid()), "pid")) {
        pNew->strContainerId = "pidns:" + strPidNs;
    }
    pInfo = pNew;
    return true;
}
