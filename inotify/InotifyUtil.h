// A thin object layer over one inotify instance: watches, parsed events, the recursive directory
// walk, mask names and the kernel's per-user limits. Every failure is an InotifyException.
#pragma once

#include <sys/inotify.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/zul.h"

// Default visibility: one set of symbols for the library and an agent built with -fvisibility=hidden.
#pragma GCC visibility push(default)

class Inotify;
class InotifyWatch;

enum InotifyCapability_t {
    IN_CAP_MAX_QUEUED_EVENTS = 0,
    IN_CAP_MAX_USER_INSTANCES = 1,
    IN_CAP_MAX_USER_WATCHES = 2,
};

class InotifyException {
public:
    InotifyException(const std::string& msg = "", int nErrno = 0, void* pSrc = nullptr)
        : m_strMsg(msg), m_nErrno(nErrno), m_pSrc(pSrc)
    {
    }

    const std::string& GetMessage() const { return m_strMsg; }
    int GetErrorNumber() const { return m_nErrno; }
    void* GetSource() const { return m_pSrc; }

protected:
    std::string m_strMsg;
    int m_nErrno;
    void* m_pSrc;
};

class InotifyEvent {
public:
    InotifyEvent();
    InotifyEvent(const inotify_event* pEvt, InotifyWatch* pWatch);

    uint32_t GetMask() const { return m_uMask; }
    uint32_t GetCookie() const { return m_uCookie; }
    const std::string& GetName() const { return m_strName; }
    InotifyWatch* GetWatch() { return m_pWatch; }
    int32_t GetDescriptor() const;
    /// The watch's path, "/", and the entry name; empty for an event without a watch (a default
    /// event, or one whose watch was removed while it was queued).
    std::string GetFName();

    static bool IsType(uint32_t uValue, uint32_t uType);
    bool IsType(uint32_t uType) const { return IsType(m_uMask, uType); }

    static uint32_t GetMaskByName(const std::string& rName);
    static void DumpTypes(uint32_t uValue, std::string& rStr);
    void DumpTypes(std::string& rStr) const;

private:
    friend class Inotify;

    // Reads a kernel record into this event, reusing the name's storage.
    void Assign(const inotify_event* pEvt, InotifyWatch* pWatch);

    uint32_t m_uMask;
    uint32_t m_uCookie;
    std::string m_strName;
    InotifyWatch* m_pWatch;
};

class InotifyWatch {
public:
    InotifyWatch(const std::string& rPath, int32_t uMask, bool fEnabled = true);
    ~InotifyWatch() = default;
    InotifyWatch(const InotifyWatch&) = delete;
    InotifyWatch& operator=(const InotifyWatch&) = delete;

    const std::string& GetPath() const { return m_strPath; }
    uint32_t GetMask() const { return m_uMask; }
    int32_t GetDescriptor() const { return m_nWd; }
    Inotify* GetInotify() { return m_pOwner; }
    bool IsEnabled() const { return m_bEnabled; }

    void SetMask(uint32_t uMask);
    void SetEnabled(bool fEnabled);
    /// The kernel ended this watch (IN_IGNORED or IN_ONESHOT).
    void __Disable();

private:
    friend class Inotify;

    std::string m_strPath;
    uint32_t m_uMask;
    int32_t m_nWd;
    Inotify* m_pOwner;
    bool m_bEnabled;
};

/// The callback a directory walk asks before each directory watch.
class IWatcherEventNotify {
public:
    IWatcherEventNotify() {}
    virtual bool AddDirNofiy(std::string& path, bool bNewDir);

protected:
    ~IWatcherEventNotify() = default;
};

bool GetRealDir(const std::string& path, std::string& resolved);

/// Which links a walk follows. Never one that leads to "/", to an ancestor of a tree, or into a
/// pseudo file system (proc, sysfs, devtmpfs, devpts, cgroup, debugfs, tracefs, securityfs): each
/// of those would spend the budget outside the trees. In the walk of a directory that appeared
/// later (bNewDir), only one that leads into a tree: whoever can write into a tree could otherwise
/// point the watcher anywhere. The top directory of a walk that is not new is the registration
/// itself and is always followed.
struct InotifyWalkRules {
    /// Real paths of the watched trees; asked only when the walk meets its first link.
    std::function<std::vector<std::string>()> fnTrees;
};

/// What a walk left unwatched, and why.
struct InotifyWalkReport {
    struct Link {
        std::string strLink;    ///< as the walk spells it
        std::string strTarget;  ///< its real path
        std::string strReason;
    };
    int nAdded = 0;
    /// The budget ran out with directories still to look at: those found so far (what lies below
    /// them is not known).
    bool bBudgetSpent = false;
    size_t nLeftByBudget = 0;
    /// Directories the kernel refused: their path is too long, or its watch limit is reached.
    size_t nPathTooLong = 0;
    size_t nWatchLimit = 0;
    /// Those directories as the walk spells them, so they can be tried again (at most kMaxRetry).
    std::vector<std::string> vecRetry;
    /// Links not followed that no earlier walk of the instance reported (each is logged once).
    std::vector<Link> vecLinks;

    static const size_t kMaxRetry = 1000;
};

/// One inotify instance. Its operations may be called from several threads: each takes the
/// instance's own lock, which is always the innermost lock of its caller. The lock is never held
/// while the walk sleeps or asks its callback, so a caller may hold any lock of its own around
/// any operation here. Callers that need several calls to be atomic hold GetMutex() around them.
class Inotify {
public:
    Inotify();
    ~Inotify();
    Inotify(const Inotify&) = delete;
    Inotify& operator=(const Inotify&) = delete;

    void Close();
    void Add(InotifyWatch* pWatch);
    void Add(InotifyWatch& rWatch) { Add(&rWatch); }
    void Remove(InotifyWatch* pWatch);
    void Remove(InotifyWatch& rWatch) { Remove(&rWatch); }
    void RemoveAll();
    /// Removes the watch registered under rPath and every watch below it (rPath + "/..."); never
    /// throws. Returns how many went.
    size_t RemoveTree(const std::string& rPath);

    InotifyWatch* FindWatch(int iDescriptor);
    InotifyWatch* FindWatch(const std::string& rPath);

    void WaitForEvents(bool fNoIntr = false);
    bool GetEvent(InotifyEvent* pEvt);
    bool GetEvent(InotifyEvent& rEvt) { return GetEvent(&rEvt); }
    bool PeekEvent(InotifyEvent* pEvt);
    bool PeekEvent(InotifyEvent& rEvt) { return PeekEvent(&rEvt); }
    size_t GetEventCount();
    size_t GetWatchCount() const;
    int GetDescriptor() const { return m_nFd; }

    void SetNonBlock(bool fNonBlock);
    void SetCloseOnExec(bool fClOnEx);

    /// Queue-overflow records seen since the instance was opened: each means events were lost.
    uint64_t GetOverflowCount() const { return m_nOverflowCount.load(); }

    /// While set, every walk in progress or begun ends at its next step (before its next
    /// candidate or directory entry), so an owner that is stopping need not sit out its pauses.
    void SetWalkAbort(bool bAbort) { m_bWalkAbort = bAbort; }

    /// The recursive walk: breadth first, within nBudget watches (negative: no limit), asking
    /// pNotify before each directory. Rewrites path to the resolved directory path.
    int AddDir(std::string& path, int nRecursion, int nBudget, IWatcherEventNotify* pNotify, bool bNewDir);
    /// The same walk, following links by the rules given, and saying what it left unwatched.
    int AddDir(std::string& path, int nRecursion, int nBudget, IWatcherEventNotify* pNotify, bool bNewDir,
               const InotifyWalkRules& rules, InotifyWalkReport& report);
    int AddFile(std::string& path);
    int AddLog(std::string& path);
    int GetWatchedDirCount();

    static std::string GetCapabilityPath(InotifyCapability_t cap);
    static uint32_t GetCapability(InotifyCapability_t cap);
    static void SetCapability(InotifyCapability_t cap, uint32_t val);

    zul::CMutexUtil* GetMutex() { return &m_mutexInotify; }

    /// Parses one buffer of kernel records (as read from the descriptor) and queues the events.
    /// WaitForEvents uses it for every read; tests and fuzzers feed it bytes directly.
    void ParseEventBuffer(const unsigned char* pBuf, size_t nLen);

    static const uint32_t kDirWatchMask = 0x83CA;
    static const size_t kReadBufSize = 16384;

private:
    friend class InotifyWatch;

    struct WalkContext;
    int AddDirHelper(std::string& path, int nRecursion, int& nBudget, bool bNewDir);
    int AddDirHelperPri(const std::string& path, int& nBudget, bool bNewDir);
    int WalkTree(std::string& path, int nRecursion, int& nBudget, bool bNewDir, WalkContext& walk);
    // One candidate of a walk; uDirType is the entry's type from readdir (DT_UNKNOWN for the top).
    int WatchCandidate(const std::string& path, unsigned char uDirType, int& nBudget, bool bNewDir, WalkContext& walk);
    // False when the walk must not follow the link at rLink (and says so once).
    bool MayFollowLink(const std::string& rLink, bool bNewDir, WalkContext& walk);
    void NoteRefused(const std::string& path, int nErrno, WalkContext& walk);
    int AddSingleWatch(const std::string& path, uint32_t uMask);
    /// Undoes an inotify_add_watch of rPath that reached an object other than the caller's: puts
    /// back the mask of the watch that owns the descriptor, or ends a kernel watch nobody owns.
    void UndoForeignAdd(int nWd, const std::string& rPath);
    /// Detaches queued events from a watch about to be deleted (null: from every watch).
    void DetachEvents(const InotifyWatch* pWatch);
    // A free slot at the tail of the event queue.
    InotifyEvent& NextEventSlot();

    int m_nFd;
    std::map<int32_t, InotifyWatch*> m_mapDescWatch;
    std::map<std::string, InotifyWatch*> m_mapPathWatch;
    alignas(inotify_event) unsigned char m_byReadBuf[kReadBufSize];
    // The queued events are m_vecEvent[m_nEventHead, m_nEventTail). Slots past the tail are kept
    // with their names' storage, so that queueing costs no allocation once the queue has grown.
    std::vector<InotifyEvent> m_vecEvent;
    size_t m_nEventHead = 0;
    size_t m_nEventTail = 0;
    int m_nDirScanCount;
    std::atomic<IWatcherEventNotify*> m_pNotify;
    mutable zul::CMutexUtil m_mutexInotify;
    std::atomic<uint64_t> m_nOverflowCount;
    std::atomic<bool> m_bWalkAbort{false};
    // Links refused so far, each said once; under m_mutexInotify, bounded.
    std::set<std::string> m_setLinksSaid;
};

#pragma GCC visibility pop
