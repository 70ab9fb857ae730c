#include "filewatch/InotifyPassEvents.h"

#include "base/PathChecks.h"

namespace {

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
