// The listing of directories a walk has just put under watch. inotify reports only what happens
// after a watch exists: the files a directory already held by then (a tree copied or unpacked in,
// a tree the audit finds at a registered path, files written into a registered tree while its
// first walk had not reached them yet) are reported from here, through OnFileAdd, while complete
// reporting is on. It also counts, whatever the mode, which directories the walks were allowed to
// watch and got their watch, so a caller can say what is left unwatched.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>

#include "host/zul.h"

class CFileWatchPrivate;
struct stMonitorPath;

class CDirListing {
public:
    explicit CDirListing(CFileWatchPrivate& engine);
    CDirListing(const CDirListing&) = delete;
    CDirListing& operator=(const CDirListing&) = delete;

    // A registration made while complete reporting is on: its first walk lists the files changed
    // from now on (the earliest registration of a path counts until its walk begins).
    void NoteRegistration(const std::string& path);
    // Registrations whose walk never came (the engine stopped).
    void ForgetRegistrations();

    // Around one walk; walks run one at a time (the engine's walk lock), and the state of the
    // current one is kept here between these calls.
    void BeginWalk(const stMonitorPath& record);
    void EndWalk();
    // Each directory the walk asked about, with the handlers' answer, just before its watch is
    // added: the directory asked before it has its watch (or not) by now, and is settled.
    void OnDirAsked(const std::string& path, bool bNewDir, bool bAccepted);
    // The walk's own read of the directory asked last, once it has its watch: its regular files
    // are listed from it, and it is not read again (InotifyWalkRules::fnDirRead and fnFile).
    void OnDirRead();
    void OnDirFile(int nDirFd, const char* pszName, unsigned char uType);

    // Walks the audit starts on the calling thread, while one of these lives, list every file:
    // what the audit walks is a tree that appeared at, or replaced, a registered path.
    class AuditWalkScope {
    public:
        explicit AuditWalkScope(CDirListing& listing);
        ~AuditWalkScope();
        AuditWalkScope(const AuditWalkScope&) = delete;
        AuditWalkScope& operator=(const AuditWalkScope&) = delete;

    private:
        CDirListing& m_listing;
        std::thread::id m_previous;
    };

    // Directories the walks were allowed to watch, since the engine was made: those that got
    // their watch, those that did not (the kernel refused, or they went), the latest of these.
    void GetCounts(uint64_t& nWatched, uint64_t& nUnwatched, std::string& strLastUnwatched);

    // Files reported by listings since the engine was made.
    uint64_t GetListedCount() const { return m_nListed.load(); }

private:
    enum enListing { LIST_NONE, LIST_ALL, LIST_SINCE };

    // The directory asked last: settled when the walk asks the next one or ends.
    struct stAsked {
        std::string strPath;
        bool bWasWatched = false;
        enListing listing = LIST_NONE;
        bool bAdded = false;    // the walk read it, so this walk gave it its watch
        bool bRead = false;     // the walk read it, and listed it meanwhile
        std::string strPrefix;  // its files' paths begin so (made at its first file)
    };

    void Settle();
    void List(const std::string& strDir, enListing listing);
    // One entry of a directory being listed: reported when it is a regular file to list.
    void ListEntry(int nDirFd, const char* pszName, unsigned char uType, enListing listing,
                   const std::string& strPrefix);

    CFileWatchPrivate& m_engine;

    // These three are held only to hand a value over, and take no other lock.
    zul::CMutexUtil m_mutexAudit;
    zul::CMutexUtil m_mutexRegistration;
    zul::CMutexUtil m_mutexCounts;

    // The thread running an audit (audits run one at a time, under the engine's node-cache lock).
    std::thread::id m_auditThread FW_GUARDED_BY(m_mutexAudit);

    std::map<std::string, struct timespec> m_mapRegisteredAt FW_GUARDED_BY(m_mutexRegistration);

    // The current walk: touched only by the thread that holds the engine's walk lock (a lock of
    // another object, which the analysis cannot name here).
    bool m_bWalking = false;
    bool m_bAuditWalk = false;
    bool m_bHasSince = false;
    struct timespec m_tsSince = {0, 0};
    bool m_bHasAsked = false;
    stAsked m_asked;

    uint64_t m_nWatched FW_GUARDED_BY(m_mutexCounts) = 0;
    uint64_t m_nUnwatched FW_GUARDED_BY(m_mutexCounts) = 0;
    std::string m_strLastUnwatched FW_GUARDED_BY(m_mutexCounts);
    std::atomic<uint64_t> m_nListed{0};
};
