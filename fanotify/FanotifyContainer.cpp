#include "fanotify/FanotifyContainer.h"

#include "fanotify/FanotifyUtil.h"

template class CSingleton<CFanotifyContainer>;

CFanotifyContainer::CFanotifyContainer() : m_pFanotify(new CFanotify()) {}

CFanotifyContainer::~CFanotifyContainer()
{
    delete m_pFanotify;
    m_pFanotify = nullptr;
}

bool CFanotifyContainer::Init()
{
    m_pFanotify->SetContainerInstanceFlag(true);
    return m_pFanotify->Init();
}

bool CFanotifyContainer::SetFileNotify(CFileWatchEventHandler* handler, std::list<stProcFileNode>& rules, int& nErrno,
                                       bool bAppend)
{
    return m_pFanotify->SetFileNotify(handler, rules, nErrno, bAppend);
}

void CFanotifyContainer::ClearFileNotify()
{
    m_pFanotify->ClearFileNotify();
}

void CFanotifyContainer::SetEnableProcFile(bool bEnable)
{
    m_pFanotify->SetEnableProcFile(bEnable);
}

void CFanotifyContainer::ClearFileNotify(CFileWatchEventHandler* handler, std::list<stProcFileNode>& rules)
{
    m_pFanotify->ClearFileNotify(handler, rules);
}

void CFanotifyContainer::RemoveFileNotify(CFileWatchEventHandler* handler)
{
    m_pFanotify->RemoveFileNotify(handler);
}

void CFanotifyContainer::ReloadNofity()
{
    m_pFanotify->ReloadNofity();
}

void CFanotifyContainer::ClearFileNotifyRules(bool bClearInode)
{
    m_pFanotify->ClearFileNotifyRules(bClearInode);
}

bool CFanotifyContainer::SetFileNotify(CFileWatchEventHandler* handler, const std::string& path, bool bMount,
                                       int nEventMask)
{
    return m_pFanotify->SetFileNotify(handler, path, bMount, nEventMask);
}

bool CFanotifyContainer::IsFileNotify(CFileWatchEventHandler* handler)
{
    return m_pFanotify->IsFileNotify(handler);
}

void CFanotifyContainer::RemoveFileNotify(CFileWatchEventHandler* handler, const std::string& path,
                                          unsigned int nContainerInitPid)
{
    m_pFanotify->RemoveFileNotify(handler, path, nContainerInitPid);
}

bool CFanotifyContainer::IsInited()
{
    return m_pFanotify->IsInited();
}
