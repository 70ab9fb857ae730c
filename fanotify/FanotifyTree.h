// Directory trees watched whole through one fanotify mark per file system (FAN_MARK_FILESYSTEM)
// on a group that reports file handles and names: no watch per directory, so no budget and no
// walk, and every event names the process that acted. The kernel has no subtree filter: every
// entry event anywhere on a marked file system is read here, and the trees' prefixes are tested
// on the directory's cached path before anything else is made of it.
//
// Threads: the callers' (AddTree, the queries), and the reader, "fanotify_tree", which calls the
// sink without holding a lock of this class.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/Mutex.h"
#include "base/UniqueFd.h"
#include "fanotify/FanotifyTreeRecords.h"
#include "fanotify/OwnOutputFiles.h"
#include "filewatch/FileWatchEventHandler.h"

// What the reader reports to, on its own thread.
class IFanotifyTreeSink {
public:
    virtual ~IFanotifyTreeSink() {}
    // A directory inside strTree seen for the first time (or again after the cache let it go):
    // whether what happens in it is reported. bNewDir: it was just created or moved in.
    virtual bool AcceptDir(const std::string& strDir, const std::string& strTree, bool bNewDir) = 0;
    // A directory was moved away: what was decided for it and below no longer holds.
    virtual void ForgetDir(const std::string& strDir) = 0;
    // An accepted directory was moved into a tree by nPid, with whatever it holds: no event
    // will say what that is.
    virtual void OnDirMovedIn(const std::string& /*strDir*/, uint32_t /*nPid*/) {}
    // A file was created (FILE_CHANGE_ADD), written, closed after writing or moved in
    // (FILE_CHANGE_MODIFY) in an accepted directory of a tree, by nPid.
    virtual void OnTreeFile(const std::string& strPath, enFileChangeType type, uint32_t nPid) = 0;
    // Events were lost (the kernel's overflow, or more queued than the reader's cap): every
    // change since tsSince is to be looked for again.
    virtual void OnTreeLoss(const struct timespec& tsSince) = 0;
};

class CFanotifyTree {
public:
    explicit CFanotifyTree(IFanotifyTreeSink& sink);
    // Stops the reader; the marks go with the group.
    ~CFanotifyTree();
    CFanotifyTree(const CFanotifyTree&) = delete;
    CFanotifyTree& operator=(const CFanotifyTree&) = delete;

    // Watches the tree at strRealPath (an existing directory, every link resolved) through a mark
    // on its file system and on that of each of vecMountPoints (the mounts below it); the group
    // and the reader start with the first tree. 0 when it is watched, else the errno that
    // refused it (EPERM unprivileged, EOPNOTSUPP or ENODEV for a file system without handles,
    // EXDEV for a subvolume, ENOTDIR), with strRefused the directory whose mark it refused; a
    // refused tree is not watched at all. Any thread.
    int AddTree(const std::string& strRealPath, const std::vector<std::string>& vecMountPoints,
                std::string& strRefused);
    // A mount came or went at strDir, inside a tree: the file system now there is marked (0, or
    // the errno that refused it) and the names known below it are forgotten. Any thread.
    int OnMountChange(const std::string& strDir);
    // strPath lies in a tree given to AddTree (at or below its top). Any thread.
    bool Covers(const std::string& strPath);
    // Ends the reader and closes the group. Not from the reader's thread (a sink's call). The
    // own output files stay kept, for a group a later AddTree makes.
    void Stop();

    // The agent's own output: writes to the regular file fd is open on cost the reader no record
    // where it lies on a marked file system. A descriptor of it is kept and an ignore mark placed
    // on its inode in this group, and again in every group a later AddTree makes, until
    // StopIgnoringOwnOutput or the end of this object. The mark hides the file's writes of every
    // process from the trees. False with errno set for a descriptor that is not open on a
    // regular file (EINVAL) or a mark the kernel refused. Any thread.
    bool IgnoreOwnOutput(int fd);
    // Drops one of as many IgnoreOwnOutput calls as named the file fd is open on now (call it
    // before putting another file on that descriptor).
    void StopIgnoringOwnOutput(int fd);

    // How many bytes may wait in the kernel's queue before the reader gives them up as lost (and
    // its sink catches up); the queue itself is unlimited.
    void SetQueueCap(size_t nBytes) { m_nQueueCapBytes = nBytes; }
    static const size_t kDefaultQueueCapBytes = 32u << 20;
    // Directory paths kept at most, by handle; past it the cache starts afresh.
    static const size_t kMaxCachedDirs = 1u << 16;

    struct stCounts {
        uint64_t nRecords = 0;     // records read
        uint64_t nOwn = 0;         // dropped: the reader's own process acted
        uint64_t nOutside = 0;     // dropped: not in a tree (or in a refused directory)
        uint64_t nReported = 0;    // given to the sink as file events
        uint64_t nUnresolved = 0;  // dropped: the directory was gone before it could be named
        uint64_t nLosses = 0;      // overflows and caps
        uint64_t nResolved = 0;    // handles turned into paths (cache misses)
        size_t nCached = 0;        // directories in the cache now
    };
    stCounts GetCounts();

    // The reader's step on one buffer of records; the thread uses it for every read, tests feed
    // it records they made. On the reader's thread only (or, in tests, with no reader running).
    void HandleBuffer(const unsigned char* pBuf, size_t nLen);

private:
    enum enDirState : uint8_t { kOutside, kRefused, kReported };
    struct stDirEntry {
        std::string strPath;
        enDirState state = kOutside;
    };
    struct stMount {
        uint64_t nFsId = 0;
        UniqueFd fd;  // a directory of the mount, for open_by_handle_at
    };

    bool Open(int& nErr) FW_REQUIRES(m_mutex);
    // 0, or the errno that refused the mark; none is placed without a group.
    int PlaceOutputIgnore(const COwnOutputFiles::stFile& file) FW_REQUIRES(m_mutex);
    // Marks the file system of strDir and keeps a descriptor of its mount; 0 or the errno.
    int MarkFileSystem(const std::string& strDir) FW_REQUIRES(m_mutex);
    void Run();
    void ReadAll();
    // More than the cap waits: read and drop until the queue is empty, then say the loss.
    void DropBacklog();
    void OnLoss();
    void RefreshTrees();
    void HandleRecord(const stTreeRecord& record);
    // The cached entry of a directory handle, resolving it on a miss; null when it cannot be named.
    const stDirEntry* FindDir(const stFidRef& dir);
    bool Resolve(const stFidRef& dir, std::string& strPath);
    stDirEntry MakeEntry(const std::string& strPath, bool bNewDir);
    // The tree strPath lies in; null when none.
    const std::string* TreeOf(const std::string& strPath) const;
    void ForgetBelow(const std::string& strDir);
    void Cache(const stFidRef& fid, stDirEntry entry);

    IFanotifyTreeSink& m_sink;
    const uint32_t m_nOwnPid;
    std::atomic<size_t> m_nQueueCapBytes{kDefaultQueueCapBytes};

    filewatch::Mutex m_mutex;  // guards what follows, up to the reader's own
    UniqueFd m_group FW_GUARDED_BY(m_mutex);
    UniqueFd m_wake FW_GUARDED_BY(m_mutex);
    std::thread m_thread FW_GUARDED_BY(m_mutex);
    std::vector<std::string> m_vecTrees FW_GUARDED_BY(m_mutex);
    std::vector<stMount> m_vecMounts FW_GUARDED_BY(m_mutex);  // closed only once the reader has ended
    std::atomic<uint64_t> m_nGeneration{0};
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_nGroupFd{-1};
    // Taken under m_mutex, so that a group being made or closed is never marked half-way.
    COwnOutputFiles m_outputs;

    // The reader's own.
    uint64_t m_nSeenGeneration = UINT64_MAX;
    std::vector<std::string> m_vecReaderTrees;
    std::vector<std::pair<uint64_t, int>> m_vecReaderMounts;
    std::unordered_map<std::string, stDirEntry> m_mapDirs;
    struct timespec m_tsDrained;  // the last read that found the queue empty began then
    uint64_t m_nLastCapCheckMs = 0;

    std::atomic<uint64_t> m_nRecords{0};
    std::atomic<uint64_t> m_nOwn{0};
    std::atomic<uint64_t> m_nOutside{0};
    std::atomic<uint64_t> m_nReported{0};
    std::atomic<uint64_t> m_nUnresolved{0};
    std::atomic<uint64_t> m_nLosses{0};
    std::atomic<uint64_t> m_nResolved{0};
    std::atomic<size_t> m_nCached{0};
};
