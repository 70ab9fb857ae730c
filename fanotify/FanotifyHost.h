// The host's proc-file driver: forwards every operation to its own fanotify engine.
#pragma once

#include <vector>

#include "fanotify/FanotifyDriver.h"
#include "host/Singleton.h"

// Default visibility: one set of symbols for the library and an agent built with -fvisibility=hidden.
#pragma GCC visibility push(default)

/// The host's proc-file driver, a process-wide singleton: the engine's InitFanotifyWatcher
/// creates it (CSingleton<CFanotifyHost>::GetInstance() reaches it from then on) and nothing
/// destroys it before the process ends. An agent may give it handlers of its own through the
/// list form of SetFileNotify, to hear opens and modifications of files with the acting pid.
class CFanotifyHost : public CFanotifyDriver, public CSingleton<CFanotifyHost> {
public:
    /// Registers itself as the singleton and opens nothing (Init does). Made by the engine's
    /// InitFanotifyWatcher; an agent reaches it through CSingleton<CFanotifyHost>::GetInstance().
    CFanotifyHost();
    /// Stops the fanotify thread and closes the group. Kept for the process: never destroy it while an
    /// engine may use it.
    ~CFanotifyHost() override;

    bool IsWorking() override;
    /// True while the rate limit (kProcFileRateLimitPerSecond) has taken the mount marks away.
    bool IsFanotifyLimit();
    /// Complete reporting on the host engine: a marked file replaced at its path is marked again,
    /// and the rules are marked again a minute after the rate limit tripped. Off by default.
    void SetCompleteReport(bool bEnable);
    /// The marked names found to be links since the last call, oldest first; returns how many
    /// more were made and dropped (at most kMaxMarkLinkNotices are kept). Any thread.
    size_t TakeMarkLinkNotices(std::vector<stMarkLinkNotice>& vecNotices);
    static const size_t kMaxMarkLinkNotices = 64;
};

// Instantiated once, in the library, so that the library and the agent share one m_pInstance.
extern template class CSingleton<CFanotifyHost>;

#pragma GCC visibility pop
