// Complete reporting, the engine's half that watches again what changed under its watches with
// no event on them: a registered directory replaced at its path (seen through the directory
// above it) and a file system mounted or unmounted inside a watched tree (seen through the
// mount table). Both run on the worker, once per cycle, while the mode is on.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include "base/PathChecks.h"
#include "filewatch/EngineLog.h"
#include "filewatch/FileWatchPrivate.h"
#include "filewatch/complete/DirListing.h"
#include "filewatch/complete/MountWatch.h"
#include "filewatch/complete/RootWatch.h"
#include "filewatch/unbounded/UnboundedTrees.h"

namespace {

std::string ParentOf(const std::string& strPath)
{
    const size_t nSlash = strPath.rfind('/');
    if (nSlash == std::string::npos) return std::string();
    return nSlash == 0 ? std::string("/") : strPath.substr(0, nSlash);
}

std::string Absolute(const std::string& strPath)
{
    std::string strAbs = zul::CFileInfo(strPath).absoluteFilePath();
    while (strAbs.size() > 1 && strAbs.back() == '/')
        strAbs.pop_back();
    return strAbs;
}

}  // namespace

void CFileWatchPrivate::RewatchStep()
{
    if (m_pInotify == nullptr || !m_bEnable) return;
    if (!m_pRootWatch) m_pRootWatch.reset(new CRootWatch());
    if (!m_pMountWatch) {
        m_pMountWatch.reset(new CMountWatch());
        if (m_pMountWatch->Open()) {
            // A mount made before this first look (since the walks, or since the mode went on).
            CheckMountChanges();
        } else {
            Log()->log(zul::ZUL_LOG_WARN, kLogSource, __LINE__, "cannot read the mount table: mounts not followed", "");
        }
    }
    // One call a cycle tells whether either has news: an idle step costs little more.
    struct pollfd pfds[2];
    pfds[0].fd = m_pRootWatch->Descriptor();
    pfds[0].events = POLLIN;
    pfds[1].fd = m_pMountWatch->Descriptor();
    pfds[1].events = POLLPRI;
    pfds[0].revents = pfds[1].revents = 0;
    if (pfds[0].fd >= 0 || pfds[1].fd >= 0) poll(pfds, 2, 0);
    KeepRootsWatched(pfds[0].revents != 0);
    if (pfds[1].revents != 0 || m_bMountTableChanged) {
        m_bMountTableChanged = false;
        CheckMountChanges();
    }
    std::set<std::string> setUnmounted;
    {
        zul::CMutexLockUtil lock(&m_mutexMonitorPath);
        setUnmounted.swap(m_setUnmounted);
    }
    for (const std::string& strPath : setUnmounted)
        RewatchMountPoint(strPath);
}

void CFileWatchPrivate::KeepRootsWatched(bool bEvents)
{
    const uint64_t nGeneration = m_nFileWatchGeneration.load();
    if (nGeneration != m_nRootsKeptGeneration) {
        // Read before the registrations: a change made meanwhile bumps it again, and the next
        // cycle looks once more.
        m_nRootsKeptGeneration = nGeneration;
        UpdateKeptRoots();
    }
    if (!bEvents) return;
    std::vector<std::string> vecChanged = m_pRootWatch->TakeChanged();
    for (const std::string& strChanged : vecChanged) {
        // Given back in the absolute form: walk each registration that spells it.
        for (const std::string& strRoot : m_setRootsKept) {
            if (Absolute(strRoot) == strChanged) RewatchRoot(strRoot);
        }
    }
    // A registered directory replaced, or gone (which no walk tells).
    if (!vecChanged.empty()) NotifyWatchNews();
}

void CFileWatchPrivate::UpdateKeptRoots()
{
    std::set<std::string> setRoots = RegisteredDirs();
    // A tree on a file-system mark is reported whatever stands at its path: nothing to keep.
    std::string strWhy;
    for (auto it = setRoots.begin(); it != setRoots.end();)
        it = IsUnboundedTree(*it, strWhy) ? setRoots.erase(it) : std::next(it);
    if (setRoots != m_setRootsKept) {
        std::set<std::string> setAbsolute;
        for (const std::string& strRoot : setRoots) {
            setAbsolute.insert(Absolute(strRoot));
            // Where the first walk went, so that a link swapped for another lets go of it.
            if (m_mapRootReal.count(strRoot) == 0) {
                std::string strReal;
                if (GetRealDir(strRoot, strReal)) m_mapRootReal[strRoot] = strReal;
            }
        }
        for (auto it = m_mapRootReal.begin(); it != m_mapRootReal.end();)
            it = setRoots.count(it->first) != 0 ? std::next(it) : m_mapRootReal.erase(it);
        m_pRootWatch->SetRoots(setAbsolute);
        std::set<std::string> setNew;
        for (const std::string& strRoot : setRoots) {
            if (m_setRootsKept.count(strRoot) == 0) setNew.insert(strRoot);
        }
        m_setRootsKept = setRoots;
        // A root that appeared, or was replaced, between its first walk and its watch above it.
        for (const std::string& strRoot : setNew) {
            std::string strReal;
            if (!GetRealDir(strRoot, strReal) || QueuedDirs().count(strRoot) != 0) continue;
            if (!IsDirWatched(strRoot) || IsWatchStale(strReal)) RewatchRoot(strRoot);
        }
    }
}

void CFileWatchPrivate::RewatchRoot(const std::string& strRoot)
{
    Inotify* pInotify = m_pInotify;
    if (pInotify == nullptr) return;
    const uint64_t nInode = GetInode(strRoot.c_str());
    bool bWasThere = false;
    {
        // The audit's record of the root moves to what stands there now: the periodic audit
        // then finds nothing to do for it.
        zul::CMutexLockUtil lock(&m_mutexNodeCache);
        for (auto it = m_mapInodeNode.begin(); it != m_mapInodeNode.end();) {
            if (it->second != strRoot) {
                ++it;
                continue;
            }
            bWasThere = bWasThere || it->first != 0;
            it = m_mapInodeNode.erase(it);
        }
        InsertMapNode(m_mapInodeNode, nInode, strRoot);
    }
    // Still missing (a directory on its way to it appeared): nothing changed at the path.
    if (nInode == 0 && !bWasThere) return;
    Log()->log(zul::ZUL_LOG_WARN, kLogSource, __LINE__, "web file inode change:%s", strRoot.c_str(), "");

    // The old watches follow the tree that stood there: they would report it under this path
    // and hold its names, keeping the new tree unwatched. A link swapped for another leaves the
    // old target's watches under that target's name; they go too unless another registration
    // covers it. The target is the one the last walk took, noted as it began: what this step
    // learned of the root may come after the swap.
    const std::string strOldTarget = WalkedAs(strRoot);
    if (!strOldTarget.empty() && !IsInOtherRegisteredTree(strOldTarget, strRoot)) pInotify->RemoveTree(strOldTarget);
    pInotify->RemoveTree(strRoot);
    std::string strReal;
    if (!GetRealDir(strRoot, strReal)) {
        m_mapRootReal.erase(strRoot);
        return;
    }
    m_mapRootReal[strRoot] = strReal;
    stMonitorPath record;
    record.strPath = strRoot;
    record.bNewDir = false;
    // The new tree's files were written before any watch of ours was on it: the walk lists
    // them as the audit's walks do.
    CDirListing::AuditWalkScope listEverything(*m_pDirListing);
    DoAddMonitorDirHelper(record);
}

bool CFileWatchPrivate::IsWatchStale(const std::string& strPath)
{
    Inotify* pInotify = m_pInotify;
    if (pInotify == nullptr) return false;
    zul::CMutexLockUtil lock(pInotify->GetMutex());
    InotifyWatch* pWatch = pInotify->FindWatch(strPath);
    if (pWatch == nullptr || pWatch->GetDescriptor() < 0) return false;
    // The kernel gives back the watch's own descriptor exactly when the path still leads to the
    // inode it watches; adding our own mask again changes nothing on it.
    int nWd = inotify_add_watch(pInotify->GetDescriptor(), strPath.c_str(), pWatch->GetMask() | IN_MASK_ADD);
    if (nWd == pWatch->GetDescriptor()) return false;
    if (nWd >= 0 && pInotify->FindWatch(nWd) == nullptr) inotify_rm_watch(pInotify->GetDescriptor(), nWd);
    return true;
}

void CFileWatchPrivate::CheckMountChanges()
{
    std::vector<std::string> vecPoints = m_pMountWatch->ReadChangedMountPoints();
    for (const std::string& strPoint : vecPoints)
        RewatchMountPoint(strPoint);
}

void CFileWatchPrivate::RewatchMountPoint(const std::string& strPoint)
{
    // Inside a tree on file-system marks: the file system now there is marked instead.
    if (m_pUnboundedTrees->OnMountChange(strPoint)) return;
    // Registered directories at or below the mount point now show another tree.
    bool bRootHandled = false;
    for (const std::string& strRoot : m_setRootsKept) {
        auto itReal = m_mapRootReal.find(strRoot);
        const std::string strReal = itReal != m_mapRootReal.end() ? itReal->second : Absolute(strRoot);
        if (!IsPathWithin(strReal, strPoint)) continue;
        bRootHandled = bRootHandled || strReal == strPoint;
        if (IsDirWatched(strRoot) && !IsWatchStale(strReal)) continue;
        Log()->log(zul::ZUL_LOG_INFO, kLogSource, __LINE__, "mount change at %s: walking again", strPoint.c_str(), "");
        RewatchRoot(strRoot);
    }
    if (bRootHandled) return;
    // A mount point inside a watched tree: its watch, if any, is on what the mount covers or
    // uncovered; a directory without one was hidden when the walk passed.
    const bool bWatched = IsDirWatched(strPoint);
    if (bWatched ? !IsWatchStale(strPoint) : !IsDirWatched(ParentOf(strPoint))) return;
    Log()->log(zul::ZUL_LOG_INFO, kLogSource, __LINE__, "mount change at %s: walking again", strPoint.c_str(), "");
    m_pInotify->RemoveTree(strPoint);
    std::string strReal;
    if (!GetRealDir(strPoint, strReal)) return;
    stMonitorPath record;
    record.strPath = strPoint;
    record.bNewDir = false;
    // Files written between the mount and this walk had no watch of ours.
    CDirListing::AuditWalkScope listEverything(*m_pDirListing);
    DoAddMonitorDirHelper(record);
}

void CFileWatchPrivate::RewatchUnmounted(const std::string& strPath)
{
    // The watch ended with the file system under it; the directory now visible at that path
    // was covered while the walk passed. The pass may run on an agent's thread: the worker's
    // next step walks it, unless the mount table's change has had it walked already.
    {
        zul::CMutexLockUtil lock(&m_mutexMonitorPath);
        m_setUnmounted.insert(Absolute(strPath));
    }
    AnnounceCycleWork();
}
