#include "agent/cli/Handlers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace cli {

namespace {

// How long a new directory's listing identities are kept, to spare repeated listings.
const uint64_t kNewDirMemoryMs = 30000;

std::string ReadLink(const std::string& strLink)
{
    char szBuf[4096];
    ssize_t n = readlink(strLink.c_str(), szBuf, sizeof(szBuf));
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(szBuf)) return std::string();
    return std::string(szBuf, static_cast<size_t>(n));
}

}  // namespace

uint64_t MonotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// ---------------------------------------------------------------------------------------------

OwnOutput::OwnOutput()
{
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        std::string strPath = ReadLink("/proc/self/fd/" + std::to_string(fd));
        if (!strPath.empty() && strPath[0] == '/') m_vecPaths.push_back(strPath);
    }
}

bool OwnOutput::IsOwn(const std::string& strPath) const
{
    for (const std::string& strOwn : m_vecPaths) {
        if (strOwn == strPath) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------

DirReporter::DirReporter(EventWriter& writer, const OwnOutput& own)
    : m_writer(writer), m_own(own), m_bStopping(false), m_nOffered(0), m_nLastOfferMs(0)
{
}

bool DirReporter::OnDirAdd(const std::string& path, bool bNewDir)
{
    if (m_bStopping) return false;
    ++m_nOffered;
    m_nLastOfferMs = MonotonicMs();
    bool bTracked = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bInitialWalk) {
            m_setInitialOffered.insert(path);
            if (std::this_thread::get_id() == m_initialThread) m_setInitialOfferedHere.insert(path);
        }
        if (bNewDir || (m_bListingWalk && std::this_thread::get_id() == m_listingThread)) {
            NewDir& state = m_mapNewDirs[path];
            state.nOfferedMs = MonotonicMs();
            state.nOfferSeq = ++m_nOfferSeq;
            state.bRelisted = false;  // offered again (queued twice): list again once watched
            ListDir(path, state);
            bTracked = true;
        }
    }
    if (bTracked && m_fnNewDir) m_fnNewDir();
    return true;
}

void DirReporter::OnFileAdd(const std::string& path)
{
    if (m_bStopping || m_own.IsOwn(path)) return;
    {
        // Remember what inotify reported in a directory that is still being listed, so the
        // second listing does not repeat it.
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t nSlash = path.rfind('/');
        if (nSlash != std::string::npos && !m_mapNewDirs.empty()) {
            auto it = m_mapNewDirs.find(path.substr(0, nSlash));
            struct stat st;
            if (it != m_mapNewDirs.end() && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                it->second.mapReported[path.substr(nSlash + 1)] =
                    FileId{st.st_dev, st.st_ino, static_cast<int64_t>(st.st_ctim.tv_sec),
                           static_cast<int64_t>(st.st_ctim.tv_nsec)};
            }
        }
    }
    m_writer.Write("dir", "add", path);
}

void DirReporter::OnFileModify(const std::string& path)
{
    if (m_bStopping || m_own.IsOwn(path)) return;
    m_writer.Write("dir", "modify", path);
}

void DirReporter::ListDir(const std::string& strDir, NewDir& state)
{
    int nDirFd = open(strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (nDirFd < 0) return;
    DIR* pDir = fdopendir(nDirFd);
    if (pDir == nullptr) {
        close(nDirFd);
        return;
    }
    while (struct dirent* pEntry = readdir(pDir)) {
        if (pEntry->d_type != DT_REG && pEntry->d_type != DT_UNKNOWN) continue;
        struct stat st;
        if (fstatat(nDirFd, pEntry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        const FileId id{st.st_dev, st.st_ino, static_cast<int64_t>(st.st_ctim.tv_sec),
                        static_cast<int64_t>(st.st_ctim.tv_nsec)};
        auto it = state.mapReported.find(pEntry->d_name);
        if (it != state.mapReported.end() && it->second == id) continue;
        state.mapReported[pEntry->d_name] = id;
        const std::string strPath = strDir + "/" + pEntry->d_name;
        if (m_bStopping || m_own.IsOwn(strPath)) continue;
        m_writer.Write("dir", "add", strPath);
    }
    closedir(pDir);
}

void DirReporter::BeginInitialWalk()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bInitialWalk = true;
    m_initialThread = std::this_thread::get_id();
    m_setInitialOffered.clear();
    m_setInitialOfferedHere.clear();
}

void DirReporter::BeginListingWalk()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bListingWalk = true;
    m_listingThread = std::this_thread::get_id();
}

void DirReporter::EndListingWalk()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bListingWalk = false;
}

void DirReporter::EndInitialWalk(std::set<std::string>& setOffered, std::set<std::string>& setOfferedHere)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bInitialWalk = false;
    setOffered.swap(m_setInitialOffered);
    setOfferedHere.swap(m_setInitialOfferedHere);
    m_setInitialOffered.clear();
    m_setInitialOfferedHere.clear();
}

std::vector<std::string> DirReporter::ProcessRelists(const std::function<bool(const std::string&)>& isWatched,
                                                     uint64_t nGiveUpMs)
{
    struct Pending {
        std::string strDir;
        uint64_t nOfferedMs;
        uint64_t nOfferSeq;
    };
    std::vector<Pending> vecPending;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const uint64_t nNow = MonotonicMs();
        for (auto it = m_mapNewDirs.begin(); it != m_mapNewDirs.end();) {
            if (it->second.bRelisted && nNow - it->second.nOfferedMs > kNewDirMemoryMs) {
                it = m_mapNewDirs.erase(it);
                continue;
            }
            if (!it->second.bRelisted) vecPending.push_back({it->first, it->second.nOfferedMs, it->second.nOfferSeq});
            ++it;
        }
    }
    std::vector<std::string> vecUnwatched;
    for (const auto& pending : vecPending) {
        const bool bWatched = isWatched(pending.strDir);
        const bool bGiveUp = !bWatched && MonotonicMs() - pending.nOfferedMs > nGiveUpMs;
        if (!bWatched && !bGiveUp) continue;
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_mapNewDirs.find(pending.strDir);
        if (it == m_mapNewDirs.end() || it->second.bRelisted) continue;
        // Offered once more since the check: the answer may predate that offer's watch.
        if (it->second.nOfferSeq != pending.nOfferSeq) continue;
        it->second.bRelisted = true;
        ListDir(pending.strDir, it->second);
        if (bGiveUp) vecUnwatched.push_back(pending.strDir);
    }
    return vecUnwatched;
}

size_t DirReporter::TrackedDirCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mapNewDirs.size();
}

// ---------------------------------------------------------------------------------------------

void ProcReporter::OnFileModify(const std::string& path)
{
    if (m_own.IsOwn(path)) return;
    m_writer.Write("proc", "modify", path);
}

// ---------------------------------------------------------------------------------------------

MarkReporter::MarkReporter(EventWriter& writer) : m_writer(writer), m_nOwnPid(static_cast<unsigned int>(getpid())) {}

std::string MarkReporter::ProcessName(unsigned int nPid)
{
    std::string strPath = "/proc/" + std::to_string(nPid) + "/comm";
    int fd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "?";
    char szBuf[64];
    ssize_t n = read(fd, szBuf, sizeof(szBuf));
    close(fd);
    if (n <= 0) return "?";
    std::string strName(szBuf, static_cast<size_t>(n));
    if (!strName.empty() && strName.back() == '\n') strName.pop_back();
    return strName;
}

void MarkReporter::AddFileEvent(unsigned int nPid, unsigned long /*nValue*/, unsigned int nType,
                                const std::string& path)
{
    // The command's own accesses (its listings) are not news, and reporting them could loop.
    if (nPid == m_nOwnPid) return;
    // Read at once: the process may end and its pid be reused.
    const std::string strComm = ProcessName(nPid);
    if (nType & 1) m_writer.WriteActor("file", "open", path, nPid, strComm);
    if (nType & 2) m_writer.WriteActor("file", "modify", path, nPid, strComm);
}

}  // namespace cli
