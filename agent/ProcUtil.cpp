#include "agent/ProcUtil.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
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

// Our own namespaces, read once per question or per scan.
struct OwnNamespaces {
    uint64_t nPidNs = NamespaceInode(0, "pid");
    uint64_t nMntNs = NamespaceInode(0, "mnt");
};

bool IsContainerInitOf(unsigned int nPid, const OwnNamespaces& own)
{
    if (nPid == 0) return false;
    // One stat rules out every process of our own pid namespace before any file is read.
    uint64_t nPidNs = NamespaceInode(nPid, "pid");
    if (nPidNs == 0 || nPidNs == own.nPidNs) return false;
    std::ifstream status("/proc/" + std::to_string(nPid) + "/status");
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
    UniqueDir pDir(opendir("/proc"));
    if (!pDir) return std::list<unsigned int>();
    while (struct dirent* pEntry = readdir(pDir.get())) {
        unsigned int nPid = 0;
        if (!ParseUnsigned(pEntry->d_name, nPid)) continue;
        if (IsContainerInitOf(nPid, own)) setPids.insert(nPid);
    }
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
    uint64_t nPidNs = NamespaceInode(nPid, "pid");
    if (nPidNs == 0 || nPidNs == NamespaceInode(0, "pid")) return std::string();
    return "pidns:" + std::to_string(static_cast<unsigned long long>(nPidNs));
}

}  // namespace agent
