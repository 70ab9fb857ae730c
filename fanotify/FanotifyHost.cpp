#include "fanotify/FanotifyHost.h"

#include "fanotify/FanotifyUtil.h"

template class CSingleton<CFanotifyHost>;

CFanotifyHost::CFanotifyHost() : m_pFanotify(new CFanotify()) {}

CFanotifyHost::~CFanotifyHost()
{
    delete m_pFanotify;
    m_pFanotify = nullptr;
}

bool CFanotifyHost::Init()
{
    return m_pFanotify->Init();
}

bool CFanotifyHost::SetFileNotify(CFileWatchEventHandler* handler, std::list<stProcFileNode>& rules, int& nErrno,
                                  bool bAppend)
{
    return m_pFanotify->SetFileNotify(handler, rules, nErrno, bAppend);
}

void CFanotifyHost::ClearFileNotify()
{
    m_pFanotify->ClearFileNotify();
}

void CFanotifyHost::SetEnableProcFile(bool bEnable)
{
    m_pFanotify->SetEnableProcFile(bEnable);
}

bool CFanotifyHost::IsWorking()
{
    return !m_pFanotify->IsRateLimit();
}

void CFanotifyHost::ClearFileNotify(CFileWatchEventHandler* handler, std::list<stProcFileNode>& rules)
{
    m_pFanotify->ClearFileNotify(handler, rules);
}

void CFanotifyHost::RemoveFileNotify(CFileWatchEventHandler* handler)
{
    m_pFanotify->RemoveFileNotify(handler);
}

void CFanotifyHost::ReloadNofity()
{
    m_pFanotify->ReloadNofity();
}

void CFanotifyHost::ClearFileNotifyRules(bool bClearInode)
{
    m_pFanotify->ClearFileNotifyRules(bClearInode);
}

bool CFanotifyHost::SetFileNotify(CFileWatchEventHandler* handler, const std::string& path, bool bMount, int nEventMask)
{
    return m_pFanotify->SetFileNotify(handler, path, bMount, nEventMask);
}

bool CFanotifyHost::IsFileNotify(CFileWatchEventHandler* handler)
{
    return m_pFanotify->IsFileNotify(handler);
}

void CFanotifyHost::RemoveFileNotify(CFileWatchEventHandler* handler, const std::string& path,
                                     unsigned int nContainerInitPid)
{
    m_pFanotify->RemoveFileNotify(handler, path, nContainerInitPid);
}

bool CFanotifyHost::IsFanotifyLimit()
{
    return m_pFanotify->IsRateLimit();
}

void CFanotifyHost::SetCompleteReport(bool bEnable)
{
    m_pFanotify->SetCompleteReport(bEnable);
}
