// The fanotify engine: one notification group with its epoll instance and "Fanotify" thread,
// the rule table, the inode table and its audit, the rate limit.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/Mutex.h"
#include "base/UniqueFd.h"
#include "fanotify/ContainerMount.h"
#include "fanotify/IProcFileDriver.h"
#include "fanotify/MarkKeeper.h"
#include "fanotify/OwnOutputFiles.h"
#include "host/zul.h"

// One inode-table entry: the path as registered and the fanotify mask it was marked with.
struct CPathNode {
    std::string strPath;
    unsigned int nMask = 0;
    // The file's ctime when it was marked or its last event was handled: a change after it whose
    // event the kernel dropped (a queue overflow) is found by comparing.
    struct timespec tsChange = {0, 0};
    // The file system of the file marked (st_dev; 0 unknown): the key alone cannot tell a file of
    // another file system with the same inode number.
    uint64_t nDevice = 0;
};

typedef int (*PfnFanotifyInit)(unsigned int flags, unsigned int event_f_flags);
typedef int (*PfnFanotifyMark)(int fanotify_fd, unsigned int flags, uint64_t mask, int dirfd, const char* pathname);

extern std::atomic<PfnFanotifyInit> pfnFanotifyInit;
extern std::atomic<PfnFanotifyMark> pfnFanotifyMark;

// The fanotify events a rule's type bits ask for (1 open, 2 modification).
unsigned int FanMaskFromTypeBits(int nEventMask);

class CFanotify : public IProcFileDriver, public zul::CThreadUtil {
public:
    CFanotify();
    ~CFanotify() override;

    bool Init() override;
    bool SetFileNotify(CFileWatchEventHandler* handler, std::list<stProcFileNode>& rules, int& nErrno,
                       bool bAppend) override;
    void ClearFileNotify() override;
    void SetEnableProcFile(bool bEnable) override;
    void ClearFileNotify(CFileWatchEventHandler* handler, std::list<stProcFileNode>& rules) override;
    void RemoveFileNotify(CFileWatchEventHandler* handler) override;
    void ReloadNofity() override;
    void ClearFileNotifyRules(bool bClearInode) override;
    void run() override;

    bool SetFileNotify(CFileWatchEventHandler* handler, const std::string& path, bool bMount, int nEventMask);
    void RemoveFileNotify(CFileWatchEventHandler* handler, const std::string& path, unsigned int nContainerInitPid);
    bool IsFileNotify(CFileWatchEventHandler* handler);

    bool Open();
    void SetContainerInstanceFlag(bool bContainer);
    bool IsInited();
    bool IsRateLimit();
    void ProcEvent();
    // Reads of the group that failed other than for want of events (each may have lost events).
    uint64_t GetReadErrorCount() const;
    void OnFileEvent(unsigned int nPid, unsigned int nType, std::string& path);
    // nValue goes to the handlers of the container engine: the init pid of the container whose
    // marked mount the event came from, 0 when unknown. The host engine always passes 0.
    void OnFileEvent(unsigned int nPid, unsigned long nValue, unsigned int nType, std::string& path);
    // Handler calls that threw (each caught, logged and passed over).
    uint64_t GetHandlerFailureCount() const;
    // Queue overflows the kernel reported (each lost events).
    uint64_t GetOverflowCount() const;
    // After events were dropped (a queue overflow, CPU relief), once the queue is read empty
    // (bDrained, or its FIONREAD says so) or a second has passed: every list-form file whose
    // ctime moved since its last event is reported as a modification, without a pid (the writer
    // is unknown).
    void ReportDroppedChangesIfDue(bool bDrained);
    // The marked names found to be links since the last call (kept up to a bound); returns how
    // many more were dropped.
    size_t TakeMarkLinkNotices(std::vector<stMarkLinkNotice>& vecNotices);
    static void StripContainerPathPrefix(std::string& path);
    void CheckRate();
    // Ends the thread: wakes it and waits for it. Run for every engine with a thread when the
    // process exits, before the agent's static services are destroyed.
    void StopThread();

    // Walks one buffer of the kernel's event metadata records; ProcEvent uses it for every read,
    // tests and fuzzers feed it bytes directly. Closes every descriptor the records carry.
    void ProcEventBuffer(const unsigned char* pBuf, size_t nLen);

    unsigned long GetInode(int fd);
    unsigned long GetInode(const char* path);
    bool CheckFileInode(unsigned long nInode, const char* path, std::string& strReportPath);
    void CheckAllFileNotify();
    bool FileInodeIsChange(std::map<uint64_t, CPathNode>::iterator& it) FW_REQUIRES(m_mutexPathNode);

    // Complete reporting (off by default): a marked file replaced at its path is marked again
    // as soon as its name comes back in its directory, and a minute after the rate limit took
    // the mount marks away (kProcFileRateLimitCoolDownMs) every rule is marked again, which ends the limit.
    void SetCompleteReport(bool bEnable);
    // What the thread runs: the directories of marked files had an entry come back; a turn.
    void CheckReplacedMarks();
    void ResumeAfterRateLimitIfDue();
    void ResumeAfterRateLimit();

    // This process's own output (its log, a redirected stdout): the regular file fd is open on
    // gets an ignore mark, so its writes cost no event through the marks of whole mounts. Kept on
    // a descriptor of the engine's own and placed again after every flush and group reset, until
    // StopIgnoringOwnOutput or the engine's end. A file a host rule marks by name, or whose
    // directory one marks, gets none: its events, other processes' writes among them, still come.
    // False for a descriptor that is not a regular file (EINVAL) or a mark the kernel refused.
    bool IgnoreOwnOutput(int fd);
    // Drops the ignore kept for the file fd is open on (one of as many calls as named it).
    void StopIgnoringOwnOutput(int fd);

private:
    static void AddToEpoll(int nEpollFd, int fd);
    // The ignore marks of the own output, placed (again) in the current group, or taken off a file
    // a rule marks by name. Takes the rule table's lock, then the list's: never call it with
    // the inode table's held.
    void PlaceOutputIgnores();
    std::vector<std::string> NamedRulePaths();
    static bool IsNamedByRule(const COwnOutputFiles::stFile& output, const std::vector<std::string>& vecNamed);
    // 0, or the errno of the refused mark; under the list's lock.
    int ApplyOutputIgnore(const COwnOutputFiles::stFile& output, const std::vector<std::string>& vecNamed);
    // ClearFileNotify's group swap, under the inode table's lock.
    void ReplaceGroup();
    // RemoveFileNotify's one-rule form, under the rule table's lock.
    void RemoveRule(CFileWatchEventHandler* handler, const std::string& path, unsigned int nContainerInitPid);
    // CheckReplacedMarks under the inode table's lock.
    void MarkReplacedNames();
    // With every path the inode table takes in.
    void KeepMarkedPath(const std::string& path) FW_REQUIRES(m_mutexPathNode);
    bool SetFileNotifyPrivate(const std::string& path, bool bMount, int nEventMask);
    bool UnSetFileNotifyPrivate(const std::string& path);
    // A container's mount, "/proc/PID/root/DIR", opened once inside the container's root and
    // marked through that descriptor; its mount is recorded with the container's init pid.
    bool MarkContainerMount(const std::string& path, uint32_t nInitPid, const std::string& strInside);
    void AddFileNotify(const char* path, CPathNode& node) FW_REQUIRES(m_mutexPathNode);
    // fanotify_mark on the current group; fails with EBADF (and a log line) before Init().
    int Mark(unsigned int flags, uint64_t mask, const char* path);
    // The same on the object a descriptor refers to.
    int MarkDescriptor(unsigned int flags, uint64_t mask, int fd);
    // A new group registered with a new epoll instance (and the wake descriptor).
    bool OpenGroup(int& nFanotifyFd, int& nEpollFd);
    // Descriptors replaced by ClearFileNotify() wait here until the thread no longer uses them.
    void RetireDescriptor(int fd);
    void CloseRetiredDescriptors();
    void WakeThread();
    void NoteReadError(int nErr);
    void NoteOverflow();
    void NoteEventsDropped();
    // The rate limit's cut: the marks of whole mounts and file systems go, which carry a flood;
    // the list form's marks of single files and directories stay.
    void ShedWideMarks();
    // CheckFileInode that also records the event's ctime (pCtime, when given) on the entry, and
    // gives the name the path is known by when it lies at or below the target of a marked link
    // (strAlias, else left empty).
    bool CheckFileInode(unsigned long nInode, const struct timespec* pCtime, const char* path,
                        std::string& strReportPath, std::string& strAlias);
    // Marks again a name of the inode table that is now a link: the object it leads to, opened
    // once and marked through that descriptor, unless the link rules of a directory walk refuse
    // it. Returns the mark's result, or kLinkRefused. Under m_mutexPathNode.
    int MarkLinkTarget(const std::string& strName, unsigned int nMask) FW_REQUIRES(m_mutexPathNode);
    static const int kLinkRefused = -2;
    // Why a marked name must not lead to strTarget; empty when it may. Under m_mutexPathNode.
    std::string LinkRefusal(const std::string& strTarget, const struct stat& st) FW_REQUIRES(m_mutexPathNode);
    // A name registered through the list form that is a link: its target's events come under it.
    void NoteRegisteredLink(const std::string& strName);
    void ForgetLinkedName(const std::string& strName);
    void ForgetLinkedNames();
    void AddLinkNotice(const stMarkLinkNotice& notice);
    void OnFileEvent(unsigned int nPid, unsigned long nValue, unsigned int nType, const std::string& path,
                     const std::string& strAlias);
    // One turn of the thread; false when the thread must end.
    bool Turn();
    void CallHandler(CFileWatchEventHandler* handler, unsigned int nPid, unsigned long nValue, unsigned int nType,
                     const std::string& path) FW_REQUIRES(m_mutexProcFileNode);
    void NoteHandlerFailure(const char* pszWhat, const std::string& path) FW_REQUIRES(m_mutexProcFileNode);

    friend class CFanotifyTestPeer;  // tests reach the tables and counters, and drive the thread's steps

    // Never held together: the inode table's and the rule table's. The rule table's is held
    // while the thread calls handlers, so it comes before every lock of the watch engine.
    zul::CMutexUtil m_mutexPathNode;
    zul::CMutexUtil m_mutexProcFileNode;
    uint64_t m_nLastInodeCheckTime;
    // The thread's own counters; atomic so that ProcEventBuffer may also be fed from another thread.
    std::atomic<uint64_t> m_nEventCount;
    std::atomic<uint64_t> m_nLastRateCheckTime;
    std::atomic<int> m_nFanotifyFd;
    std::atomic<int> m_nEpollFd;
    std::atomic<bool> m_bStop;
    std::atomic<bool> m_bInited;
    std::atomic<bool> m_bRateLimit;
    std::atomic<uint64_t> m_nRateLimitSince{0};  // clock reading of the last trip
    std::atomic<bool> m_bCompleteReport{false};
    CMarkKeeper m_markKeeper;  // its tables under m_mutexPathNode (its descriptor is atomic)
    std::map<uint64_t, CPathNode> m_mapPathNode FW_GUARDED_BY(m_mutexPathNode);
    std::map<CFileWatchEventHandler*, std::list<stProcFileNode>> m_mapProcFileNode FW_GUARDED_BY(m_mutexProcFileNode);
    std::atomic<bool> m_bContainerInstance;
    // Mirrors !m_mapPathNode.empty(), written under m_mutexPathNode: events skip the audit's
    // fstat while no file is audited.
    std::atomic<bool> m_bHasPathNodes;
    // The container engine's marked mounts, by mount identity, with their containers' init pids.
    fanotify_mount::CContainerMountTable m_mapMountInitPid;
    std::atomic<uint64_t> m_nReadErrorCount;
    std::atomic<uint64_t> m_nLastReadErrorLogTime;
    std::atomic<uint64_t> m_nOverflowCount{0};
    std::atomic<uint64_t> m_nLastOverflowLogTime{0};
    std::atomic<bool> m_bEventsLost{false};  // events dropped, not yet followed by the ctime check
    std::atomic<uint64_t> m_nEventsLostSince{0};
    std::atomic<uint64_t> m_nHandlerFailureCount{0};
    uint64_t m_nHandlerFailureWindowStart FW_GUARDED_BY(m_mutexProcFileNode) = 0;
    uint64_t m_nHandlerFailuresSaid FW_GUARDED_BY(m_mutexProcFileNode) = 0;

    // Marked names that are links: the real path each leads to -> the name; names whose link was
    // refused (a reload must not follow them either); the notices for the agent. Innermost, after
    // m_mutexPathNode.
    filewatch::Mutex m_mutexLinks;
    std::map<std::string, std::string> m_mapLinkedNames FW_GUARDED_BY(m_mutexLinks);
    std::set<std::string> m_setRefusedLinks FW_GUARDED_BY(m_mutexLinks);
    std::vector<stMarkLinkNotice> m_vecLinkNotices FW_GUARDED_BY(m_mutexLinks);
    size_t m_nLinkNoticesDropped FW_GUARDED_BY(m_mutexLinks) = 0;
    std::atomic<bool> m_bHasLinkedNames{false};

    COwnOutputFiles m_outputs;

    int m_nWakeFd;                    // eventfd in every epoll instance: a stop or a group swap wakes the thread
    filewatch::Mutex m_mutexRetired;  // innermost: held only to hand descriptors over
    std::vector<int> m_vecRetiredFds FW_GUARDED_BY(m_mutexRetired);
};
