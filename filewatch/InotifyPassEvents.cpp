#include "filewatch/InotifyPassEvents.h"

namespace {

// Absolute, with no empty, "." or ".." component and no trailing "/", as the walk spells the
// directories it watches.
bool IsCleanAbsolute(const std::string& strPath)
{
    if (strPath.empty() || strPath[0] != '/') return false;
    if (strPath.size() == 1) return true;
    size_t nPos = 1;
    while (nPos <= strPath.size()) {
        size_t nEnd = strPath.find('/', nPos);
        if (nEnd == std::string::npos) nEnd = strPath.size();
        const size_t nLen = nEnd - nPos;
        if (nLen == 0) return false;
        if (strPath[nPos] == '.' && (nLen == 1 || (nLen == 2 && strPath[nPos + 1] == '.'))) return false;
        nPos = nEnd + 1;
    }
    return true;
}

// An entry name as the kernel gives it: one component, neither "." nor "..".
bool IsPlainName(const std::string& strName)
{
    return !strName.empty() && strName != "." && strName != ".." && strName.find('/') == std::string::npos;
}

}  // namespace

size_t CInotifyPassEvents::Take(Inotify& instance)
{
    zul::CMutexLockUtil lock(instance.GetMutex());
    instance.WaitForEvents(false);
    const size_t nQueued = instance.GetEventCount();
    if (m_vecEvents.size() < nQueued) m_vecEvents.resize(nQueued);
    size_t nCount = 0;
    while (nCount < nQueued && instance.GetEvent(&m_event)) {
        stPassEvent& pending = m_vecEvents[nCount++];
        pending.uMask = m_event.GetMask();
        pending.bCleanPath = false;
        pending.strPath.clear();
        pending.strWatchPath.clear();
        InotifyWatch* pWatch = m_event.GetWatch();
        if (pWatch == nullptr) continue;
        const std::string& strDir = pWatch->GetPath();
        const std::string& strName = m_event.GetName();
        // Built in place, into storage that earlier passes left: no copy, no allocation.
        pending.strPath.append(strDir).append(1, '/').append(strName);
        pending.bCleanPath = IsPlainName(strName) && IsCleanAbsolute(strDir);
        // Only an ended watch needs its path again, to be removed.
        if (m_event.IsType(IN_IGNORED)) pending.strWatchPath.assign(strDir);
    }
    return nCount;
}

CPassEventsLease::CPassEventsLease(CInotifyPassEvents& shared, std::atomic<bool>& bBusy)
    : m_bBusy(bBusy), m_bShared(!bBusy.exchange(true)), m_pEvents(m_bShared ? &shared : &m_own)
{
}

CPassEventsLease::~CPassEventsLease()
{
    if (m_bShared) m_bBusy = false;
}
