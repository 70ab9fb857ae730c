/*
 * Passes each driver operation unchanged to a fanotify engine that the driver object makes and
 * deletes with itself. The engine pointer is the only state here and no lock is taken, so results,
 * errors and thread rules are the engine's own. Init has to be called to start it.
 */
#include "fanotify/FanotifyDriver.h"

#include "fanotify/FanotifyUtil.h"

// The engine exists from here on, so calls made before Init still have an object to go to.
CFanotifyDriver::CFanotifyDriver() : m_pFanotify(new CFanotify()) {}

CFanotifyDriver::~CFanotifyDriver()
{
    // The driver is the sole owner: the header deletes copying, so no second driver can delete the
    // same engine.
    delete m_pFanotify;
    m_pFanotify = nullptr;
}

bool CFanotifyDriver::Init()
{
    return m_pFanotify->Init();
}

// rules and nErrno go on by reference, so whatever the engine writes to them reaches the caller.
bool CFanotifyDriver::SetFileNotify(CFileWatchEventHandler* handler, std::list<stProcFileNode>& rules, int& nErrno,
                                    bool bAppend)
{
    return m_pFanotify->SetFileNotify(handler, rules, nErrno, bAppend);
}

void CFanotifyDriver::ClearFileNotify()
{
    m_pFanotify->ClearFileNotify();
}

void CFanotifyDriver::SetEnableProcFile(bool bEnable)
{
    m_pFanotify->SetEnableProcFile(bEnable);
}

void CFanotifyDriver::ClearFileNotify(CFileWatchEventHandler* handler, std::list<stProcFileNode>& rules)
{
    m_pFanotify->ClearFileNotify(handler, rules);
}

void CFanotifyDriver::RemoveFileNotify(CFileWatchEventHandler* handler)
{
    m_pFanotify->RemoveFileNotify(handler);
}

void CFanotifyDriver::ReloadNofity()
{
    m_pFanotify->ReloadNofity();
}

void CFanotifyDriver::ClearFileNotifyRules(bool bClearInode)
{
    m_pFanotify->ClearFileNotifyRules(bClearInode);
}

bool CFanotifyDriver::SetFileNotify(CFileWatchEventHandler* handler, const std::string& path, bool bMount,
                                    int nEventMask)
{
    return m_pFanotify->SetFileNotify(handler, path, bMount, nEventMask);
}

bool CFanotifyDriver::IsFileNotify(CFileWatchEventHandler* handler)
{
    return m_pFanotify->IsFileNotify(handler);
}

void CFanotifyDriver::RemoveFileNotify(CFileWatchEventHandler* handler, const std::string& path,
                                       unsigned int nContainerInitPid)
{
    m_pFanotify->RemoveFileNotify(handler, path, nContainerInitPid);
}

bool CFanotifyDriver::IgnoreOwnOutput(int fd)
{
    return m_pFanotify->IgnoreOwnOutput(fd);
}

void CFanotifyDriver::StopIgnoringOwnOutput(int fd)
{
    m_pFanotify->StopIgnoringOwnOutput(fd);
}
