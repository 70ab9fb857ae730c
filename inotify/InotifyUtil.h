// A thin object layer over one inotify instance: watches, parsed events, the recursive directory
// walk, mask names and the kernel's per-user limits. The single-watch operations report failure by
// an InotifyException; the walk, AddFile, AddLog and RemoveTree never throw and say it in their
// return value (and the walk in its report).
#pragma once

#include <sys/inotify.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/zul.h"

// Default visibility: one set of symbols for the library and an agent built with -fvisibility=hidden.
#pragma GCC visibility push(default)

class Inotify;
class InotifyWatch;

/// The kernel's inotify limits under /proc/sys/fs/inotify (see Inotify::GetCapability).
enum InotifyCapability_t {
    IN_CAP_MAX_QUEUED_EVENTS = 0,
    IN_CAP_MAX_USER_INSTANCES = 1,
    IN_CAP_MAX_USER_WATCHES = 2,
};

/// What every throwing operation of this header throws (by value; catch by const reference).
/// Not derived from std::exception, so a catch (std::exception&) does not see it.
class InotifyException {
public:
    InotifyException(const std::string& msg = "", int nErrno = 0, void* pSrc = nullptr)
        : m_strMsg(msg), m_nErrno(nErrno), m_pSrc(pSrc)
    {
    }

    /// "signature of the operation: what failed".
    const std::string& GetMessage() const { return m_strMsg; }
    /// The errno of the failing call (EINVAL for a bad argument, EBUSY for a closed instance or
    /// a path already watched, EIO for a limit file that could not be read or written).
    int GetErrorNumber() const { return m_nErrno; }
    /// The Inotify or InotifyWatch that threw (not owned; null from the static operations and
    /// the constructor).
    void* GetSource() const { return m_pSrc; }

protected:
    std::string m_strMsg;
    int m_nErrno;
    void* m_pSrc;
};

/// One event as the instance queued it: a plain value the caller copies out with
/// Inotify::GetEvent. Not synchronised: one thread per object.
class InotifyEvent {
public:
    /// An empty event: mask 0, no name, no watch.
    InotifyEvent();
    /// Reads a kernel record (which need not be aligned; its name is copied). pWatch is not owned.
    InotifyEvent(const inotify_event* pEvt, InotifyWatch* pWatch);

    /// The kernel's mask bits of the record (IN_*).
    uint32_t GetMask() const { return m_uMask; }
    /// Pairs an IN_MOVED_FROM with its IN_MOVED_TO; 0 for other events.
    uint32_t GetCookie() const { return m_uCookie; }
    /// The entry's name within the watched directory; empty for an event on the watch itself.
    const std::string& GetName() const { return m_strName; }
    /// The watch the event came on, owned by the instance; null when it was removed while the
    /// event was queued. A copy taken out of the queue is not detached by a later removal: use
    /// the pointer only under Inotify::GetMutex(), before anyone can remove the watch.
    InotifyWatch* GetWatch() { return m_pWatch; }
    /// The watch's descriptor, or -1 without a watch.
    int32_t GetDescriptor() const;
    /// The watch's path, "/", and the entry name (so "dir/" for an event on the watch itself);
    /// empty for an event without a watch (a default event, or one whose watch was removed while
    /// it was queued). Reads the watch: the same care as GetWatch().
    std::string GetFName();

    /// True when every bit of uType is set in uValue; false for uType 0.
    static bool IsType(uint32_t uValue, uint32_t uType);
    /// IsType on this event's mask.
    bool IsType(uint32_t uType) const { return IsType(m_uMask, uType); }

    /// The value of a mask name ("IN_CREATE", "IN_MOVE", "IN_ALL_EVENTS", ...); 0 for a name it
    /// does not know.
    static uint32_t GetMaskByName(const std::string& rName);
    /// Replaces rStr with the comma-separated names of the bits in uValue, a combined name
    /// (IN_ALL_EVENTS, IN_CLOSE, IN_MOVE) in place of the bits it covers.
    static void DumpTypes(uint32_t uValue, std::string& rStr);
    /// DumpTypes on this event's mask.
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

/// One watched path. Made with new by the caller; Inotify::Add hands it to the instance, which
/// deletes it in Remove, RemoveTree, RemoveAll, Close and its destructor (so never give Add a
/// watch on the stack or one owned elsewhere). Its operations take the owner's lock.
class InotifyWatch {
public:
    /// A watch not yet added: no descriptor, no owner. uMask is the IN_* mask it will ask for;
    /// a disabled watch is registered by path but has no kernel watch until SetEnabled(true).
    InotifyWatch(const std::string& rPath, int32_t uMask, bool fEnabled = true);
    ~InotifyWatch() = default;
    InotifyWatch(const InotifyWatch&) = delete;
    InotifyWatch& operator=(const InotifyWatch&) = delete;

    /// The path as given; the instance keys its watches by this text.
    const std::string& GetPath() const { return m_strPath; }
    uint32_t GetMask() const { return m_uMask; }
    /// The kernel's watch descriptor; -1 while disabled, not added, or ended by the kernel.
    int32_t GetDescriptor() const { return m_nWd; }
    /// The instance that owns it; null before Add.
    Inotify* GetInotify() { return m_pOwner; }
    bool IsEnabled() const { return m_bEnabled; }

    /// Replaces the mask; on an added, enabled watch also the kernel's. Throws when the kernel
    /// refuses, or when the path now leads to another object (EINVAL; that object's new kernel
    /// watch is undone); the old mask stays then.
    void SetMask(uint32_t uMask);
    /// Adds or removes the kernel watch of an added watch (no-op when unchanged). Throws with the
    /// kernel's errno, or EBUSY when the path now leads to an object another watch holds.
    void SetEnabled(bool fEnabled);
    /// The kernel ended this watch (IN_IGNORED or IN_ONESHOT): forgets its descriptor. Called by
    /// the instance while parsing; throws EINVAL on a watch already disabled.
    void __Disable();

private:
    friend class Inotify;

    std::string m_strPath;
    uint32_t m_uMask;
    int32_t m_nWd;
    Inotify* m_pOwner;
    bool m_bEnabled;
};

/// The callback a directory walk asks before each directory watch. Not owned by the walk; it
/// must outlive the walk it is given to.
class IWatcherEventNotify {
public:
    IWatcherEventNotify() {}
    /// Asked on the walking thread, without the instance's lock, before path (the directory,
    /// resolved when a link led to it) is watched: false skips it and all below it. The walk
    /// watches path as it stands on return, so an override may rewrite it. The default says yes.
    virtual bool AddDirNofiy(std::string& path, bool bNewDir);

protected:
    ~IWatcherEventNotify() = default;
};

/// True when path is a directory or a link to one. resolved is path itself, or for a link its
/// target as the link spells it (one level, a relative target put under the link's directory):
/// not a canonical path. Never throws.
bool GetRealDir(const std::string& path, std::string& resolved);

/// Which links a walk follows. Never one that leads to "/", to an ancestor of a tree, or into a
/// pseudo file system (proc, sysfs, devtmpfs, devpts, cgroup, debugfs, tracefs, securityfs): each
/// of those would spend the budget outside the trees. In the walk of a directory that appeared
/// later (bNewDir), only one that leads into a tree: whoever can write into a tree could otherwise
/// point the watcher anywhere. Nor one that leads into another watched tree: that tree is
/// watched, and reported, under its own name. The top directory of a walk that is not new is the
/// registration itself and is always followed.
struct InotifyWalkRules {
    /// Real paths of the watched trees; asked on the walking thread, without the instance's
    /// lock, only when the walk meets its first link. Empty: the walk's top is the only tree.
    std::function<std::vector<std::string>()> fnTrees;
    /// The real path of the watched tree the walk belongs to; empty: the deepest of fnTrees that
    /// holds the walk's top.
    std::string strOwnTree;
    /// Links the walk may follow are not walked but set aside in the report (vecLinksAside), so
    /// that the trees themselves are watched first and link targets get what they leave.
    bool bSetLinksAside = false;
    /// The top is such a link, set aside by an earlier walk: it is spelled as that walk spelled
    /// it (its subdirectories below the link's name), and not rewritten to its target.
    bool bTopIsSetAsideLink = false;
    /// Told as the walk begins to read a directory it has just watched (the one it asked its
    /// callback about last), then of each entry there that may be a regular file (DT_REG, or a
    /// type the file system does not say), with the directory's descriptor: so that a caller that
    /// lists what the directory holds needs no read of its own. Called on the walking thread,
    /// without the instance's lock; the walk then reads the whole directory for them, past the
    /// limits that end its queueing.
    std::function<void()> fnDirRead;
    std::function<void(int nDirFd, const char* pszName, unsigned char uType)> fnFile;
};

/// What a walk left unwatched, and why.
/// Filled in by the walk, never cleared by it: give each walk a fresh one.
struct InotifyWalkReport {
    /// A link the walk did not follow.
    struct Link {
        std::string strLink;    ///< as the walk spells it
        std::string strTarget;  ///< its real path
        std::string strReason;  ///< why, for a person to read
    };
    /// Watches the walk added.
    int nAdded = 0;
    /// The budget ran out with directories still to look at: those found so far (what lies below
    /// them is not known).
    bool bBudgetSpent = false;
    size_t nLeftByBudget = 0;  ///< directories found and not looked at when the budget ran out
    /// Those, and the subdirectories of the directory that took the last watch, as the walk
    /// spells them (at most kMaxRetry), so that they can be walked once watches are free.
    std::vector<std::string> vecLeftByBudget;
    /// Directories the kernel refused: their path is too long, or its watch limit is reached.
    size_t nPathTooLong = 0;
    size_t nWatchLimit = 0;
    /// Those directories as the walk spells them, so they can be tried again (at most kMaxRetry).
    std::vector<std::string> vecRetry;
    /// Links not followed that no earlier walk of the instance reported (each is logged once).
    std::vector<Link> vecLinks;
    /// Directories whose scan a count limit ended (more than 10000 subdirectories in one, or more
    /// than 100000 waiting in the walk): what they hold beyond it is not watched. The first
    /// kMaxRetry of them, as the walk spells them.
    size_t nCountLimited = 0;
    std::vector<std::string> vecCountLimited;
    /// With InotifyWalkRules::bSetLinksAside: the links the walk may follow and did not, as it
    /// spells them, their targets not watched yet (at most kMaxRetry).
    std::vector<std::string> vecLinksAside;

    /// Bound of vecRetry, so a refused tree cannot make the report as large as the tree.
    static const size_t kMaxRetry = 1000;
};

/// One inotify instance. Its operations may be called from several threads: each takes the
/// instance's own lock, which is always the innermost lock of its caller. The lock is never held
/// while the walk sleeps or asks its callback, so a caller may hold any lock of its own around
/// any operation here. Callers that need several calls to be atomic hold GetMutex() around them.
class Inotify {
public:
    /// Opens the instance, close-on-exec and blocking. Throws with the kernel's errno (EMFILE
    /// at the per-user instance limit).
    Inotify();
    /// Close().
    ~Inotify();
    Inotify(const Inotify&) = delete;
    Inotify& operator=(const Inotify&) = delete;

    /// Removes and deletes every watch and closes the descriptor; a second call does nothing.
    /// Afterwards Add, Remove, SetNonBlock and SetCloseOnExec throw EBUSY.
    void Close();
    /// Registers a watch made with new and, when it is enabled, its kernel watch; the instance
    /// owns it from then on. Throws, leaving the watch the caller's: EINVAL for null, EBUSY when
    /// closed or when the path, or the object it leads to, is already watched (the other
    /// watch's mask is put back), the kernel's errno otherwise (ENOSPC at the watch limit).
    void Add(InotifyWatch* pWatch);
    /// Add(&rWatch): rWatch must still have been made with new.
    void Add(InotifyWatch& rWatch) { Add(&rWatch); }
    /// Removes the watch and its kernel watch, detaches it from queued events and deletes it.
    /// Throws EINVAL for null, EBUSY when closed, the kernel's errno when it refuses the removal
    /// (the watch stays registered then).
    void Remove(InotifyWatch* pWatch);
    /// Remove(&rWatch); rWatch is deleted.
    void Remove(InotifyWatch& rWatch) { Remove(&rWatch); }
    /// Removes and deletes every watch, detaches every queued event; never throws.
    void RemoveAll();
    /// Removes the watch registered under rPath and every watch below it (rPath + "/..."); never
    /// throws. Returns how many went.
    size_t RemoveTree(const std::string& rPath);

    /// The watch with this kernel descriptor, or null. Owned by the instance: hold GetMutex()
    /// for as long as the pointer is used, or another thread may remove and delete it.
    InotifyWatch* FindWatch(int iDescriptor);
    /// The watch registered under exactly this path text (no resolution), or null; as above.
    InotifyWatch* FindWatch(const std::string& rPath);

    /// One read of the descriptor, its records parsed and queued (see ParseEventBuffer). Holds
    /// the instance's lock through the read, so call it on a descriptor made non-blocking, or
    /// every other caller waits with it. Returns quietly on EAGAIN and on EINTR (fNoIntr: reads
    /// again after EINTR instead); throws on any other read error (EBADF once closed).
    void WaitForEvents(bool fNoIntr = false);
    /// WaitForEvents(false) that says how many bytes the read gave: 0 when nothing was pending
    /// (EAGAIN) or the read was interrupted, so a caller can read until the kernel holds nothing.
    size_t ReadEvents();
    /// Moves the oldest queued event into *pEvt (copied: the caller owns it); false when the
    /// queue is empty. Throws EINVAL for null.
    bool GetEvent(InotifyEvent* pEvt);
    bool GetEvent(InotifyEvent& rEvt) { return GetEvent(&rEvt); }
    /// Copies the oldest queued event into *pEvt and leaves it queued; as GetEvent otherwise.
    bool PeekEvent(InotifyEvent* pEvt);
    bool PeekEvent(InotifyEvent& rEvt) { return PeekEvent(&rEvt); }
    /// Events queued and not yet taken.
    size_t GetEventCount();
    /// Watches registered (directories and single files, enabled or not).
    size_t GetWatchCount() const;
    /// The instance's descriptor (still the instance's: never close it), for poll or epoll; -1
    /// once closed.
    int GetDescriptor() const { return m_nFd; }

    /// Sets or clears O_NONBLOCK on the descriptor. Throws EBUSY when closed, the errno of fcntl
    /// otherwise.
    void SetNonBlock(bool fNonBlock);
    /// Sets or clears FD_CLOEXEC (set from the start); throws as SetNonBlock.
    void SetCloseOnExec(bool fClOnEx);

    /// Queue-overflow records seen since the instance was opened: each means events were lost.
    uint64_t GetOverflowCount() const { return m_nOverflowCount.load(); }

    /// While set, every walk in progress or begun ends at its next step (before its next
    /// candidate or directory entry), so an owner that is stopping need not sit out its pauses.
    void SetWalkAbort(bool bAbort) { m_bWalkAbort = bAbort; }

    /// The recursive walk: breadth first, within nBudget watches (negative: no limit), asking
    /// pNotify (may be null) before each directory; nRecursion 0 watches the top only, any other
    /// value the whole tree (it is no depth). Runs on the caller's thread and may take seconds:
    /// it pauses every 32 directories and every 25 subdirectories read (files, FIFOs and the
    /// like do not count) so that a large tree does not take a core, and takes the instance's
    /// lock only per step. One walk per instance at a time: pNotify is kept in the instance, so a walk begun on another
    /// thread replaces the callback of one in progress. Rewrites path to the top as watched (a link's target). Returns
    /// 0 when the top is no directory, the budget is 0, or the top of a bNewDir walk is a link it may not follow; else
    /// 1, even if the kernel refused the top's watch (the report counts the watches). Never throws. The watches it adds
    /// are the instance's.
    int AddDir(std::string& path, int nRecursion, int nBudget, IWatcherEventNotify* pNotify, bool bNewDir);
    /// The same walk, following links by the rules given, and saying what it left unwatched.
    int AddDir(std::string& path, int nRecursion, int nBudget, IWatcherEventNotify* pNotify, bool bNewDir,
               const InotifyWalkRules& rules, InotifyWalkReport& report);
    /// Watches one path with the directory mask, no walk; 1 when added, 0 when refused (already
    /// watched, gone, a kernel limit). Never throws.
    int AddFile(std::string& path);
    /// Watches one file for IN_MODIFY only; returns as AddFile.
    int AddLog(std::string& path);
    /// GetWatchCount(): every watch, single files included.
    int GetWatchedDirCount();

    /// The /proc/sys/fs/inotify file of a limit; throws EINVAL for a value outside the enum.
    static std::string GetCapabilityPath(InotifyCapability_t cap);
    /// Reads a limit. Throws with errno when the file cannot be opened, EIO when it holds no number.
    static uint32_t GetCapability(InotifyCapability_t cap);
    /// Writes a limit, for the whole machine (needs root). Throws with errno when the file cannot
    /// be opened or the kernel refuses the value, EIO when nothing could be written.
    static void SetCapability(InotifyCapability_t cap, uint32_t val);

    /// The instance's own lock (recursive), which every operation takes. Hold it around several
    /// calls that must be atomic, or while using a watch pointer; never across a callback, a
    /// pause or a lock of the caller's taken after it.
    zul::CMutexUtil* GetMutex() FW_RETURN_CAPABILITY(m_mutexInotify) { return &m_mutexInotify; }

    /// Parses one buffer of kernel records (as read from the descriptor) and queues the events.
    /// WaitForEvents uses it for every read; tests and fuzzers feed it bytes directly. A record
    /// of no known watch is dropped (an overflow record only counted); a truncated record ends
    /// the buffer; an IN_IGNORED or a one-shot event disables its watch. Never throws.
    void ParseEventBuffer(const unsigned char* pBuf, size_t nLen);

    /// What a directory watch asks for: IN_MODIFY, IN_CLOSE_WRITE, IN_MOVED_FROM, IN_MOVED_TO,
    /// IN_CREATE, IN_DELETE (and IN_IGNORED, which the kernel sends anyway).
    static const uint32_t kDirWatchMask = 0x83CA;
    /// Bytes of one read: hundreds of records with short names.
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
    void NoteCountLimit(const std::string& path, WalkContext& walk);
    void SetLinkAside(const std::string& rLink, const std::string& rTarget, WalkContext& walk);
    // Hands what the budget left to the report; pLastWatched: the directory that took the last
    // watch, whose subdirectories were not read yet (null when none).
    template <class Queue>
    void KeepLeftByBudget(Queue& queue, const std::string* pLastWatched, WalkContext& walk);
    int AddSingleWatch(const std::string& path, uint32_t uMask);
    // One read (again after EINTR when fNoIntr), parsed; the bytes it gave.
    size_t ReadOnce(bool fNoIntr);
    /// Undoes an inotify_add_watch of rPath that reached an object other than the caller's: puts
    /// back the mask of the watch that owns the descriptor, or ends a kernel watch nobody owns.
    void UndoForeignAdd(int nWd, const std::string& rPath);
    /// Detaches queued events from a watch about to be deleted (null: from every watch).
    void DetachEvents(const InotifyWatch* pWatch) FW_REQUIRES(m_mutexInotify);
    // A free slot at the tail of the event queue.
    InotifyEvent& NextEventSlot() FW_REQUIRES(m_mutexInotify);
    // The index entries: where the watch with nWd, or the path, is or would go.
    std::vector<InotifyWatch*>::iterator LowerByWd(int32_t nWd) FW_REQUIRES(m_mutexInotify);
    std::vector<InotifyWatch*>::iterator LowerByPath(std::string_view path) FW_REQUIRES(m_mutexInotify);
    void IndexWd(InotifyWatch* pWatch) FW_REQUIRES(m_mutexInotify);
    void UnindexWd(const InotifyWatch* pWatch) FW_REQUIRES(m_mutexInotify);

    // Innermost of every caller's locks (see the class comment).
    mutable zul::CMutexUtil m_mutexInotify;
    int m_nFd;
    // The watches as sorted vectors of pointers, each keyed by what it reads from the watch
    // itself (8 bytes a watch, where a tree's node took 48): those with a kernel watch by
    // descriptor (the kernel hands them out rising, so a new one goes at the end), and every
    // watch by path. A watch leaves both before its key changes or it is deleted.
    std::vector<InotifyWatch*> m_vecByWd FW_GUARDED_BY(m_mutexInotify);
    std::vector<InotifyWatch*> m_vecByPath FW_GUARDED_BY(m_mutexInotify);
    alignas(inotify_event) unsigned char m_byReadBuf[kReadBufSize];
    // The queued events are m_vecEvent[m_nEventHead, m_nEventTail). Slots past the tail are kept
    // with their names' storage (a few, past a burst), so that queueing costs no allocation.
    std::vector<InotifyEvent> m_vecEvent FW_GUARDED_BY(m_mutexInotify);
    size_t m_nEventHead FW_GUARDED_BY(m_mutexInotify) = 0;
    size_t m_nEventTail FW_GUARDED_BY(m_mutexInotify) = 0;
    int m_nDirScanCount;
    std::atomic<IWatcherEventNotify*> m_pNotify;
    std::atomic<uint64_t> m_nOverflowCount;
    std::atomic<bool> m_bWalkAbort{false};
    // Links refused so far, each said once; bounded.
    std::set<std::string> m_setLinksSaid FW_GUARDED_BY(m_mutexInotify);
};

#pragma GCC visibility pop
