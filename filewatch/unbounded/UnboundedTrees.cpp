/*
 * Puts directories under fanotify file-system marks and passes what the reader sees to the
 * engine's handlers. Watch resolves a path and has m_tree mark it together with the mounts below
 * it; on refusal it records why, and the caller falls back to inotify. The sink methods then turn
 * the reader's callbacks into engine calls, with IsAccepted deciding which directories count and
 * caching the answers. Moved-in directories and new mounts go through ListTree, since files
 * already inside them raise no events of their own. The maps are shared between threads under
 * m_mutex, which is released before the engine is called.
 */
#include "filewatch/unbounded/UnboundedTrees.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

#include "base/MountInfo.h"
#include "base/PathChecks.h"
#include "base/UniqueFd.h"
#include "filewatch/EngineLog.h"
#include "filewatch/FileWatchPrivate.h"
#include "filewatch/Guarded.h"

namespace {

// Entries of a directory moved in, or of a new mount, that are listed at most.
const size_t kMaxListedEntries = 100000;
// Verdicts kept at most; past it they are asked again as directories are seen.
const size_t kMaxVerdicts = 1u << 16;

std::string RealPathOf(const std::string& strPath)
{
    // An empty result stands for failure, and errno still holds realpath's reason, which Watch
    // puts into its message.
    char szReal[PATH_MAX];
    return realpath(strPath.c_str(), szReal) != nullptr ? std::string(szReal) : std::string();
}

// The mount points strictly below strTop, from the process's mount table.
std::vector<std::string> MountPointsBelow(const std::string& strTop)
{
    std::ifstream in("/proc/self/mountinfo");
    // The set lists a point once even when several mounts are stacked on it, and sorts a parent
    // ahead of the mounts below it.
    std::set<std::string> setPoints;
    for (const MountInfoLine& line : ParseMountInfo(in)) {
        if (line.strMountPoint != strTop && IsPathWithin(line.strMountPoint, strTop))
            setPoints.insert(line.strMountPoint);
    }
    return std::vector<std::string>(setPoints.begin(), setPoints.end());
}

std::string WhyRefused(int nErr)
{
    switch (nErr) {
        case EPERM:
        case EACCES: return "not permitted (needs CAP_SYS_ADMIN and CAP_DAC_READ_SEARCH: run as root)";
        case EOPNOTSUPP: return "the file system gives no file handles (an overlay needs index=on,nfs_export=on)";
        case ENODEV: return "the file system has no id to report";
        case EXDEV: return "the directory is on a subvolume whose id differs from its file system's";
        case ENOSYS: return "the kernel or C library has no fanotify";
        case EINVAL: return "the kernel refuses file-system marks that report names (needs Linux 5.9)";
        default: return strerror(nErr);
    }
}

}  // namespace

CUnboundedTrees::CUnboundedTrees(CFileWatchPrivate& engine) : m_engine(engine), m_tree(*this) {}

CUnboundedTrees::~CUnboundedTrees()
{
    // Ended here in the body, while the object is still whole, because the reader calls back into
    // the overrides and maps of this class.
    m_tree.Stop();
}

bool CUnboundedTrees::Watch(const std::string& strPath, std::string& strWhy)
{
    const std::string strReal = RealPathOf(strPath);
    struct stat st;
    if (strReal.empty() || stat(strReal.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        strWhy = strReal.empty() ? std::string("it cannot be resolved: ") + strerror(errno) : "it is not a directory";
    } else {
        {
            // Registering the same spelling twice is a success that places no further marks. The
            // lock ends with this block, so it is not held while AddTree works.
            filewatch::MutexLock lock(m_mutex);
            if (m_mapRegistered.count(strPath) != 0) return true;
        }
        std::string strRefused;
        // A file-system mark covers one file system, so each mount below the directory has to be
        // passed along to be marked as well. The result is 0 or an errno value, and strRefused
        // names the path that failed.
        const int nErr = m_tree.AddTree(strReal, MountPointsBelow(strReal), strRefused);
        if (nErr == 0) {
            filewatch::MutexLock lock(m_mutex);
            m_mapRegistered[strPath] = strReal;
            // emplace keeps the first spelling: if /a and /b both lead to /srv/www and /a was
            // registered first, events are reported under /a, though both paths count as
            // registered.
            m_mapRealToRegistered.emplace(strReal, zul::CFileInfo(strPath).absoluteFilePath());
            m_mapRefused.erase(strPath);
            zul::CLogMessage::GetInstance()->log(zul::ZUL_LOG_INFO, kLogSource, __LINE__,
                                                 "directory %s watched through file-system marks", strPath.c_str(), "");
            return true;
        }
        strWhy = "the file-system mark on " + strRefused + " was refused: " + WhyRefused(nErr);
    }
    zul::CLogMessage::GetInstance()->log(zul::ZUL_LOG_WARN, kLogSource, __LINE__,
                                         "directory %s watched with inotify: %s", strPath.c_str(), strWhy.c_str(), "");
    filewatch::MutexLock lock(m_mutex);
    m_mapRefused[strPath] = strWhy;
    return false;
}

bool CUnboundedTrees::IsWatched(const std::string& strPath, std::string& strWhy)
{
    filewatch::MutexLock lock(m_mutex);
    if (m_mapRegistered.count(strPath) != 0) return true;
    auto it = m_mapRefused.find(strPath);
    // The reason is empty when strPath was never given to Watch, or was forgotten by Stop.
    strWhy = it != m_mapRefused.end() ? it->second : std::string();
    return false;
}

bool CUnboundedTrees::Covers(const std::string& strPath)
{
    const std::string strReal = RealPathOf(strPath);
    // A path that no longer resolves, such as a deleted file, is compared as it is spelled.
    return m_tree.Covers(strReal.empty() ? strPath : strReal);
}

std::vector<std::string> CUnboundedTrees::Trees()
{
    filewatch::MutexLock lock(m_mutex);
    // Several registered paths may lead to one real directory, which is returned once.
    std::set<std::string> setTrees;
    for (const auto& entry : m_mapRegistered)
        setTrees.insert(entry.second);
    return std::vector<std::string>(setTrees.begin(), setTrees.end());
}

bool CUnboundedTrees::IsTreeDir(const std::string& strDir, bool& bReported)
{
    const std::string strTree = TreeOf(strDir);
    if (strTree.empty()) return false;
    // Asks with bNewDir false, so a verdict already held is reused. When strDir is in no tree,
    // bReported is left untouched.
    bReported = IsAccepted(strDir, strTree, false);
    return true;
}

void CUnboundedTrees::Stop()
{
    // The reader ends first, so that no late callback refills the maps cleared below. It ends
    // outside the lock because a callback under way may need m_mutex to finish.
    m_tree.Stop();
    filewatch::MutexLock lock(m_mutex);
    m_mapRegistered.clear();
    m_mapRealToRegistered.clear();
    m_mapRefused.clear();
    m_mapVerdicts.clear();
}

bool CUnboundedTrees::AcceptDir(const std::string& strDir, const std::string& strTree, bool bNewDir)
{
    return IsAccepted(strDir, strTree, bNewDir);
}

bool CUnboundedTrees::IsAccepted(const std::string& strDir, const std::string& strTree, bool bNewDir)
{
    // From the top down, so that a refused directory hides all below it.
    std::vector<std::string> vecChain;
    for (std::string strAt = strDir;;) {
        vecChain.push_back(strAt);
        if (strAt.size() <= strTree.size()) break;
        const size_t nSlash = strAt.rfind('/');
        if (nSlash == std::string::npos) break;
        strAt.resize(nSlash == 0 ? 1 : nSlash);
    }
    for (size_t i = vecChain.size(); i-- > 0;) {
        const std::string& strAt = vecChain[i];
        // A directory just made is a new one, even where one of its name was refused before.
        const bool bAsk = i == 0 && bNewDir;
        bool bKnown = false;
        bool bAccepted = true;
        if (!bAsk) {
            filewatch::MutexLock lock(m_mutex);
            auto it = m_mapVerdicts.find(strAt);
            bKnown = it != m_mapVerdicts.end();
            if (bKnown) bAccepted = it->second;
        }
        if (!bKnown) {
            // Called without the lock, as the handlers may take their time or call back. Two
            // threads can therefore ask about the same directory at once, and the later answer
            // stays.
            bAccepted = m_engine.OnDirAdd(strAt, bAsk);
            filewatch::MutexLock lock(m_mutex);
            // Dropping all verdicts at 65536 loses nothing but time: the next lookup asks the
            // handlers again.
            if (m_mapVerdicts.size() >= kMaxVerdicts) m_mapVerdicts.clear();
            m_mapVerdicts[strAt] = bAccepted;
        }
        if (!bAccepted) return false;
    }
    return true;
}

void CUnboundedTrees::ForgetDir(const std::string& strDir)
{
    filewatch::MutexLock lock(m_mutex);
    // Keys that begin with strDir are contiguous in the sorted map, but not all lie below it. For
    // /a/b the range also holds /a/b-old, which sorts before /a/b/c, so such siblings are stepped
    // over rather than ending the loop.
    for (auto it = m_mapVerdicts.lower_bound(strDir);
         it != m_mapVerdicts.end() && it->first.compare(0, strDir.size(), strDir) == 0;) {
        it = IsPathWithin(it->first, strDir) ? m_mapVerdicts.erase(it) : std::next(it);
    }
}

std::string CUnboundedTrees::TreeOf(const std::string& strDir)
{
    std::string strTree;
    for (const std::string& strCandidate : Trees()) {
        // With nested trees the longest match wins: /srv/www/x belongs to /srv/www even when /srv
        // is a tree too, so verdicts are asked from /srv/www downwards.
        if (IsPathWithin(strDir, strCandidate) && strCandidate.size() >= strTree.size()) strTree = strCandidate;
    }
    return strTree;
}

void CUnboundedTrees::OnDirMovedIn(const std::string& strDir, uint32_t nPid)
{
    if (!m_engine.IsCompleteReport()) return;
    const std::string strTree = TreeOf(strDir);
    if (!strTree.empty()) ListTree(strDir, strTree, nPid);
}

bool CUnboundedTrees::OnMountChange(const std::string& strPoint)
{
    const std::string strTree = TreeOf(strPoint);
    if (strTree.empty()) return false;
    // From here on the result is true even if marking fails, since it tells that the point lies in
    // a tree, not that it is watched.
    const int nErr = m_tree.OnMountChange(strPoint);
    if (nErr != 0) {
        zul::CLogMessage::GetInstance()->log(zul::ZUL_LOG_WARN, kLogSource, __LINE__,
                                             "mount at %s in a tree on file-system marks is not watched: %s",
                                             strPoint.c_str(), WhyRefused(nErr).c_str(), "");
        return true;
    }
    bool bReported = false;
    // What was written there before its mark.
    if (m_engine.IsCompleteReport() && IsTreeDir(strPoint, bReported) && bReported) ListTree(strPoint, strTree, 0);
    return true;
}

void CUnboundedTrees::ListTree(const std::string& strDir, const std::string& strTree, uint32_t nPid)
{
    // Read on the caller's thread (the reader's, which waits meanwhile while the kernel keeps
    // queueing): bounded, so that a huge tree cannot hold it for long; what is past it is said.
    size_t nEntries = 0;
    // Goes level by level with a list instead of recursion, so depth costs no stack and no
    // directory stays open while its children are read.
    std::vector<std::string> vecLevel(1, strDir);
    while (!vecLevel.empty() && nEntries < kMaxListedEntries) {
        std::vector<std::string> vecNext;
        for (const std::string& strAt : vecLevel) {
            UniqueDir pDir = OpenDirStream(strAt.c_str());
            if (pDir == nullptr) continue;
            while (struct dirent* pEntry = readdir(pDir.get())) {
                const char* pszName = pEntry->d_name;
                if (strcmp(pszName, ".") == 0 || strcmp(pszName, "..") == 0) continue;
                // Every entry counts, whatever its type, so a directory full of sockets or links
                // uses up the bound too.
                if (++nEntries > kMaxListedEntries) break;
                struct stat st;
                // Links are not followed: they are neither regular files nor directories here, so
                // the listing cannot loop or leave the tree through one. An entry gone since
                // readdir is skipped.
                if (fstatat(dirfd(pDir.get()), pszName, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                const std::string strPath = strAt + "/" + pszName;
                if (S_ISREG(st.st_mode)) {
                    if (nPid != 0) {
                        OnTreeFile(strPath, FILE_CHANGE_ADD, nPid);
                    } else {
                        RunGuarded(kLogSource, __LINE__, "directory handler", [&] { m_engine.OnFileAdd(strPath); });
                    }
                } else if (S_ISDIR(st.st_mode) && IsAccepted(strPath, strTree, true)) {
                    vecNext.push_back(strPath);
                }
            }
        }
        vecLevel.swap(vecNext);
    }
    if (nEntries > kMaxListedEntries) {
        zul::CLogMessage::GetInstance()->log(zul::ZUL_LOG_WARN, kLogSource, __LINE__,
                                             "directory %s: only its first %llu entries listed", strDir.c_str(),
                                             static_cast<unsigned long long>(kMaxListedEntries), "");
    }
}

void CUnboundedTrees::OnTreeFile(const std::string& strPath, enFileChangeType type, uint32_t nPid)
{
    // Events carry the real path; a tree registered through a link is reported under its name.
    std::string strSpelled;
    {
        filewatch::MutexLock lock(m_mutex);
        for (const auto& entry : m_mapRealToRegistered) {
            if (entry.first != entry.second && IsPathWithin(strPath, entry.first)) {
                // With /var/www a link to /srv/www, the event path /srv/www/a.php loses its first
                // 8 characters and becomes /var/www/a.php. The result is a copy, so the lock can
                // go before the handler runs.
                strSpelled = entry.second + strPath.substr(entry.first.size());
                break;
            }
        }
    }
    const std::string& strReported = strSpelled.empty() ? strPath : strSpelled;
    RunGuarded(kLogSource, __LINE__, "directory handler", [&] { m_engine.OnFileChangeByPid(strReported, type, nPid); });
}

void CUnboundedTrees::OnTreeLoss(const struct timespec& tsSince)
{
    m_engine.OnUnboundedLoss(tsSince);
}
