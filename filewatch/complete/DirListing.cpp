#include "filewatch/complete/DirListing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/UniqueFd.h"
#include "filewatch/FileWatchPrivate.h"

namespace {

// File times come from a clock coarser than the one read at registration, and a few file systems
// keep whole seconds: a file written just after the registration may carry a time just before it.
const time_t kSinceMarginSec = 1;

bool IsBefore(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

CDirListing::CDirListing(CFileWatchPrivate& engine) : m_engine(engine) {}

void CDirListing::NoteRegistration(const std::string& path)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec -= kSinceMarginSec;
    zul::CMutexLockUtil lock(&m_mutexRegistration);
    m_mapRegisteredAt.emplace(path, ts);
}

void CDirListing::ForgetRegistrations()
{
    zul::CMutexLockUtil lock(&m_mutexRegistration);
    m_mapRegisteredAt.clear();
}

CDirListing::AuditWalkScope::AuditWalkScope(CDirListing& listing) : m_listing(listing)
{
    zul::CMutexLockUtil lock(&m_listing.m_mutexAudit);
    m_previous = m_listing.m_auditThread;
    m_listing.m_auditThread = std::this_thread::get_id();
}

CDirListing::AuditWalkScope::~AuditWalkScope()
{
    zul::CMutexLockUtil lock(&m_listing.m_mutexAudit);
    m_listing.m_auditThread = m_previous;
}

void CDirListing::BeginWalk(const stMonitorPath& record)
{
    // A walk left unfinished (an exception from a handler) leaves its last directory here.
    if (m_bHasAsked) Settle();
    m_bWalking = true;
    {
        zul::CMutexLockUtil lock(&m_mutexAudit);
        m_bAuditWalk = m_auditThread == std::this_thread::get_id();
    }
    m_bHasSince = false;
    if (!record.bNewDir && !m_bAuditWalk) {
        zul::CMutexLockUtil lock(&m_mutexRegistration);
        auto it = m_mapRegisteredAt.find(record.strPath);
        if (it != m_mapRegisteredAt.end()) {
            m_tsSince = it->second;
            m_bHasSince = true;
            m_mapRegisteredAt.erase(it);
        }
    }
}

void CDirListing::EndWalk()
{
    if (m_bHasAsked) Settle();
    m_bWalking = false;
    m_bAuditWalk = false;
    m_bHasSince = false;
}

void CDirListing::OnDirAsked(const std::string& path, bool bNewDir, bool bAccepted)
{
    if (m_bHasAsked) Settle();
    if (!bAccepted) return;
    Inotify* pInotify = m_engine.GetInotify();
    if (pInotify == nullptr) return;
    m_asked.strPath = path;
    // Watched already (a tree registered twice, a directory reached again): nothing was missed.
    m_asked.bWasWatched = pInotify->FindWatch(path) != nullptr;
    m_asked.listing = LIST_NONE;
    m_asked.bAdded = false;
    m_asked.bRead = false;
    if (m_engine.IsCompleteReport()) {
        if (bNewDir || m_bAuditWalk) {
            m_asked.listing = LIST_ALL;
        } else if (m_bWalking && m_bHasSince) {
            m_asked.listing = LIST_SINCE;
        }
    }
    m_bHasAsked = true;
}

void CDirListing::Settle()
{
    m_bHasAsked = false;
    if (m_asked.bWasWatched) return;
    Inotify* pInotify = m_engine.GetInotify();
    const bool bWatched = m_asked.bAdded || (pInotify != nullptr && pInotify->FindWatch(m_asked.strPath) != nullptr);
    {
        zul::CMutexLockUtil lock(&m_mutexCounts);
        if (bWatched) {
            ++m_nWatched;
        } else {
            ++m_nUnwatched;
            m_strLastUnwatched = m_asked.strPath;
        }
    }
    if (bWatched && m_asked.listing != LIST_NONE && !m_asked.bRead) List(m_asked.strPath, m_asked.listing);
}

void CDirListing::OnDirRead()
{
    if (!m_bHasAsked) return;
    // The walk reads only a directory it has just watched: settling it needs no lookup.
    m_asked.bAdded = true;
    if (m_asked.bWasWatched || m_asked.listing == LIST_NONE) return;
    m_asked.bRead = true;
    // Made at the first file: most directories of a tree hold only directories.
    m_asked.strPrefix.clear();
}

void CDirListing::OnDirFile(int nDirFd, const char* pszName, unsigned char uType)
{
    if (!m_bHasAsked || !m_asked.bRead) return;
    // Spelled as the inotify pass spells the paths of its events.
    if (m_asked.strPrefix.empty()) m_asked.strPrefix = zul::CFileInfo(m_asked.strPath).absoluteFilePath() + "/";
    ListEntry(nDirFd, pszName, uType, m_asked.listing, m_asked.strPrefix);
}

void CDirListing::List(const std::string& strDir, enListing listing)
{
    UniqueDir pDir = OpenDirStream(strDir.c_str());
    if (pDir == nullptr) return;
    const int nDirFd = dirfd(pDir.get());
    // Spelled as the inotify pass spells the paths of its events.
    const std::string strPrefix = zul::CFileInfo(strDir).absoluteFilePath() + "/";
    while (struct dirent* pEntry = readdir(pDir.get()))
        ListEntry(nDirFd, pEntry->d_name, pEntry->d_type, listing, strPrefix);
}

void CDirListing::ListEntry(int nDirFd, const char* pszName, unsigned char uType, enListing listing,
                            const std::string& strPrefix)
{
    if (uType != DT_REG && uType != DT_UNKNOWN) return;
    // A listing of everything needs no stat for what the directory says is a regular file.
    if (listing == LIST_SINCE || uType == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(nDirFd, pszName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
        if (listing == LIST_SINCE && IsBefore(st.st_ctim, m_tsSince)) return;
    }
    m_engine.OnFileAdd(strPrefix + pszName);
    ++m_nListed;
}

void CDirListing::GetCounts(uint64_t& nWatched, uint64_t& nUnwatched, std::string& strLastUnwatched)
{
    zul::CMutexLockUtil lock(&m_mutexCounts);
    nWatched = m_nWatched;
    nUnwatched = m_nUnwatched;
    strLastUnwatched = m_strLastUnwatched;
}
