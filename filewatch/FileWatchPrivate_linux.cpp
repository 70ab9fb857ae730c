// The Linux half of the engine: directory registration, the inotify pass, the directory inode
// audit (proc-file routing: FileWatchProcFile_linux.cpp; container tracking and its queue:
// FileWatchContainer_linux.cpp).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <vector>

#include "base/PathChecks.h"
#include "fanotify/IProcFileDriver.h"
#include "filewatch/CallbackReentry.h"
#include "filewatch/EngineLog.h"
#include "filewatch/FileWatchPrivate.h"
#include "filewatch/Guarded.h"
#include "filewatch/InotifyBacklog.h"
#include "filewatch/InotifyOutcome.h"
#include "filewatch/WatchedTreeWalk.h"
#include "filewatch/complete/DirListing.h"
#include "filewatch/complete/OverflowRescan.h"
#include "filewatch/unbounded/UnboundedTrees.h"
#include "host/System.h"

namespace {

const uint64_t kBatchPauseMs = 200;
const size_t kEventsPerPause = 16;
const uint64_t kAuditIntervalMs = 600000;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Start

bool CFileWatchPrivate::InitInotifyWatcher()
{
    // Opened already (a second StartWatch): a new instance would leak this one and its watches.
    if (m_pInotify != nullptr) return true;
    try {
        m_pInotify = new Inotify();
    } catch (const InotifyException& e) {
        Log()->log(zul::ZUL_LOG_INFO, kLogSource, __LINE__, "failed to init inotify errno %d", e.GetErrorNumber(), "");
        m_pInotify = nullptr;
        return false;
    }
    try {
        m_pInotify->SetCloseOnExec(true);
        m_pInotify->SetNonBlock(true);
    } catch (const InotifyException& e) {
        // Not thrown into the agent's Init; a blocking instance would also stall the worker.
        Log()->log(zul::ZUL_LOG_INFO, kLogSource, __LINE__, "failed to init inotify errno %d", e.GetErrorNumber(), "");
        delete m_pInotify;
        m_pInotify = nullptr;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Directory watch registration

namespace {

// A relative registration is taken from the working directory of the moment it is made: events
// carry absolute paths, which the relative text would never prefix. An absolute one is kept as
// given, a final "/" included (it narrows the prefix).
std::string RegisteredForm(const std::string& path)
{
    if (path.empty() || path[0] == '/') return path;
    std::string strAbsolute = zul::CFileInfo(path).absoluteFilePath();
    if (path.back() == '/' && strAbsolute.back() != '/') strAbsolute.push_back('/');
    return strAbsolute;
}

bool IsAtOrBelow(const std::string& path, const std::string& strDir)
{
    return path.compare(0, strDir.size(), strDir) == 0 && (path.size() == strDir.size() || path[strDir.size()] == '/');
}

}  // namespace

bool CFileWatchPrivate::AddFileWatch(CFileWatchEventHandler* handler, const std::string& path)
{
    if (handler == nullptr || m_pInotify == nullptr) return false;
    const std::string strPath = RegisteredForm(path);
    if (!WatchUnbounded(strPath)) {
        // Noted before the record is queued, which the worker may walk at once.
        if (m_bCompleteReport) m_pDirListing->NoteRegistration(strPath);
        if (!AddWatch(strPath, false, -1)) return false;
    }
    zul::CMutexLockUtil lock(&m_mutexFileWatch);
    std::list<std::string>& listDirs = m_mapFileWatch[handler];
    for (const std::string& dir : listDirs) {
        if (dir == strPath) return true;
    }
    listDirs.push_back(strPath);
    ++m_nFileWatchGeneration;
    return true;
}

bool CFileWatchPrivate::AddFileWatch(CFileWatchEventHandler* /*handler*/)
{
    return true;
}

bool CFileWatchPrivate::IsFileWatched(CFileWatchEventHandler* handler, const std::string& path)
{
    if (handler == nullptr) return false;
    const std::string strPath = RegisteredForm(path);
    {
        zul::CMutexLockUtil lock(&m_mutexFileWatch);
        auto it = m_mapFileWatch.find(handler);
        if (it == m_mapFileWatch.end()) return false;
        bool bFound = false;
        for (const std::string& dir : it->second) {
            if (dir == strPath) {
                bFound = true;
                break;
            }
        }
        if (!bFound) return false;
    }
    // Outside m_mutexFileWatch: the inotify lock is never taken under it by a walk's callback.
    return IsDirWatched(strPath);
}

void CFileWatchPrivate::ClearFileWatch(CFileWatchEventHandler* handler)
{
    if (handler == nullptr) return;
    zul::CMutexLockUtil lock(&m_mutexFileWatch);
    if (m_mapFileWatch.erase(handler) == 0) return;
    ++m_nFileWatchGeneration;
    AnnounceCycleWork();  // the rewatch step lets go of its roots
    for (auto it = m_mapWalkedAs.begin(); it != m_mapWalkedAs.end();)
        it = IsRegisteredLocked(it->first) ? std::next(it) : m_mapWalkedAs.erase(it);
}

bool CFileWatchPrivate::IsRegisteredLocked(const std::string& strDir)
{
    for (const auto& entry : m_mapFileWatch) {
        for (const std::string& dir : entry.second) {
            if (dir == strDir) return true;
        }
    }
    return false;
}

void CFileWatchPrivate::NoteWalkedTop(const std::string& strRegistered, const std::string& strWalked)
{
    zul::CMutexLockUtil lock(&m_mutexFileWatch);
    if (strWalked == strRegistered || !IsRegisteredLocked(strRegistered)) {
        m_mapWalkedAs.erase(strRegistered);
    } else {
        m_mapWalkedAs[strRegistered] = strWalked;
    }
}

bool CFileWatchPrivate::MatchThroughLink(const std::string& path, const std::list<std::string>& dirList,
                                         std::string& strAsRegistered)
{
    for (const std::string& dir : dirList) {
        auto it = m_mapWalkedAs.find(dir);
        if (it == m_mapWalkedAs.end() || !IsAtOrBelow(path, it->second)) continue;
        strAsRegistered = dir + path.substr(it->second.size());
        return true;
    }
    return false;
}

bool CFileWatchPrivate::IsNotifyNodeLimit()
{
    return m_bNotifyNodeLimit;
}

bool CFileWatchPrivate::AddWatch(const std::string& path, bool bNewDir, int nWant)
{
    if (GetMaxWatchDirs(nWant) == 0) return false;
    AddDirHelper(path, bNewDir);
    return true;
}

bool CFileWatchPrivate::AddDirHelper(const std::string& path, bool bNewDir)
{
    {
        zul::CMutexLockUtil lock(&m_mutexMonitorPath);
        stMonitorPath record;
        record.strPath = path;
        record.bNewDir = bNewDir;
        m_listMonitorPath.push_back(record);
    }
    AnnounceCycleWork();
    return true;
}

void CFileWatchPrivate::DoAddMonitorDirs()
{
    filewatch::CCallbackReentry reentry(this);
    if (reentry.Defer(filewatch::CCallbackReentry::kAddDirs)) return;
    WalkQueued();
    RunDeferredCalls(reentry);
}

void CFileWatchPrivate::WalkQueued()
{
    std::list<stMonitorPath> listLocal;
    {
        zul::CMutexLockUtil lock(&m_mutexMonitorPath);
        if (m_listMonitorPath.empty()) return;
        listLocal.swap(m_listMonitorPath);
        m_nWalksInHand += listLocal.size();
    }
    // Counted down as each is walked, and for those left should a handler throw out of a walk.
    struct InHand {
        std::atomic<size_t>& nInHand;
        size_t nLeft;
        ~InHand() { nInHand -= nLeft; }
    } inHand{m_nWalksInHand, listLocal.size()};
    // The links the trees hold are followed once every tree of the batch has been walked, so
    // that they get only what the trees leave of the budget.
    std::vector<stLinkAside> vecAside;
    for (stMonitorPath& record : listLocal) {
        WalkRecord(record, vecAside, false);
        --inHand.nLeft;
        --m_nWalksInHand;
    }
    if (vecAside.empty()) return;
    ++inHand.nLeft;
    ++m_nWalksInHand;
    WalkLinksAside(vecAside);
}

bool CFileWatchPrivate::IsOverflowRescanRunning()
{
    return m_pOverflowRescan->IsRunning();
}

uint64_t CFileWatchPrivate::GetOverflowRescanCount()
{
    return m_pOverflowRescan->GetDoneCount();
}

bool CFileWatchPrivate::IsWalkPending()
{
    zul::CMutexLockUtil lock(&m_mutexMonitorPath);
    return !m_listMonitorPath.empty() || m_nWalksInHand != 0;
}

void CFileWatchPrivate::GetWalkCounts(uint64_t& nWatched, uint64_t& nUnwatched, std::string& strLastUnwatched)
{
    m_pDirListing->GetCounts(nWatched, nUnwatched, strLastUnwatched);
}

void CFileWatchPrivate::DoAddMonitorDirHelper(stMonitorPath& monitorPath)
{
    std::vector<stLinkAside> vecAside;
    WalkRecord(monitorPath, vecAside, false);
    WalkLinksAside(vecAside);
}

void CFileWatchPrivate::WalkRecord(stMonitorPath& monitorPath, std::vector<stLinkAside>& vecAside, bool bWaited)
{
    filewatch::CCallbackReentry reentry(this);
    stWalkReport report;
    const stMonitorPath asQueued = monitorPath;
    WalkDirectory(monitorPath, true, report);
    // What the budget refused waits for watches to come free; a directory that waited already
    // keeps its turn at the front.
    if (report.bNotWalked) WaitForBudget(asQueued.strPath, asQueued.bNewDir, bWaited);
    for (const std::string& strLeft : report.walk.vecLeftByBudget)
        WaitForBudget(strLeft, true, false);
    // The walk hands back a bounded list: the rest are counted, and found again later.
    const size_t nKept = report.walk.vecLeftByBudget.size();
    if (report.walk.nLeftByBudget > nKept) CountBudgetDropped(report.walk.nLeftByBudget - nKept);
    KeepLinksAside(report, vecAside);
    // Said through the count of waiting directories (GetBudgetWaitingCount), not one by one.
    if (!(report.bNotWalked && bWaited)) FileWalkReport(report);
    NotifyWatchNews();
    RunDeferredCalls(reentry);
}

void CFileWatchPrivate::WaitForBudget(const std::string& strPath, bool bNewDir, bool bFront)
{
    {
        zul::CMutexLockUtil lock(&m_mutexMonitorPath);
        if (!m_setBudgetWaiting.insert(strPath).second) return;
        if (m_listBudgetWaiting.size() >= kMaxBudgetWaiting) {
            // Bounded: those past the bound are found again by a look through the watched trees
            // once the list has been worked off.
            m_setBudgetWaiting.erase(strPath);
            ++m_nBudgetWaitingDropped;
            return;
        }
        stMonitorPath record;
        record.strPath = strPath;
        record.bNewDir = bNewDir;
        if (bFront) {
            m_listBudgetWaiting.push_front(record);
        } else {
            m_listBudgetWaiting.push_back(record);
        }
        m_nBudgetWaiting = m_listBudgetWaiting.size() + m_nBudgetWaitingDropped;
    }
    AnnounceCycleWork();
    NotifyWatchNews();
}

void CFileWatchPrivate::CountBudgetDropped(size_t nDropped)
{
    {
        zul::CMutexLockUtil lock(&m_mutexMonitorPath);
        m_nBudgetWaitingDropped += nDropped;
        m_nBudgetWaiting = m_listBudgetWaiting.size() + m_nBudgetWaitingDropped;
    }
    AnnounceCycleWork();
    NotifyWatchNews();
}

void CFileWatchPrivate::WatchWaitingDirs()
{
    bool bLookForDropped = false;
    while (m_nBudgetWaiting.load() != 0 && GetMaxWatchDirs(-1) > 0 && !(m_bStop && IsThreadRunning())) {
        stMonitorPath record;
        {
            zul::CMutexLockUtil lock(&m_mutexMonitorPath);
            if (m_listBudgetWaiting.empty()) {
                bLookForDropped = m_nBudgetWaitingDropped != 0;
                m_nBudgetWaitingDropped = 0;
                m_nBudgetWaiting = 0;
                break;
            }
            record = m_listBudgetWaiting.front();
            m_listBudgetWaiting.pop_front();
            m_setBudgetWaiting.erase(record.strPath);
            m_nBudgetWaiting = m_listBudgetWaiting.size() + m_nBudgetWaitingDropped;
        }
        // Its files were written with no watch on it: listed (complete reporting) as a new
        // directory's are.
        std::vector<stLinkAside> vecAside;
        WalkRecord(record, vecAside, true);
        WalkLinksAside(vecAside);
    }
    if (bLookForDropped) QueueUnwatchedDirs();
    NotifyWatchNews();  // the count of waiting directories fell
}

size_t CFileWatchPrivate::GetBudgetWaitingCount()
{
    return m_nBudgetWaiting.load();
}

void CFileWatchPrivate::KeepLinksAside(stWalkReport& report, std::vector<stLinkAside>& vecAside)
{
    if (report.walk.vecLinksAside.empty()) return;
    if (report.strTree.empty()) report.strTree = TreeOf(report.strTop);
    // Bounded, as the walk's own list is: links found inside link targets add to it.
    static const size_t kMaxLinksAside = InotifyWalkReport::kMaxRetry;
    for (const std::string& strLink : report.walk.vecLinksAside) {
        if (vecAside.size() >= kMaxLinksAside) break;
        vecAside.push_back(stLinkAside{strLink, report.strTree, report.bNewDir});
    }
}

void CFileWatchPrivate::WalkLinksAside(std::vector<stLinkAside>& vecAside)
{
    for (size_t i = 0; i < vecAside.size(); ++i) {
        const stLinkAside aside = vecAside[i];
        if (GetMaxWatchDirs(-1) <= 0) {
            // The budget is spent: this link and those after it are said once, together.
            stWalkReport report;
            report.strTree = aside.strTree;
            report.strTop = report.strLink = aside.strLink;
            report.bNotWalked = true;
            report.walk.nLeftByBudget = vecAside.size() - i;
            FileWalkReport(report);
            NotifyWatchNews();
            return;
        }
        filewatch::CCallbackReentry reentry(this);
        stMonitorPath record;
        record.strPath = aside.strLink;
        record.bNewDir = aside.bNewDir;
        stWalkReport report;
        report.strTree = aside.strTree;
        report.strLink = aside.strLink;
        WalkDirectory(record, false, report, &aside.strTree);
        KeepLinksAside(report, vecAside);
        FileWalkReport(report);
        NotifyWatchNews();
        RunDeferredCalls(reentry);
    }
}

void CFileWatchPrivate::WalkDirectory(stMonitorPath& monitorPath, bool bAudited, stWalkReport& report,
                                      const std::string* pLinkTree)
{
    report.strTop = monitorPath.strPath;
    report.bNewDir = monitorPath.bNewDir;
    const std::string strAsQueued = monitorPath.strPath;
    {
        zul::CMutexLockUtil walkLock(&m_mutexWalk);
        int32_t nBudget = GetMaxWatchDirs(-1);
        if (nBudget <= 0) {
            report.bNotWalked = true;
            return;
        }
        InotifyWalkRules rules;
        rules.fnTrees = [this] { return WatchedTrees(); };
        // The listing takes the files from the walk's own read of each directory.
        if (m_bCompleteReport) {
            rules.fnDirRead = [this] { m_pDirListing->OnDirRead(); };
            rules.fnFile = [this](int nDirFd, const char* pszName, unsigned char uType) {
                m_pDirListing->OnDirFile(nDirFd, pszName, uType);
            };
        }
        rules.bSetLinksAside = true;
        if (pLinkTree != nullptr) {
            rules.bTopIsSetAsideLink = true;
            rules.strOwnTree = *pLinkTree;
        }
        // A registration that is a link is watched under its target: its events, and the files
        // the walk lists, reach its handlers under the registered path.
        const bool bRegistration = !monitorPath.bNewDir && pLinkTree == nullptr;
        if (bRegistration) {
            std::string strTarget;
            GetRealDir(strAsQueued, strTarget);  // as the walk resolves it
            NoteWalkedTop(strAsQueued, strTarget);
        }
        m_pDirListing->BeginWalk(monitorPath);
        m_pInotify->AddDir(monitorPath.strPath, 1, nBudget, this, monitorPath.bNewDir, rules, report.walk);
        m_pDirListing->EndWalk();
        if (bRegistration) NoteWalkedTop(strAsQueued, monitorPath.strPath);
        report.strTop = monitorPath.strPath;
        if (pLinkTree != nullptr) {
            if (char* pszTarget = realpath(strAsQueued.c_str(), nullptr)) {
                report.strLinkTarget = pszTarget;
                free(pszTarget);
            }
        }
        // Whoever asks next whether the budget is spent gets the answer this walk found.
        m_bNotifyNodeLimit = m_nMaxWatchCount - static_cast<int32_t>(m_pInotify->GetWatchCount()) <= 0;
    }
    zul::CMutexLockUtil lock(&m_mutexNodeCache);
    for (const std::string& strDir : report.walk.vecRetry) {
        if (m_mapRefusedDir.size() >= InotifyWalkReport::kMaxRetry) break;
        m_mapRefusedDir.emplace(strDir, monitorPath.bNewDir);
    }
    if (!bAudited) return;
    // A registered link is recorded under its own name: the inode it leads to changes when it is
    // swapped for another, which the audit then follows.
    const bool bLinkRecord = strAsQueued != monitorPath.strPath && !WalkedAs(strAsQueued).empty();
    const std::string& strRecord = bLinkRecord ? strAsQueued : monitorPath.strPath;
    uint64_t nInode = GetInode(strRecord.c_str());
    InsertMapNode(m_mapInodeNode, nInode, strRecord);
}

std::string CFileWatchPrivate::WalkedAs(const std::string& strRegistered)
{
    zul::CMutexLockUtil lock(&m_mutexFileWatch);
    auto it = m_mapWalkedAs.find(strRegistered);
    return it != m_mapWalkedAs.end() ? it->second : std::string();
}

bool CFileWatchPrivate::IsInOtherRegisteredTree(const std::string& strDir, const std::string& strRegistered)
{
    zul::CMutexLockUtil lock(&m_mutexFileWatch);
    for (const auto& entry : m_mapFileWatch) {
        for (const std::string& dir : entry.second) {
            if (dir == strRegistered) continue;
            auto it = m_mapWalkedAs.find(dir);
            std::string strTree = it != m_mapWalkedAs.end() ? it->second : dir;
            while (strTree.size() > 1 && strTree.back() == '/')
                strTree.pop_back();  // "/srv/www/" narrows the prefix, not the tree
            if (IsAtOrBelow(strDir, strTree)) return true;
        }
    }
    return false;
}

std::set<std::string> CFileWatchPrivate::RegisteredDirs()
{
    zul::CMutexLockUtil lock(&m_mutexFileWatch);
    std::set<std::string> setDirs;
    for (const auto& entry : m_mapFileWatch)
        setDirs.insert(entry.second.begin(), entry.second.end());
    return setDirs;
}

std::set<std::string> CFileWatchPrivate::QueuedDirs()
{
    zul::CMutexLockUtil lock(&m_mutexMonitorPath);
    std::set<std::string> setDirs;
    for (const stMonitorPath& record : m_listMonitorPath)
        setDirs.insert(record.strPath);
    return setDirs;
}

std::vector<std::string> CFileWatchPrivate::WatchedTrees()
{
    std::vector<std::string> vecTrees;
    for (const std::string& strDir : RegisteredDirs()) {
        char* pszReal = realpath(strDir.c_str(), nullptr);
        if (pszReal == nullptr) continue;
        vecTrees.push_back(pszReal);
        free(pszReal);
    }
    return vecTrees;
}

std::string CFileWatchPrivate::TreeOf(const std::string& strDir)
{
    // A path too long to resolve is taken as it stands: the walk spells it from its tree.
    std::string strReal = strDir;
    if (char* pszReal = realpath(strDir.c_str(), nullptr)) {
        strReal = pszReal;
        free(pszReal);
    }
    std::string strFound = strDir;
    size_t nBest = 0;
    for (const std::string& strTree : WatchedTrees()) {
        if (IsPathWithin(strReal, strTree) && strTree.size() >= nBest) {
            nBest = strTree.size();
            strFound = strTree;
        }
    }
    return strFound;
}

void CFileWatchPrivate::FileWalkReport(stWalkReport& report)
{
    const InotifyWalkReport& walk = report.walk;
    const bool bLinkFollowed = !report.strLink.empty() && walk.nAdded > 0;
    if (!report.bNotWalked && !walk.bBudgetSpent && walk.nPathTooLong == 0 && walk.nWatchLimit == 0 &&
        walk.vecLinks.empty() && walk.nCountLimited == 0 && !bLinkFollowed) {
        return;
    }
    // The tree is looked up only now: nearly every walk has nothing to say.
    if (report.strTree.empty()) report.strTree = TreeOf(report.strTop);
    static const size_t kMaxWalkReports = 256;
    zul::CMutexLockUtil lock(&m_mutexWalkReport);
    if (m_listWalkReport.size() >= kMaxWalkReports) {
        m_listWalkReport.pop_front();
        ++m_nWalkReportsDropped;
    }
    m_listWalkReport.push_back(std::move(report));
}

size_t CFileWatchPrivate::TakeWalkReports(std::vector<stWalkReport>& vecReports)
{
    zul::CMutexLockUtil lock(&m_mutexWalkReport);
    vecReports.assign(std::make_move_iterator(m_listWalkReport.begin()),
                      std::make_move_iterator(m_listWalkReport.end()));
    m_listWalkReport.clear();
    const size_t nDropped = m_nWalkReportsDropped;
    m_nWalkReportsDropped = 0;
    return nDropped;
}

void CFileWatchPrivate::RetryRefusedDirs()
{
    std::map<std::string, bool> mapRetry;
    {
        zul::CMutexLockUtil lock(&m_mutexNodeCache);
        mapRetry.swap(m_mapRefusedDir);
    }
    // One report per tree for the whole retry, so that its counts read as the first walk's did.
    std::map<std::string, stWalkReport> mapReports;
    std::vector<stLinkAside> vecAside;
    for (auto& entry : mapRetry) {
        stMonitorPath record;
        record.strPath = entry.first;
        record.bNewDir = entry.second;
        stWalkReport report;
        WalkDirectory(record, false, report);
        KeepLinksAside(report, vecAside);
        if (report.bNotWalked) {
            // No budget for it now: it waits for the next audit with the others.
            zul::CMutexLockUtil lock(&m_mutexNodeCache);
            m_mapRefusedDir.emplace(entry.first, entry.second);
            continue;
        }
        const InotifyWalkReport& walk = report.walk;
        if (!walk.bBudgetSpent && walk.nPathTooLong == 0 && walk.nWatchLimit == 0 && walk.vecLinks.empty() &&
            walk.nCountLimited == 0) {
            continue;
        }
        const std::string strTree = TreeOf(entry.first);
        stWalkReport& total = mapReports[strTree];
        total.strTree = strTree;
        total.strTop = strTree;
        total.walk.nAdded += walk.nAdded;
        total.walk.bBudgetSpent = total.walk.bBudgetSpent || walk.bBudgetSpent;
        total.walk.nLeftByBudget += walk.nLeftByBudget;
        total.walk.nPathTooLong += walk.nPathTooLong;
        total.walk.nWatchLimit += walk.nWatchLimit;
        total.walk.vecLinks.insert(total.walk.vecLinks.end(), walk.vecLinks.begin(), walk.vecLinks.end());
        total.walk.nCountLimited += walk.nCountLimited;
        total.walk.vecCountLimited.insert(total.walk.vecCountLimited.end(), walk.vecCountLimited.begin(),
                                          walk.vecCountLimited.end());
    }
    for (auto& entry : mapReports)
        FileWalkReport(entry.second);
    NotifyWatchNews();
    WalkLinksAside(vecAside);
}

bool CFileWatchPrivate::AddDirNofiy(std::string& path, bool bNewDir)
{
    const bool bAccepted = OnDirAdd(path, bNewDir);
    m_pDirListing->OnDirAsked(path, bNewDir, bAccepted);
    return bAccepted;
}

bool CFileWatchPrivate::IsDirWatched(const std::string& path)
{
    if (m_pInotify == nullptr) return false;
    if (m_pUnboundedTrees->Covers(path)) return true;
    std::string strKey;
    GetRealDir(path, strKey);  // the walk's own key derivation, so both agree
    return m_pInotify->FindWatch(strKey) != nullptr;
}

int32_t CFileWatchPrivate::GetMaxWatchDirs(int nWant)
{
    int32_t nRemaining = m_nMaxWatchCount - static_cast<int32_t>(m_pInotify->GetWatchCount());
    if (nRemaining <= 0) {
        m_bNotifyNodeLimit = true;
        return 0;
    }
    m_bNotifyNodeLimit = false;
    if (nWant > 0 && nWant < nRemaining) return std::min(nWant, nRemaining - nWant);
    return nRemaining;
}

bool CFileWatchPrivate::OnDirAdd(const std::string& path, bool bNewDir)
{
    bool bResult = true;
    filewatch::CCallbackReentry reentry(this);
    {
        filewatch::CCallbackReentry::Callbacks inCallbacks(reentry);
        zul::CMutexLockUtil lock(&m_mutexFileWatch);
        // As in OnFileChange: a handler clearing a registration from inside its call must not
        // leave this loop on a stale iterator.
        for (auto it = m_mapFileWatch.begin(); it != m_mapFileWatch.end();) {
            CFileWatchEventHandler* handler = it->first;
            if (!handler->OnDirAdd(path, bNewDir)) bResult = false;
            it = m_mapFileWatch.upper_bound(handler);
        }
    }
    RunDeferredCalls(reentry);
    return bResult;
}

uint64_t CFileWatchPrivate::GetInode(const char* path)
{
    struct stat st;
    if (stat(path, &st) != 0) return 0;
    return st.st_ino;
}

void CFileWatchPrivate::InsertMapNode(std::multimap<uint64_t, std::string>& mapNode, uint64_t nInode,
                                      const std::string& path)
{
    auto range = mapNode.equal_range(nInode);
    for (auto it = range.first; it != range.second; ++it) {
        if (zul::CStringUtil::stringEqual(it->second, path, true)) return;
    }
    mapNode.insert(std::make_pair(nInode, path));
}

// ---------------------------------------------------------------------------------------------
// Trees on file-system marks

void CFileWatchPrivate::SetUnboundedTrees(bool bEnable)
{
    m_bUnboundedTrees = bEnable;
}

bool CFileWatchPrivate::WatchUnbounded(const std::string& path)
{
    std::string strWhy;
    return m_bUnboundedTrees && m_pUnboundedTrees->Watch(path, strWhy);
}

bool CFileWatchPrivate::IsUnboundedTree(const std::string& path, std::string& strWhy)
{
    return m_pUnboundedTrees->IsWatched(RegisteredForm(path), strWhy);
}

std::vector<std::string> CFileWatchPrivate::GetUnboundedTrees()
{
    return m_pUnboundedTrees->Trees();
}

bool CFileWatchPrivate::IsUnboundedDir(const std::string& strDir, bool& bReported)
{
    return m_pUnboundedTrees->IsTreeDir(strDir, bReported);
}

void CFileWatchPrivate::OnUnboundedLoss(const struct timespec& tsSince)
{
    m_pOverflowRescan->OnLoss(tsSince);
    NotifyEventLoss();
}

uint64_t CFileWatchPrivate::GetUnboundedLossCount()
{
    return m_pUnboundedTrees->Kernel().GetCounts().nLosses;
}

bool CFileWatchPrivate::IgnoreOwnOutput(int fd)
{
    return m_pUnboundedTrees->Kernel().IgnoreOwnOutput(fd);
}

void CFileWatchPrivate::StopIgnoringOwnOutput(int fd)
{
    m_pUnboundedTrees->Kernel().StopIgnoringOwnOutput(fd);
}

// ---------------------------------------------------------------------------------------------
// The inotify pass

InotifyOutcome ClassifyInotifyMask(uint32_t uMask)
{
    auto has = [uMask](uint32_t uBit) { return InotifyEvent::IsType(uMask, uBit); };
    if (has(IN_DELETE) || has(IN_MOVED_FROM)) {
        // A directory moved away keeps its watches, which follow it under their old names: its
        // files would be reported where they no longer are, and the watches would hold budget.
        // They go; a directory moved into a watched tree is walked afresh.
        if (!has(IN_ISDIR)) return InotifyOutcome::kDelete;
        return has(IN_MOVED_FROM) ? InotifyOutcome::kRemoveTree : InotifyOutcome::kNothing;
    }
    if (has(IN_IGNORED)) return InotifyOutcome::kIgnored;
    if (!has(IN_CREATE) && !has(IN_CLOSE_WRITE) && !has(IN_MOVED_TO) && !has(IN_MODIFY)) {
        return InotifyOutcome::kNothing;
    }
    if (has(IN_ISDIR) && (has(IN_MOVED_TO) || has(IN_CREATE))) return InotifyOutcome::kNewDir;
    return has(IN_CREATE) ? InotifyOutcome::kAdd : InotifyOutcome::kModify;
}

uint64_t CFileWatchPrivate::GetInotifyOverflowCount()
{
    return (m_pInotify != nullptr ? m_pInotify->GetOverflowCount() : 0) + m_nBacklogLosses.load();
}

void CFileWatchPrivate::SetEventLossNotifier(std::function<void()> fnNotify)
{
    zul::CMutexLockUtil lock(&m_mutexLossNotifier);
    m_fnLossNotifier = std::move(fnNotify);
}

void CFileWatchPrivate::NotifyEventLoss()
{
    zul::CMutexLockUtil lock(&m_mutexLossNotifier);
    if (m_fnLossNotifier) m_fnLossNotifier();
}

void CFileWatchPrivate::SetWatchNewsNotifier(std::function<void()> fnNotify)
{
    zul::CMutexLockUtil lock(&m_mutexNewsNotifier);
    m_fnNewsNotifier = std::move(fnNotify);
}

void CFileWatchPrivate::NotifyWatchNews()
{
    zul::CMutexLockUtil lock(&m_mutexNewsNotifier);
    if (m_fnNewsNotifier) m_fnNewsNotifier();
}

void CFileWatchPrivate::SetMemoryFreedNotifier(std::function<void()> fnNotify)
{
    zul::CMutexLockUtil lock(&m_mutexLossNotifier);
    m_fnMemoryFreedNotifier = std::move(fnNotify);
}

void CFileWatchPrivate::NotifyMemoryFreed()
{
    zul::CMutexLockUtil lock(&m_mutexLossNotifier);
    if (m_fnMemoryFreedNotifier) m_fnMemoryFreedNotifier();
}

void CFileWatchPrivate::SetInotifyBacklogCapacity(size_t nEvents)
{
    m_pBacklog->SetCapacity(nEvents);
}

size_t CFileWatchPrivate::GetInotifyBacklogSize()
{
    return m_pBacklog->Size() + m_nInBatch.load();
}

int64_t CFileWatchPrivate::GetInotifyBacklogSince()
{
    return m_pBacklog->OldestSince();
}

void CFileWatchPrivate::ReportCaughtUp(const std::string& path)
{
    m_pBacklog->Cover(path);
    OnFileModify(path);
}

void CFileWatchPrivate::ParseFileEvent()
{
    filewatch::CCallbackReentry reentry(this);
    if (reentry.Defer(filewatch::CCallbackReentry::kParse)) return;
    ParsePass();
    RunDeferredCalls(reentry);
    // A pass on an agent's thread may leave drained events in the backlog for the worker.
    AnnounceCycleWork();
}

void CFileWatchPrivate::ParsePass()
{
    Inotify* pInotify = m_pInotify;
    if (pInotify == nullptr || !m_bEnable) return;
    DoAddMonitorDirs();
    if (m_nBudgetWaiting.load() != 0) WatchWaitingDirs();
    DrainInotify(*pInotify);
    // After a loss the catch-up reports what waits, and drops it here: delivering it meanwhile
    // would report it twice.
    if (m_bCompleteReport && m_pOverflowRescan->IsCatchingUp()) return;

    // One batch: what one read of the kernel would have given, delivered at the design's pace.
    CBacklogBatch batch;
    const size_t nCount = m_pBacklog->TakeBatch(batch, Inotify::kReadBufSize);
    if (nCount == 0) return;
    // Counted down as each is delivered, and for those left when the pass ends early.
    struct InBatch {
        std::atomic<size_t>& nInBatch;
        size_t nLeft;
        ~InBatch() { nInBatch -= nLeft; }
    } inBatch{m_nInBatch, nCount};
    m_nInBatch += nCount;
    std::string strPath;  // one buffer for every path of the batch
    // A pause before every 16th event of the batch: the events between two pauses go as one run.
    for (size_t nNext = 0; nNext < nCount;) {
        const size_t nRunEnd = std::min(nCount, ((nNext + 1) / kEventsPerPause + 1) * kEventsPerPause - 1);
        if (nNext > 0) {
            // A worker being stopped drops the rest of its batch rather than pause through it:
            // the instance is about to close.
            if (m_bStop && IsThreadRunning()) return;
            PauseAndDrain(*pInotify);
        }
        if (!DeliverRun(batch, nNext, nRunEnd, strPath, inBatch.nLeft)) return;
        nNext = nRunEnd;
    }
    PauseAndDrain(*pInotify);
    // The batch that emptied the backlog after a burst has gone out: its memory is free.
    if (m_pBacklog->TakeReleased()) NotifyMemoryFreed();
}

void CFileWatchPrivate::PauseAndDrain(Inotify& instance)
{
    zul::CToolUtil::msleep(kBatchPauseMs);
    // The kernel's queue is looked at during the delivery too, so a loss is seen within a pause.
    if (m_bEnable && !m_bStop) DrainInotify(instance);
}

namespace {

// An entry name as the kernel gives it: one component, neither "." nor "..".
bool IsPlainName(const std::string& strName)
{
    return !strName.empty() && strName != "." && strName != ".." && strName.find('/') == std::string::npos;
}

// The size of the kernel's record of an event: its header and the name padded to 16 bytes.
uint32_t RecordBytes(const std::string& strName)
{
    const size_t kHeader = sizeof(struct inotify_event);
    const size_t nName = strName.empty() ? 0 : (strName.size() + kHeader) / kHeader * kHeader;
    return static_cast<uint32_t>(kHeader + nName);
}

// An event the drain acts on at once, after the instance lock is released.
struct stDrainedEvent {
    InotifyOutcome outcome;
    bool bUnmount;
    std::string strPath;       // the watch's path, "/" and the entry name
    std::string strName;       // its absolute form, as reported
    std::string strWatchPath;  // for an ended watch, to remove it
};

// A drain stops reading after this many reads (1 MiB), so that a flood cannot hold the thread.
const int kMaxReadsPerDrain = 64;

}  // namespace

void CFileWatchPrivate::DrainInotify(Inotify& instance)
{
    struct timespec tsBeforeRead;
    clock_gettime(CLOCK_REALTIME, &tsBeforeRead);
    const bool bComplete = m_bCompleteReport;
    const bool bReportDeletes = m_bReportDeletes;
    std::vector<stDrainedEvent> vecActions;
    bool bEmptied = false;
    bool bBacklogFull = false;
    {
        zul::CMutexLockUtil lock(instance.GetMutex());
        InotifyEvent evt;
        std::string strPath;
        const int64_t nSince = m_nLastCleanDrainSec;
        for (int nRead = 0;; ++nRead) {
            while (instance.GetEvent(&evt)) {
                InotifyWatch* pWatch = evt.GetWatch();
                if (pWatch == nullptr) continue;
                const uint32_t uMask = evt.GetMask();
                const InotifyOutcome outcome = ClassifyInotifyMask(uMask);
                const bool bUnmount = bComplete && InotifyEvent::IsType(uMask, IN_UNMOUNT);
                if (outcome == InotifyOutcome::kNothing && !bUnmount) continue;
                if (outcome == InotifyOutcome::kDelete && !bReportDeletes) continue;
                const std::string& strDir = pWatch->GetPath();
                const std::string& strEntry = evt.GetName();
                strPath.assign(strDir).append(1, '/').append(strEntry);
                // The absolute form, made only where the path is not in that form already (a
                // watch registered by a relative path): nearly every event needs no copy.
                const bool bClean = IsPlainName(strEntry) && IsCleanAbsolute(strDir);
                const std::string strCleaned = bClean ? std::string() : zul::CFileInfo(strPath).absoluteFilePath();
                const std::string& strName = bClean ? strPath : strCleaned;
                // The watches change now: an ended watch, a directory moved out or in, an unmount.
                if (bUnmount || outcome == InotifyOutcome::kRemoveTree || outcome == InotifyOutcome::kIgnored ||
                    outcome == InotifyOutcome::kNewDir) {
                    vecActions.push_back(stDrainedEvent{outcome, bUnmount, strPath, strName,
                                                        outcome == InotifyOutcome::kIgnored ? strDir : std::string()});
                }
                // What the handlers hear of waits in the backlog, in the order it came.
                const bool bReported = outcome == InotifyOutcome::kAdd || outcome == InotifyOutcome::kModify ||
                                       outcome == InotifyOutcome::kDelete ||
                                       (outcome == InotifyOutcome::kRemoveTree && bReportDeletes);
                if (bReported &&
                    m_pBacklog->Push(uMask, RecordBytes(strEntry), strName, nSince) == CInotifyBacklog::PUSH_FULL) {
                    bBacklogFull = true;
                }
            }
            // With the backlog full, the rest stays in the kernel: it is lost either way.
            if (bBacklogFull || nRead == kMaxReadsPerDrain) break;
            if (instance.ReadEvents() == 0) {
                bEmptied = true;
                break;
            }
        }
    }
    const bool bLost = WarnNewLosses(instance, bBacklogFull);
    if (bEmptied && !bLost) m_nLastCleanDrainSec = tsBeforeRead.tv_sec;

    for (const stDrainedEvent& action : vecActions) {
        if (action.bUnmount) RewatchUnmounted(action.strPath);
        switch (action.outcome) {
            case InotifyOutcome::kRemoveTree: instance.RemoveTree(action.strPath); break;
            case InotifyOutcome::kIgnored: OnWatchIgnored(instance, action.strName, action.strWatchPath); break;
            case InotifyOutcome::kNewDir:
                if (GetMaxWatchDirs(1) > 0) {
                    AddDirHelper(action.strName, true);
                } else {
                    WaitForBudget(action.strName, true, false);
                }
                break;
            default: break;
        }
    }
    if (bComplete) {
        // With complete reporting the rescan also puts the directories without a watch under watch.
        m_pOverflowRescan->OnDrained(tsBeforeRead, bEmptied && !bLost, bLost);
    } else if (bLost) {
        QueueUnwatchedDirs();
    }
    if (bLost) NotifyEventLoss();
}

bool CFileWatchPrivate::WarnNewLosses(Inotify& instance, bool bBacklogFull)
{
    if (bBacklogFull) {
        const uint64_t nLosses = ++m_nBacklogLosses;
        Log()->log(zul::ZUL_LOG_WARN, kLogSource, __LINE__, "inotify event backlog full, events lost, total %llu",
                   static_cast<unsigned long long>(nLosses), "");
    }
    // One warning per drain that saw an overflow, even when two drains run at once.
    uint64_t nOverflows = instance.GetOverflowCount();
    uint64_t nWarned = m_nLastOverflowCount.load();
    while (nWarned < nOverflows && !m_nLastOverflowCount.compare_exchange_weak(nWarned, nOverflows)) {
    }
    if (nWarned >= nOverflows) return bBacklogFull;
    Log()->log(zul::ZUL_LOG_WARN, kLogSource, __LINE__, "inotify queue overflow, events lost, total %llu",
               static_cast<unsigned long long>(nOverflows), "");
    return true;
}

void CFileWatchPrivate::OnWatchIgnored(Inotify& instance, const std::string& strName, const std::string& strWatchPath)
{
    Log()->log(zul::ZUL_LOG_INFO, kLogSource, __LINE__, "IN_IGNORED -->:%s", strName.c_str(), "");
    try {
        {
            zul::CMutexLockUtil lock(&m_mutexNodeCache);
            m_setDroppedDir.insert(strName);
        }
        zul::CMutexLockUtil lock(instance.GetMutex());
        InotifyWatch* pWatch = instance.FindWatch(strWatchPath);
        if (pWatch != nullptr && !pWatch->IsEnabled()) instance.Remove(pWatch);
    } catch (const InotifyException& e) {
        Log()->log(zul::ZUL_LOG_ERROR, kLogSource, __LINE__, "IN_IGNORED handling failed:%s %s errno %d",
                   strName.c_str(), e.GetMessage().c_str(), e.GetErrorNumber(), "");
    } catch (const std::exception& e) {
        // The watch may stay registered and the directory unrecorded; the pass goes on.
        Log()->log(zul::ZUL_LOG_ERROR, kLogSource, __LINE__, "IN_IGNORED handling failed:%s %s", strName.c_str(),
                   e.what(), "");
    }
    // A watched directory went (a registered one, maybe), and its watch came free.
    NotifyWatchNews();
}

bool CFileWatchPrivate::WalkWatchedTrees(filewatch::CWatchedTreeVisitor& visitor)
{
    Inotify* pInotify = m_pInotify;
    if (pInotify == nullptr) return true;
    const std::set<std::string> setTops = RegisteredDirs();
    std::set<std::string> setQueued = QueuedDirs();
    // A tree on file-system marks has no watches and misses no directory: only a look for the
    // files changed reads it, whole but for what a handler refused.
    const bool bFiles = visitor.WantsFiles();
    bool bReported = false;
    return filewatch::WalkWatchedTrees(
        *pInotify, setTops, visitor,
        [&](const std::string& strDir) {
            if (IsUnboundedDir(strDir, bReported)) return;
            // Its events were lost, or it appeared since: walked as a new directory.
            if (setQueued.insert(strDir).second && GetMaxWatchDirs(1) > 0) AddDirHelper(strDir, true);
        },
        [&](const std::string& strReal) { return bFiles && IsUnboundedDir(strReal, bReported) && bReported; });
}

void CFileWatchPrivate::QueueUnwatchedDirs()
{
    // The lost events may have announced new directories (an archive unpacked, a checkout), which
    // nothing else would ever put under watch. Only watched directories are read, so this reads
    // at most as many directories as the budget allows.
    filewatch::CWatchedTreeVisitor directoriesOnly;
    WalkWatchedTrees(directoriesOnly);
}

// ---------------------------------------------------------------------------------------------
// Directory inode audit

bool CFileWatchPrivate::FileInodeIsChange(std::multimap<uint64_t, std::string>::iterator it)
{
    uint64_t nCurrent = GetInode(it->second.c_str());
    if (nCurrent == it->first) return false;
    std::string strPath = it->second;
    InsertMapNode(m_mapInodeNode, nCurrent, strPath);
    // Watches still registered under this path follow the inodes that stood there before (a
    // tree moved aside, a file system mounted over it): they would report that tree's events
    // under this path and, holding its names, keep the tree now standing there unwatched. A
    // registered link swapped for another leaves its old target's watches, under the target's
    // name: they go too, unless another registration covers that tree.
    const std::string strOldTarget = WalkedAs(strPath);
    if (m_pInotify != nullptr && !strOldTarget.empty() && !IsInOtherRegisteredTree(strOldTarget, strPath)) {
        m_pInotify->RemoveTree(strOldTarget);
    }
    if (m_pInotify != nullptr) m_pInotify->RemoveTree(strPath);
    if (nCurrent != 0 && m_pInotify != nullptr) {
        stMonitorPath record;
        record.strPath = strPath;
        record.bNewDir = false;
        CDirListing::AuditWalkScope auditWalk(*m_pDirListing);
        DoAddMonitorDirHelper(record);
    }
    return true;
}

void CFileWatchPrivate::CheckAllFileNotify(bool bForce)
{
    filewatch::CCallbackReentry reentry(this);
    if (reentry.Defer(bForce ? filewatch::CCallbackReentry::kAuditForced : filewatch::CCallbackReentry::kAudit)) return;
    AuditPass(bForce);
    RunDeferredCalls(reentry);
}

void CFileWatchPrivate::AuditPass(bool bForce)
{
    uint64_t nNow = Now();
    zul::CMutexLockUtil lock(&m_mutexNodeCache);
    if (!bForce && m_nLastInodeCheckTime + kAuditIntervalMs >= nNow) return;

    if (!m_setDroppedDir.empty()) {
        std::multimap<uint64_t, std::string> mapDropped;
        for (auto it = m_mapInodeNode.begin(); it != m_mapInodeNode.end();) {
            if (m_setDroppedDir.count(it->second) != 0) {
                InsertMapNode(mapDropped, 0, it->second);
                it = m_mapInodeNode.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& entry : mapDropped)
            InsertMapNode(m_mapInodeNode, entry.first, entry.second);
    }

    for (auto it = m_mapInodeNode.begin(); it != m_mapInodeNode.end();) {
        if (FileInodeIsChange(it)) {
            Log()->log(zul::ZUL_LOG_WARN, kLogSource, __LINE__, "web file inode change:%s", it->second.c_str(), "");
            it = m_mapInodeNode.erase(it);
        } else {
            ++it;
        }
    }
    RetryRefusedDirs();
    m_setDroppedDir.clear();
    m_nLastInodeCheckTime = nNow;
}

void CFileWatchPrivate::ClearWatchNodeCache()
{
    filewatch::CCallbackReentry reentry(this);
    if (reentry.Defer(filewatch::CCallbackReentry::kClearCache)) return;
    zul::CMutexLockUtil lock(&m_mutexNodeCache);
    m_setDroppedDir.clear();
    m_mapInodeNode.clear();
}

void CFileWatchPrivate::RunDeferredCalls(filewatch::CCallbackReentry& reentry)
{
    // Bounded: a handler that asks for a pass from every callback must not keep its thread here
    // while events keep coming.
    static const int kMaxRounds = 8;
    for (int nRound = 0; nRound < kMaxRounds; ++nRound) {
        const unsigned uCalls = reentry.TakeDeferred();
        if (uCalls == 0) return;
        if (uCalls & filewatch::CCallbackReentry::kClearCache) ClearWatchNodeCache();
        if (uCalls & (filewatch::CCallbackReentry::kAudit | filewatch::CCallbackReentry::kAuditForced)) {
            CheckAllFileNotify((uCalls & filewatch::CCallbackReentry::kAuditForced) != 0);
        }
        if (uCalls & filewatch::CCallbackReentry::kAddDirs) DoAddMonitorDirs();
        if (uCalls & filewatch::CCallbackReentry::kParse) ParseFileEvent();
    }
}
