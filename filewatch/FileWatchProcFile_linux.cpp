// The engine's proc-file side: the agents' prefix registrations, the routing of each host event
// from the fanotify thread to the handlers whose prefixes match, and monitor-all mode on the host
// driver.
#include <string>
#include <vector>

#include "fanotify/FanotifyHost.h"
#include "filewatch/CallbackReentry.h"
#include "filewatch/EngineLog.h"
#include "filewatch/FileWatchPrivate.h"
#include "filewatch/Guarded.h"
#include "host/System.h"

bool CFileWatchPrivate::AddProcFileWatch(CFileWatchEventHandler* handler, uint32_t /*nType*/)
{
    if (handler == nullptr || m_pFanotifyHost == nullptr) return false;
    zul::CMutexLockUtil lock(&m_mutexProcFileWatch);
    m_mapProcFileWatch.insert(std::make_pair(handler, std::list<std::string>()));
    return true;
}

bool CFileWatchPrivate::AddProcFileWatch(CFileWatchEventHandler* handler, const std::string& path, uint32_t /*nType*/)
{
    if (handler == nullptr || m_pFanotifyHost == nullptr) return false;
    zul::CMutexLockUtil lock(&m_mutexProcFileWatch);
    std::list<std::string>& listPrefixes = m_mapProcFileWatch[handler];
    for (const std::string& prefix : listPrefixes) {
        if (prefix == path) return true;
    }
    listPrefixes.push_back(path);
    return true;
}

void CFileWatchPrivate::ClearProcFileWatch(CFileWatchEventHandler* handler)
{
    if (handler == nullptr) return;
    zul::CMutexLockUtil lock(&m_mutexProcFileWatch);
    m_mapProcFileWatch.erase(handler);
}

void CFileWatchPrivate::OnFileEvent(uint32_t /*nPid*/, uint32_t /*nType*/, const std::string& path)
{
    if (IsFilter(path)) return;
    filewatch::CCallbackReentry reentry(this);
    {
        filewatch::CCallbackReentry::Callbacks inCallbacks(reentry);
        zul::CMutexLockUtil lock(&m_mutexProcFileWatch);
        // The lock is recursive: a handler that clears a registration from inside OnFileModify
        // must not pull the map out from under this loop, so the matches are taken first and each
        // one is asked for again before its call.
        std::vector<CFileWatchEventHandler*> vecMatched;
        for (auto& entry : m_mapProcFileWatch) {
            if (entry.second.empty() || IsMatch(path, entry.second)) vecMatched.push_back(entry.first);
        }
        for (CFileWatchEventHandler* handler : vecMatched) {
            if (m_mapProcFileWatch.count(handler) == 0) continue;
            // Host events arrive on the fanotify thread, which an exception would end (and the
            // agent with it); the other handlers still hear of the event.
            RunGuarded(kLogSource, __LINE__, "proc file handler", [&] { handler->OnFileModify(path); });
        }
    }
    RunDeferredCalls(reentry);
}

bool CFileWatchPrivate::InitFanotifyWatcher()
{
    if (m_pFanotifyHost != nullptr) return true;
    CFanotifyHost* pHost = CSingleton<CFanotifyHost>::GetInstance();
    if (pHost == nullptr) pHost = CSingleton<CFanotifyHost>::NewInstance();
    if (pHost == nullptr || !pHost->Init()) {
        m_pFanotifyHost = nullptr;
        return false;
    }
    m_pFanotifyHost = pHost;
    if (m_bCompleteReport) pHost->SetCompleteReport(true);
    return true;
}

void CFileWatchPrivate::SetEnableMonitorAll(bool bEnable)
{
    if (m_pFanotifyHost == nullptr) return;
    m_pFanotifyHost->SetEnableProcFile(bEnable);
    if (bEnable) {
        m_bMonitorAll = true;
        m_setMountDir.clear();
        std::list<std::string> listFs;
        CMiscUtil::GetNormalFs(listFs);
        CMiscUtil::GetMountDir(listFs, m_setMountDir);
        SetProcFileWatch();
    } else {
        m_bMonitorAll = false;
        m_pFanotifyHost->RemoveFileNotify(static_cast<CFileWatchEventHandler*>(this));
        m_pFanotifyHost->ClearFileNotifyRules(false);
        m_pFanotifyHost->ReloadNofity();
    }
}

void CFileWatchPrivate::SetProcFileWatch()
{
    if (m_pFanotifyHost == nullptr) return;
    for (const std::string& dir : m_setMountDir) {
        m_pFanotifyHost->SetFileNotify(static_cast<CFileWatchEventHandler*>(this), dir, true, 0);
    }
}

bool CFileWatchPrivate::IsFanotifyLimit()
{
    return m_pFanotifyHost != nullptr && m_pFanotifyHost->IsFanotifyLimit();
}
