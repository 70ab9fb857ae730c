/*
 * Adds the host's own switches and queries to the shared driver, each answered by its engine.
 */
#include "fanotify/FanotifyHost.h"

#include "fanotify/FanotifyUtil.h"

template class CSingleton<CFanotifyHost>;

CFanotifyHost::CFanotifyHost() {}

CFanotifyHost::~CFanotifyHost() {}

// The exact opposite of IsFanotifyLimit: only the rate limit counts, not whether Init has run.
bool CFanotifyHost::IsWorking()
{
    return !Engine().IsRateLimit();
}

bool CFanotifyHost::IsFanotifyLimit()
{
    return Engine().IsRateLimit();
}

void CFanotifyHost::SetCompleteReport(bool bEnable)
{
    Engine().SetCompleteReport(bEnable);
}

size_t CFanotifyHost::TakeMarkLinkNotices(std::vector<stMarkLinkNotice>& vecNotices)
{
    return Engine().TakeMarkLinkNotices(vecNotices);
}
