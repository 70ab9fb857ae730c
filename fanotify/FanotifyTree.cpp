#include "fanotify/FanotifyTree.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "base/PathChecks.h"
#include "fanotify/FanotifyLog.h"
#include "fanotify/FanotifyUtil.h"
#include "host/zul.h"

namespace {

// One source name for the fanotify layer.
// Entry events for the paths, the file events reported; deletions are not asked for (a stale
// entry of the cache costs nothing but its place), nor the self events (the parent's report of
// a move says as much).
const uint64_t kTreeMask = FAN_CREATE | FAN_MOVED_TO | FAN_MOVED_FROM | FAN_MODIFY | FAN_CLOSE_WRITE | FAN_ONDIR;
// Of those, what a file's own writes cause (its entry events are its directory's).
const uint64_t kOutputIgnoreMask = FAN_MODIFY | FAN_CLOSE_WRITE;
const size_t kReadSize = 64 * 1024;
// Reads in a row before the reader looks at its stop flag again.
const int kReadsPerWake = 64;
// How long the reader lets events gather once one has come: at most this much later, and at
// most 1000 / kGatherMs wake-ups a second however busy the file systems are.
const int kGatherMs = 20;
// While the reader keeps finding full buffers, the queue's depth is looked at this often.
const uint64_t kCapCheckMs = 100;

uint64_t MonotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

struct timespec RealNow()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

std::string Join(const std::string& strDir, const char* pszName, size_t nNameLen)
{
    std::string strPath;
    strPath.reserve(strDir.size() + 1 + nNameLen);
    strPath = strDir;
    if (strPath.empty() || strPath.back() != '/') strPath.push_back('/');
    strPath.append(pszName, nNameLen);
    return strPath;
}

uint64_t MountIdOf(int fd)
{
    struct statx stx;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &stx) != 0 || (stx.stx_mask & STATX_MNT_ID) == 0) return 0;
    return stx.stx_mnt_id;
}

bool LookUpFanotify()
{
    if (pfnFanotifyInit.load() == nullptr)
        pfnFanotifyInit = reinterpret_cast<PfnFanotifyInit>(dlsym(RTLD_DEFAULT, "fanotify_init"));
    if (pfnFanotifyMark.load() == nullptr)
        pfnFanotifyMark = reinterpret_cast<PfnFanotifyMark>(dlsym(RTLD_DEFAULT, "fanotify_mark"));
    return pfnFanotifyInit.load() != nullptr && pfnFanotifyMark.load() != nullptr;
}

}  // namespace

CFanotifyTree::CFanotifyTree(IFanotifyTreeSink& sink)
    : m_sink(sink), m_nOwnPid(static_cast<uint32_t>(getpid())), m_tsDrained(RealNow())
{
}

CFanotifyTree::~CFanotifyTree()
{
    Stop();
}

bool CFanotifyTree::Open(int& nErr)
{
    if (!LookUpFanotify()) {
        nErr = ENOSYS;
        return false;
    }
    // The queue is unlimited: the reader's own cap decides when what waits counts as lost.
    const unsigned int uFlags = FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE;
    UniqueFd group(pfnFanotifyInit.load()(uFlags | FAN_REPORT_DFID_NAME_TARGET, O_RDONLY | O_CLOEXEC));
    // Before 5.17 there are no handles of created entries; the directories are then named when
    // their events are read.
    if (!group && errno == EINVAL)
        group.reset(pfnFanotifyInit.load()(uFlags | FAN_REPORT_DFID_NAME | FAN_REPORT_FID, O_RDONLY | O_CLOEXEC));
    if (!group) {
        nErr = errno;
        return false;
    }
    UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) {
        nErr = errno;
        return false;
    }
    m_bStop = false;
    m_nGroupFd = group.get();
    try {
        m_thread = std::thread(&CFanotifyTree::Run, this);
    } catch (const std::exception& e) {
        m_nGroupFd = -1;
        nErr = EAGAIN;
        Log()->log(zul::ZUL_LOG_ERROR, kLogSource, __LINE__, "fanotify tree reader cannot start:%s", e.what(), "");
        return false;
    }
    m_group = std::move(group);
    m_wake = std::move(wake);
    m_outputs.ForEach([&](const COwnOutputFiles::stFile& file) FW_REQUIRES(m_mutex) { PlaceOutputIgnore(file); });
    return true;
}

int CFanotifyTree::PlaceOutputIgnore(const COwnOutputFiles::stFile& file)
{
    if (!m_group) return 0;  // the group that Open makes places it
    const int nErr = AddOutputIgnore(m_group.get(), file.fd.get(), kOutputIgnoreMask);
    if (nErr != 0) {
        Log()->log(zul::ZUL_LOG_WARN, kLogSource, __LINE__, "fanotify tree cannot ignore own output (inode %llu): %d",
                   static_cast<unsigned long long>(file.nInode), nErr, "");
    }
    return nErr;
}

bool CFanotifyTree::IgnoreOwnOutput(int fd)
{
    filewatch::MutexLock lock(m_mutex);
    return m_outputs.Keep(
        fd, [&](const COwnOutputFiles::stFile& file) FW_REQUIRES(m_mutex) { return PlaceOutputIgnore(file); });
}

void CFanotifyTree::StopIgnoringOwnOutput(int fd)
{
    filewatch::MutexLock lock(m_mutex);
    m_outputs.Drop(fd, [&](const COwnOutputFiles::stFile& file) FW_REQUIRES(m_mutex) {
        if (m_group) RemoveOutputIgnore(m_group.get(), file.fd.get(), kOutputIgnoreMask);
    });
}

int CFanotifyTree::AddTree(const std::string& strRealPath, const std::vector<std::string>& vecMountPoints,
                           std::string& strRefused)
{
    filewatch::MutexLock lock(m_mutex);
    if (!m_group) {
        int nErr = 0;
        if (!Open(nErr)) {
            strRefused = strRealPath;
            return nErr;
        }
    }
    // Counted in before the marks: an event the reader takes after a mark already sees the tree.
    m_vecTrees.push_back(strRealPath);
    ++m_nGeneration;
    const size_t nMountsBefore = m_vecMounts.size();
    std::vector<std::string> vecDirs(1, strRealPath);
    vecDirs.insert(vecDirs.end(), vecMountPoints.begin(), vecMountPoints.end());
    for (const std::string& strDir : vecDirs) {
        const int nErr = MarkFileSystem(strDir);
        if (nErr == 0) continue;
        // Half a tree is not watched: the marks this call placed go again (their descriptors stay
        // until the reader ends, which may hold their numbers).
        for (size_t i = nMountsBefore; i < m_vecMounts.size(); ++i) {
            bool bMarkedBefore = false;
            for (size_t j = 0; j < nMountsBefore; ++j)
                bMarkedBefore = bMarkedBefore || m_vecMounts[j].nFsId == m_vecMounts[i].nFsId;
            if (!bMarkedBefore) {
                pfnFanotifyMark.load()(m_group.get(), FAN_MARK_REMOVE | FAN_MARK_FILESYSTEM, kTreeMask,
                                       m_vecMounts[i].fd.get(), nullptr);
            }
        }
        m_vecTrees.pop_back();
        ++m_nGeneration;
        strRefused = strDir;
        return nErr;
    }
    return 0;
}

int CFanotifyTree::MarkFileSystem(const std::string& strDir)
{
    UniqueFd fd(open(strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return errno;
    struct statfs stfs;
    if (fstatfs(fd.get(), &stfs) != 0) return errno;
    stMount mount;
    memcpy(&mount.nFsId, &stfs.f_fsid, sizeof(mount.nFsId));
    const uint64_t nMountId = MountIdOf(fd.get());
    for (const stMount& known : m_vecMounts) {
        // A mount already known: its file system is marked.
        if (known.nFsId == mount.nFsId && nMountId != 0 && MountIdOf(known.fd.get()) == nMountId) return 0;
    }
    // The paths come from handles: a file system that gives none, or a process that may not open
    // by handle (CAP_DAC_READ_SEARCH), would take the mark and then name nothing.
    union {
        struct file_handle handle;
        unsigned char bytes[sizeof(struct file_handle) + MAX_HANDLE_SZ];
    } probe;
    probe.handle.handle_bytes = MAX_HANDLE_SZ;
    int nHandleMountId = 0;
    if (name_to_handle_at(fd.get(), "", &probe.handle, &nHandleMountId, AT_EMPTY_PATH) != 0) return errno;
    if (!UniqueFd(open_by_handle_at(fd.get(), &probe.handle, O_PATH | O_CLOEXEC))) return errno;
    if (pfnFanotifyMark.load()(m_group.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kTreeMask, fd.get(), nullptr) != 0) {
        return errno;
    }
    mount.fd = std::move(fd);
    m_vecMounts.push_back(std::move(mount));
    return 0;
}

int CFanotifyTree::OnMountChange(const std::string& strDir)
{
    filewatch::MutexLock lock(m_mutex);
    if (!m_group) return EBADF;
    // The reader starts afresh from the trees: the names under the point are another tree's now.
    ++m_nGeneration;
    return MarkFileSystem(strDir);
}

bool CFanotifyTree::Covers(const std::string& strPath)
{
    filewatch::MutexLock lock(m_mutex);
    for (const std::string& strTree : m_vecTrees) {
        if (IsPathWithin(strPath, strTree)) return true;
    }
    return false;
}

void CFanotifyTree::Stop()
{
    std::thread thread;
    {
        filewatch::MutexLock lock(m_mutex);
        m_bStop = true;
        if (m_wake) {
            const uint64_t nOne = 1;
            if (write(m_wake.get(), &nOne, sizeof(nOne)) < 0) {
                // A full counter wakes the reader as well.
            }
        }
        thread.swap(m_thread);
    }
    if (thread.joinable()) thread.join();
    filewatch::MutexLock lock(m_mutex);
    m_nGroupFd = -1;
    m_group.reset();  // the marks go with it
    m_wake.reset();
    m_vecMounts.clear();
    m_vecTrees.clear();
    ++m_nGeneration;
}

CFanotifyTree::stCounts CFanotifyTree::GetCounts()
{
    stCounts counts;
    counts.nRecords = m_nRecords.load();
    counts.nOwn = m_nOwn.load();
    counts.nOutside = m_nOutside.load();
    counts.nReported = m_nReported.load();
    counts.nUnresolved = m_nUnresolved.load();
    counts.nLosses = m_nLosses.load();
    counts.nResolved = m_nResolved.load();
    counts.nCached = m_nCached.load();
    return counts;
}

// ---------------------------------------------------------------------------------------------
// The reader

void CFanotifyTree::Run()
{
    zul::CThreadUtil::SetThreadName("fanotify_tree");
    int nWakeFd = -1;
    {
        filewatch::MutexLock lock(m_mutex);
        nWakeFd = m_wake.get();
    }
    const int nGroupFd = m_nGroupFd.load();
    while (!m_bStop) {
        // Asleep until the kernel has events or a stop wakes it: an idle reader costs nothing.
        struct pollfd pfds[2] = {{nGroupFd, POLLIN, 0}, {nWakeFd, POLLIN, 0}};
        const int nReady = poll(pfds, nWakeFd >= 0 ? 2 : 1, -1);
        if (nReady < 0) {
            if (errno == EINTR) continue;
            Log()->log(zul::ZUL_LOG_ERROR, kLogSource, __LINE__, "fanotify tree poll fail:%d", errno, "");
            return;
        }
        if (m_bStop) return;
        if (pfds[0].revents & POLLIN) {
            // A busy file system sends an event every few microseconds: waking for each would
            // cost more than reading them. Those of the next moments are read together (a stop
            // still ends the wait at once).
            struct pollfd wake = {nWakeFd, POLLIN, 0};
            if (nWakeFd >= 0 && poll(&wake, 1, kGatherMs) > 0 && m_bStop) return;
            try {
                ReadAll();
            } catch (const std::exception& e) {
                Log()->log(zul::ZUL_LOG_ERROR, kLogSource, __LINE__, "fanotify tree read failed:%s", e.what(), "");
            } catch (...) {
                Log()->log(zul::ZUL_LOG_ERROR, kLogSource, __LINE__, "fanotify tree read failed", "");
            }
        }
    }
}

void CFanotifyTree::ReadAll()
{
    const int nGroupFd = m_nGroupFd.load();
    std::unique_ptr<unsigned char[]> pBuf(new unsigned char[kReadSize]);
    for (int nRead = 0; nRead < kReadsPerWake && !m_bStop; ++nRead) {
        const struct timespec tsBefore = RealNow();
        const ssize_t n = read(nGroupFd, pBuf.get(), kReadSize);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Everything queued before this read has been handled.
            if (errno == EAGAIN) m_tsDrained = tsBefore;
            return;
        }
        if (n == 0) return;
        HandleBuffer(pBuf.get(), static_cast<size_t>(n));
        const uint64_t nNow = MonotonicMs();
        if (static_cast<size_t>(n) > kReadSize / 2 && nNow - m_nLastCapCheckMs >= kCapCheckMs) {
            m_nLastCapCheckMs = nNow;
            int nQueued = 0;
            if (ioctl(nGroupFd, FIONREAD, &nQueued) == 0 && static_cast<size_t>(nQueued) > m_nQueueCapBytes) {
                DropBacklog();
                return;
            }
        }
    }
}

void CFanotifyTree::DropBacklog()
{
    const int nGroupFd = m_nGroupFd.load();
    std::unique_ptr<unsigned char[]> pBuf(new unsigned char[kReadSize]);
    // Bounded: writers may keep the queue full; the loss is said all the same.
    const size_t nMaxBytes = 4 * m_nQueueCapBytes.load() + kReadSize;
    size_t nDropped = 0;
    while (nDropped < nMaxBytes && !m_bStop) {
        const ssize_t n = read(nGroupFd, pBuf.get(), kReadSize);
        if (n <= 0) break;
        nDropped += static_cast<size_t>(n);
    }
    Log()->log(zul::ZUL_LOG_WARN, kLogSource, __LINE__,
               "fanotify tree queue over %llu bytes: %llu bytes of events dropped, the trees are rescanned",
               static_cast<unsigned long long>(m_nQueueCapBytes.load()), static_cast<unsigned long long>(nDropped), "");
    OnLoss();
}

void CFanotifyTree::OnLoss()
{
    ++m_nLosses;
    // A lost move leaves paths behind that no longer hold.
    m_mapDirs.clear();
    m_nCached = 0;
    m_sink.OnTreeLoss(m_tsDrained);
}

void CFanotifyTree::RefreshTrees()
{
    const uint64_t nGeneration = m_nGeneration.load();
    if (nGeneration == m_nSeenGeneration) return;
    filewatch::MutexLock lock(m_mutex);
    m_nSeenGeneration = m_nGeneration.load();
    m_vecReaderTrees = m_vecTrees;
    m_vecReaderMounts.clear();
    for (const stMount& mount : m_vecMounts)
        m_vecReaderMounts.emplace_back(mount.nFsId, mount.fd.get());
    // What lies inside a tree changed with the trees.
    m_mapDirs.clear();
    m_nCached = 0;
}

void CFanotifyTree::HandleBuffer(const unsigned char* pBuf, size_t nLen)
{
    RefreshTrees();
    CTreeRecordReader reader(pBuf, nLen);
    stTreeRecord record;
    while (reader.Next(record)) {
        if (record.nFd >= 0) close(record.nFd);
        HandleRecord(record);
    }
}

void CFanotifyTree::HandleRecord(const stTreeRecord& record)
{
    ++m_nRecords;
    if (record.bOverflow) {
        Log()->log(zul::ZUL_LOG_WARN, kLogSource, __LINE__, "fanotify tree queue overflow, the trees are rescanned",
                   "");
        OnLoss();
        return;
    }
    // What this process writes on a marked file system (the agent's own logs and output) would
    // come back as events, and reporting them would write again.
    if (static_cast<uint32_t>(record.nPid) == m_nOwnPid) {
        ++m_nOwn;
        return;
    }
    if (!record.dir.IsSet() || record.pszName == nullptr) return;
    const stDirEntry* pDir = FindDir(record.dir);
    if (pDir == nullptr) {
        ++m_nUnresolved;
        return;
    }
    const uint64_t uMask = record.uMask;
    if (uMask & FAN_ONDIR) {
        const std::string strChild = Join(pDir->strPath, record.pszName, record.nNameLen);
        const enDirState parentState = pDir->state;
        if (uMask & (FAN_MOVED_FROM | FAN_MOVED_TO)) ForgetBelow(strChild);
        if (uMask & (FAN_CREATE | FAN_MOVED_TO)) {
            stDirEntry entry;
            if (parentState == kRefused) {
                entry.strPath = strChild;
                entry.state = kRefused;
            } else {
                entry = MakeEntry(strChild, true);
            }
            const bool bMovedIn = (uMask & FAN_MOVED_TO) && entry.state == kReported;
            if (record.target.IsSet()) Cache(record.target, std::move(entry));
            if (bMovedIn) m_sink.OnDirMovedIn(strChild, static_cast<uint32_t>(record.nPid));
        }
        return;
    }
    if (pDir->state != kReported) {
        ++m_nOutside;
        return;
    }
    // The kernel merges a creation with the writes that follow it while none is read: both are said.
    const bool bAdd = (uMask & FAN_CREATE) != 0;
    const bool bModify = (uMask & (FAN_MODIFY | FAN_CLOSE_WRITE | FAN_MOVED_TO)) != 0;
    if (!bAdd && !bModify) return;
    ++m_nReported;
    const std::string strPath = Join(pDir->strPath, record.pszName, record.nNameLen);
    const uint32_t nPid = static_cast<uint32_t>(record.nPid);
    if (bAdd) m_sink.OnTreeFile(strPath, FILE_CHANGE_ADD, nPid);
    if (bModify) m_sink.OnTreeFile(strPath, FILE_CHANGE_MODIFY, nPid);
}

auto CFanotifyTree::FindDir(const stFidRef& dir) -> const stDirEntry*
{
    const std::string strKey = dir.Key();
    auto it = m_mapDirs.find(strKey);
    if (it != m_mapDirs.end()) return &it->second;
    std::string strPath;
    if (!Resolve(dir, strPath)) return nullptr;
    Cache(dir, MakeEntry(strPath, false));
    return &m_mapDirs[strKey];
}

bool CFanotifyTree::Resolve(const stFidRef& dir, std::string& strPath)
{
    if (dir.HandleLen() > MAX_HANDLE_SZ + sizeof(struct file_handle)) return false;
    // A struct file_handle wants its alignment; the record's bytes have none.
    union {
        struct file_handle handle;
        unsigned char bytes[sizeof(struct file_handle) + MAX_HANDLE_SZ];
    } buf;
    memcpy(buf.bytes, dir.Handle(), dir.HandleLen());
    const uint64_t nFsId = dir.FsId();
    for (const auto& mount : m_vecReaderMounts) {
        if (mount.first != nFsId) continue;
        UniqueFd fd(open_by_handle_at(mount.second, &buf.handle, O_PATH | O_CLOEXEC));
        if (!fd) continue;  // gone (ESTALE), or not below this mount's root
        struct stat st;
        // A directory removed since its event: its name would read "... (deleted)".
        if (fstat(fd.get(), &st) != 0 || st.st_nlink == 0) return false;
        char szLink[32];
        snprintf(szLink, sizeof(szLink), "/proc/self/fd/%d", fd.get());
        char szPath[4096];
        const ssize_t n = readlink(szLink, szPath, sizeof(szPath));
        if (n <= 0 || static_cast<size_t>(n) >= sizeof(szPath) || szPath[0] != '/') continue;
        strPath.assign(szPath, static_cast<size_t>(n));
        ++m_nResolved;
        // Another mount of the same file system may show it inside a tree where this one does not.
        if (TreeOf(strPath) != nullptr) return true;
    }
    return !strPath.empty();
}

CFanotifyTree::stDirEntry CFanotifyTree::MakeEntry(const std::string& strPath, bool bNewDir)
{
    stDirEntry entry;
    entry.strPath = strPath;
    const std::string* pTree = TreeOf(strPath);
    if (pTree == nullptr) {
        entry.state = kOutside;
    } else {
        entry.state = m_sink.AcceptDir(strPath, *pTree, bNewDir) ? kReported : kRefused;
    }
    return entry;
}

const std::string* CFanotifyTree::TreeOf(const std::string& strPath) const
{
    const std::string* pBest = nullptr;
    for (const std::string& strTree : m_vecReaderTrees) {
        if (IsPathWithin(strPath, strTree) && (pBest == nullptr || strTree.size() > pBest->size())) pBest = &strTree;
    }
    return pBest;
}

void CFanotifyTree::ForgetBelow(const std::string& strDir)
{
    for (auto it = m_mapDirs.begin(); it != m_mapDirs.end();)
        it = IsPathWithin(it->second.strPath, strDir) ? m_mapDirs.erase(it) : std::next(it);
    m_nCached = m_mapDirs.size();
    if (TreeOf(strDir) != nullptr) m_sink.ForgetDir(strDir);
}

void CFanotifyTree::Cache(const stFidRef& fid, stDirEntry entry)
{
    if (m_mapDirs.size() >= kMaxCachedDirs) m_mapDirs.clear();
    m_mapDirs[fid.Key()] = std::move(entry);
    m_nCached = m_mapDirs.size();
}
