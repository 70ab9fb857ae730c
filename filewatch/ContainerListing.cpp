#include "filewatch/ContainerListing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/MountInfo.h"
#include "fanotify/ContainerMount.h"

namespace {

// A process's start time is kept in clock ticks (10 ms) and file times come from a coarse clock:
// a write just after the start may carry a time up to a tick or two before it.
const long kSinceMarginNs = 50 * 1000 * 1000L;
// A write in the same coarse tick as the mark may carry a time just after the reading taken
// before it; such a file is also seen by the mark (reported twice rather than not at all).
const long kUntilMarginNs = 20 * 1000 * 1000L;

bool IsBefore(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

struct timespec Shifted(struct timespec ts, long nNs)
{
    const long kSecond = 1000 * 1000 * 1000L;
    ts.tv_nsec += nNs;
    while (ts.tv_nsec < 0) {
        ts.tv_nsec += kSecond;
        --ts.tv_sec;
    }
    while (ts.tv_nsec >= kSecond) {
        ts.tv_nsec -= kSecond;
        ++ts.tv_sec;
    }
    return ts;
}

std::string ProcPath(uint32_t nPid, const char* pszLeaf)
{
    return "/proc/" + std::to_string(nPid) + "/" + pszLeaf;
}

std::vector<MountInfoLine> ReadMountInfo(const std::string& strPath)
{
    std::ifstream in(strPath);
    if (!in) return std::vector<MountInfoLine>();
    return ParseMountInfo(in);
}

// The mount is one of our own as the namespace's clone copied it: same file system, same root
// within it, at the same place. Such a mount holds the host's files, not the container's (a
// runtime's own mount of the container's root file system, elsewhere on the host, is not one).
bool IsCopyOfOwnMount(uint32_t nInitPid, uint64_t nMountId)
{
    const MountInfoLine* pLine = nullptr;
    const std::vector<MountInfoLine> vecTheirs = ReadMountInfo(ProcPath(nInitPid, "mountinfo"));
    for (const MountInfoLine& line : vecTheirs) {
        if (line.nMountId == nMountId) pLine = &line;
    }
    if (pLine == nullptr) return true;  // gone, or not the container's: nothing to list
    for (const MountInfoLine& line : ReadMountInfo("/proc/self/mountinfo")) {
        if (line.nMajor == pLine->nMajor && line.nMinor == pLine->nMinor && line.strRoot == pLine->strRoot &&
            line.strMountPoint == pLine->strMountPoint) {
            return true;
        }
    }
    return false;
}

std::string Joined(const std::string& strRel, const char* pszName)
{
    return strRel.empty() ? std::string(pszName) : strRel + "/" + pszName;
}

}  // namespace

bool CContainerListing::IsWrittenWithin(const struct stat& st, const stJob& job)
{
    // An empty file holds nothing written: the mark would not have reported it either.
    if (!S_ISREG(st.st_mode) || st.st_size == 0) return false;
    const struct timespec& tsChanged = IsBefore(st.st_mtim, st.st_ctim) ? st.st_ctim : st.st_mtim;
    return !IsBefore(tsChanged, job.tsSince) && !IsBefore(job.tsUntil, tsChanged);
}

CContainerListing::CContainerListing(ReportFn fnReport) : m_fnReport(std::move(fnReport)) {}

bool CContainerListing::ProcessStartTime(uint32_t nPid, struct timespec& tsStart)
{
    std::ifstream in(ProcPath(nPid, "stat"));
    std::string strStat;
    if (!std::getline(in, strStat)) return false;
    // The name in parentheses may hold blanks and parentheses: the fields follow the last ")".
    const size_t nClose = strStat.rfind(')');
    if (nClose == std::string::npos) return false;
    std::istringstream fields(strStat.substr(nClose + 1));
    std::string strField;
    unsigned long long nTicks = 0;
    for (int nField = 3; nField <= 22; ++nField) {
        if (!(fields >> strField)) return false;
    }
    try {
        nTicks = std::stoull(strField);
    } catch (const std::exception&) {
        return false;
    }
    const long nTicksPerSecond = sysconf(_SC_CLK_TCK);
    if (nTicksPerSecond <= 0) return false;
    struct timespec tsBoot, tsReal;
    clock_gettime(CLOCK_BOOTTIME, &tsBoot);
    clock_gettime(CLOCK_REALTIME, &tsReal);
    // Ticks since boot, turned into the wall time of that moment.
    const long long nStartNs = static_cast<long long>(nTicks) * (1000000000LL / nTicksPerSecond);
    const long long nBootNs = static_cast<long long>(tsBoot.tv_sec) * 1000000000LL + tsBoot.tv_nsec;
    const long long nAgoNs = nBootNs - nStartNs;
    if (nAgoNs < 0) return false;
    tsStart = tsReal;
    tsStart.tv_sec -= static_cast<time_t>(nAgoNs / 1000000000LL);
    tsStart = Shifted(tsStart, -static_cast<long>(nAgoNs % 1000000000LL));
    return true;
}

uint64_t CContainerListing::MountIdAt(const std::string& strDir)
{
    struct statx stx;
    if (statx(AT_FDCWD, strDir.c_str(), 0, STATX_MNT_ID, &stx) != 0 || (stx.stx_mask & STATX_MNT_ID) == 0) return 0;
    return stx.stx_mnt_id;
}

void CContainerListing::Add(uint32_t nInitPid, const std::string& strDir, const struct timespec& tsMarked,
                            uint64_t nMountId)
{
    if (nMountId == 0) return;
    uint32_t nPid = 0;
    std::string strInside;
    if (!fanotify_mount::SplitContainerPath(strDir, nPid, strInside) || nPid != nInitPid) return;
    stJob job;
    job.nInitPid = nInitPid;
    job.strInside = strInside;
    job.tsUntil = Shifted(tsMarked, kUntilMarginNs);
    job.nMountId = nMountId;
    filewatch::MutexLock lock(m_mutex);
    m_dequeJobs.push_back(std::move(job));
}

bool CContainerListing::HasWork()
{
    filewatch::MutexLock lock(m_mutex);
    return !m_dequeJobs.empty();
}

void CContainerListing::Forget(uint32_t nInitPid)
{
    filewatch::MutexLock lock(m_mutex);
    for (auto it = m_dequeJobs.begin(); it != m_dequeJobs.end();) {
        it = it->nInitPid == nInitPid ? m_dequeJobs.erase(it) : std::next(it);
    }
    for (auto it = m_setListed.begin(); it != m_setListed.end();) {
        it = it->first == nInitPid ? m_setListed.erase(it) : std::next(it);
    }
}

void CContainerListing::Clear()
{
    filewatch::MutexLock lock(m_mutex);
    m_dequeJobs.clear();
    m_setListed.clear();
}

bool CContainerListing::Open(stJob& job)
{
    job.bOpened = true;
    UniqueFd root(open(ProcPath(job.nInitPid, "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) return false;
    // Resolved inside the container's root: its links cannot lead the listing onto the host.
    UniqueFd point = fanotify_mount::OpenInRoot(root.get(), job.strInside);
    if (!point) return false;
    struct statx stx;
    if (statx(point.get(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MNT_ID, &stx) != 0 ||
        (stx.stx_mask & STATX_MNT_ID) == 0) {
        return false;
    }
    // Another mount stands there now (a runtime entering the container's root): what was marked
    // was not this one.
    if (stx.stx_mnt_id != job.nMountId) return false;
    if (!m_setListed.insert(std::make_pair(job.nInitPid, job.nMountId)).second) return false;
    if (IsCopyOfOwnMount(job.nInitPid, job.nMountId)) return false;
    struct timespec tsStart;
    if (!ProcessStartTime(job.nInitPid, tsStart)) return false;
    job.tsSince = Shifted(tsStart, -kSinceMarginNs);
    // A root that is a directory of a bigger mount is part of the namespace's spelling of a path.
    char szRoot[4096];
    const ssize_t nLen = readlink(ProcPath(job.nInitPid, "root").c_str(), szRoot, sizeof(szRoot) - 1);
    if (nLen > 1 && szRoot[0] == '/') job.strPrefix.assign(szRoot, static_cast<size_t>(nLen));
    if (S_ISREG(stx.stx_mode)) {
        // A mount of one file (a bind-mounted configuration file): the file itself.
        struct stat st;
        if (fstat(point.get(), &st) == 0 && IsWrittenWithin(st, job)) job.dequeFiles.push_back(std::string());
        return true;
    }
    if (!S_ISDIR(stx.stx_mode)) return false;
    job.mount = std::move(point);
    job.vecDirs.push_back(std::string());
    return true;
}

bool CContainerListing::Report(stJob& job, const std::string& strRel)
{
    std::string strPath = job.strPrefix;
    if (job.strInside != "/") strPath += job.strInside;
    if (!strRel.empty()) {
        strPath.push_back('/');
        strPath += strRel;
    } else if (strPath.empty()) {
        strPath = "/";
    }
    if (!m_fnReport(job.nInitPid, strPath)) return false;
    ++m_nReported;
    return true;
}

void CContainerListing::ReadDir(stJob& job, const std::string& strRel, size_t& nBudget)
{
    UniqueFd at = strRel.empty() ? UniqueFd(fcntl(job.mount.get(), F_DUPFD_CLOEXEC, 0))
                                 : fanotify_mount::OpenInRoot(job.mount.get(), strRel);
    if (!at) return;
    struct statx stx;
    // Another mount below this one is listed on its own, if it is the container's.
    if (statx(at.get(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MNT_ID, &stx) != 0 ||
        !S_ISDIR(stx.stx_mode) || stx.stx_mnt_id != job.nMountId) {
        return;
    }
    UniqueFd dirFd(openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd) return;
    DIR* pDir = fdopendir(dirFd.get());
    if (pDir == nullptr) return;
    const int nDirFd = dirFd.release();  // closedir closes it
    while (struct dirent* pEntry = readdir(pDir)) {
        const char* pszName = pEntry->d_name;
        if (pszName[0] == '.' && (pszName[1] == '\0' || (pszName[1] == '.' && pszName[2] == '\0'))) continue;
        if (nBudget > 0) --nBudget;
        struct stat st;
        if (fstatat(nDirFd, pszName, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            job.vecDirs.push_back(Joined(strRel, pszName));
        } else if (IsWrittenWithin(st, job)) {
            job.dequeFiles.push_back(Joined(strRel, pszName));
        }
    }
    closedir(pDir);
}

bool CContainerListing::ReportFound(stJob& job)
{
    while (!job.dequeFiles.empty()) {
        if (!Report(job, job.dequeFiles.front())) return false;
        job.dequeFiles.pop_front();
    }
    return true;
}

bool CContainerListing::Step(size_t nEntries)
{
    filewatch::MutexLock lock(m_mutex);
    size_t nBudget = nEntries;
    while (nBudget > 0 && !m_dequeJobs.empty()) {
        stJob& job = m_dequeJobs.front();
        if (!job.bOpened && !Open(job)) {
            m_dequeJobs.pop_front();
            continue;
        }
        if (!ReportFound(job)) return true;
        if (job.vecDirs.empty()) {
            m_dequeJobs.pop_front();
            continue;
        }
        const std::string strRel = job.vecDirs.back();
        job.vecDirs.pop_back();
        --nBudget;
        ReadDir(job, strRel, nBudget);
    }
    return !m_dequeJobs.empty();
}
