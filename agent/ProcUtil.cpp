#include "agent/ProcUtil.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/UniqueFd.h"

namespace agent {

namespace {

// Strict decimal: digits only, no sign, no overflow past 32 bits.
bool ParseUnsigned(const std::string& strText, unsigned int& nOut)
{
    if (strText.empty() || strText.size() > 10) return false;
    unsigned long long n = 0;
    for (char c : strText) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<unsigned long long>(c - '0');
    }
    if (n > 0xffffffffULL) return false;
    nOut = static_cast<unsigned int>(n);
    return true;
}

}  // namespace

std::list<std::string> ParseNormalFs(std::istream& in)
{
    // Read-only images (snap packages, live media) never see a modification.
    static const std::set<std::string> s_setReadOnly = {"squashfs", "erofs", "iso9660", "cramfs", "romfs"};
    // Not block-backed, but where web roots and container files live: memory, layered and pool
    // file systems. Network and pseudo file systems (nfs, proc, sysfs, cgroup ...) stay out.
    static const std::set<std::string> s_setNodev = {"tmpfs", "overlay", "zfs"};
    std::list<std::string> listFs;
    std::string strLine;
    while (std::getline(in, strLine)) {
        std::istringstream fields(strLine);
        std::string strFirst, strSecond;
        fields >> strFirst >> strSecond;
        if (strFirst == "nodev") {
            if (s_setNodev.count(strSecond) != 0) listFs.push_back(strSecond);
        } else if (!strFirst.empty() && strSecond.empty() && s_setReadOnly.count(strFirst) == 0) {
            listFs.push_back(strFirst);
        }
    }
    return listFs;
}

std::vector<unsigned int> ParseNSpid(std::istream& in)
{
    std::string strLine;
    while (std::getline(in, strLine)) {
        if (strLine.compare(0, 6, "NSpid:") != 0) continue;
        std::istringstream fields(strLine.substr(6));
        std::vector<unsigned int> vecPids;
        std::string strPid;
        while (fields >> strPid) {
            unsigned int nPid = 0;
            if (!ParseUnsigned(strPid, nPid)) return std::vector<unsigned int>();
            vecPids.push_back(nPid);
        }
        return vecPids;
    }
    return std::vector<unsigned int>();
}

uint64_t NamespaceInode(unsigned int nPid, const char* pszNamespace)
{
    // The link reads "pid:[4026531836]"; reading it costs half a stat through it, which matters
    // when every process is looked at once a second.
    std::string strLink =
        (nPid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(nPid)) + "/ns/" + pszNamespace;
    char szTarget[64];
    ssize_t nLen = readlink(strLink.c_str(), szTarget, sizeof(szTarget) - 1);
    if (nLen <= 0) return 0;
    szTarget[nLen] = '\0';
    const char* pszOpen = strchr(szTarget, '[');
    if (pszOpen == nullptr) return 0;
    char* pszEnd = nullptr;
    unsigned long long nInode = strtoull(pszOpen + 1, &pszEnd, 10);
    if (pszEnd == pszOpen + 1 || *pszEnd != ']') return 0;
    return static_cast<uint64_t>(nInode);
}

namespace {

// Our own namespaces and root, read once per question or per scan.
struct OwnNamespaces {
    uint64_t nPidNs = NamespaceInode(0, "pid");
    uint64_t nMntNs = NamespaceInode(0, "mnt");
    struct stat stRoot = RootOf("/");

    static struct stat RootOf(const std::string& strRoot)
    {
        struct stat st;
        if (stat(strRoot.c_str(), &st) != 0) memset(&st, 0, sizeof(st));
        return st;
    }
};

std::string ProcDir(unsigned int nPid)
{
    return "/proc/" + std::to_string(nPid);
}

// A process of our pid namespace that lives in a mount namespace of its own under a root of its
// own: a container run with the host's pids (podman --pid=host), once its runtime has entered the
// container's root. A service with a private /tmp or a tool run under unshare -m keeps our root
// and is no container. 0 when it is none, else its mount namespace.
uint64_t HostPidContainerNamespace(unsigned int nPid, const OwnNamespaces& own)
{
    const uint64_t nMntNs = NamespaceInode(nPid, "mnt");
    if (nMntNs == 0 || nMntNs == own.nMntNs) return 0;
    struct stat stRoot = OwnNamespaces::RootOf(ProcDir(nPid) + "/root");
    if (stRoot.st_ino == 0 || (stRoot.st_dev == own.stRoot.st_dev && stRoot.st_ino == own.stRoot.st_ino)) return 0;
    return nMntNs;
}

// Clock ticks since boot at which the process started; 0 when it cannot be read.
unsigned long long StartTicks(unsigned int nPid)
{
    std::ifstream in(ProcDir(nPid) + "/stat");
    std::string strStat;
    if (!std::getline(in, strStat)) return 0;
    const size_t nClose = strStat.rfind(')');  // the name may hold blanks and parentheses
    if (nClose == std::string::npos) return 0;
    std::istringstream fields(strStat.substr(nClose + 1));
    std::string strField;
    for (int nField = 3; nField <= 22; ++nField) {
        if (!(fields >> strField)) return 0;
    }
    return strtoull(strField.c_str(), nullptr, 10);
}

// The processes of our pid namespace that are host-pid containers, by mount namespace, with the
// oldest of each: the container's init (what podman exec starts there is younger).
std::map<uint64_t, std::pair<unsigned long long, unsigned int>> OldestOfHostPidContainers(const OwnNamespaces& own)
{
    std::map<uint64_t, std::pair<unsigned long long, unsigned int>> mapOldest;
    UniqueDir pDir(opendir("/proc"));
    if (!pDir) return mapOldest;
    while (struct dirent* pEntry = readdir(pDir.get())) {
        unsigned int nPid = 0;
        if (!ParseUnsigned(pEntry->d_name, nPid) || NamespaceInode(nPid, "pid") != own.nPidNs) continue;
        const uint64_t nMntNs = HostPidContainerNamespace(nPid, own);
        if (nMntNs == 0) continue;
        const unsigned long long nStart = StartTicks(nPid);
        auto it = mapOldest.find(nMntNs);
        if (it == mapOldest.end() || std::make_pair(nStart, nPid) < it->second) {
            mapOldest[nMntNs] = std::make_pair(nStart, nPid);
        }
    }
    return mapOldest;
}

bool IsContainerInitOf(unsigned int nPid, const OwnNamespaces& own)
{
    if (nPid == 0) return false;
    // One stat tells a process of another pid namespace; most of ours are then ruled out by the
    // mount namespace's link alone.
    uint64_t nPidNs = NamespaceInode(nPid, "pid");
    if (nPidNs == 0) return false;
    if (nPidNs == own.nPidNs) {
        const uint64_t nMntNs = HostPidContainerNamespace(nPid, own);
        if (nMntNs == 0) return false;
        auto mapOldest = OldestOfHostPidContainers(own);
        auto it = mapOldest.find(nMntNs);
        return it != mapOldest.end() && it->second.second == nPid;
    }
    std::ifstream status(ProcDir(nPid) + "/status");
    if (!status) return false;
    std::vector<unsigned int> vecNSpid = ParseNSpid(status);
    if (vecNSpid.size() < 2 || vecNSpid.back() != 1) return false;
    uint64_t nMntNs = NamespaceInode(nPid, "mnt");
    return nMntNs != 0 && nMntNs != own.nMntNs;
}

}  // namespace

bool IsContainerInit(unsigned int nPid)
{
    return IsContainerInitOf(nPid, OwnNamespaces());
}

std::list<unsigned int> ListContainerInitPids()
{
    const OwnNamespaces own;
    std::set<unsigned int> setPids;
    {
        UniqueDir pDir(opendir("/proc"));
        if (!pDir) return std::list<unsigned int>();
        while (struct dirent* pEntry = readdir(pDir.get())) {
            unsigned int nPid = 0;
            if (!ParseUnsigned(pEntry->d_name, nPid)) continue;
            const uint64_t nPidNs = NamespaceInode(nPid, "pid");
            if (nPidNs != 0 && nPidNs != own.nPidNs && IsContainerInitOf(nPid, own)) setPids.insert(nPid);
        }
    }
    for (const auto& entry : OldestOfHostPidContainers(own))
        setPids.insert(entry.second.second);
    return std::list<unsigned int>(setPids.begin(), setPids.end());
}

std::string ReadLink(const std::string& strPath)
{
    char szTarget[4096];
    ssize_t nLen = readlink(strPath.c_str(), szTarget, sizeof(szTarget));
    if (nLen <= 0 || static_cast<size_t>(nLen) >= sizeof(szTarget)) return std::string();
    return std::string(szTarget, static_cast<size_t>(nLen));
}

std::string ContainerIdOf(unsigned int nPid)
{
    const OwnNamespaces own;
    uint64_t nPidNs = NamespaceInode(nPid, "pid");
    if (nPidNs == 0) return std::string();
    if (nPidNs != own.nPidNs) return "pidns:" + std::to_string(static_cast<unsigned long long>(nPidNs));
    const uint64_t nMntNs = HostPidContainerNamespace(nPid, own);
    if (nMntNs == 0) return std::string();
    return "mntns:" + std::to_string(static_cast<unsigned long long>(nMntNs));
}

}  // namespace agent
