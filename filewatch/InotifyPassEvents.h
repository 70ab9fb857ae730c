// The events of one inotify pass, taken off the instance with the path each reports. Internal to
// the library.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "inotify/InotifyUtil.h"

struct stPassEvent {
    uint32_t uMask = 0;
    // strPath is already absolute with no ".", ".." or empty component: reported as it is.
    bool bCleanPath = false;
    // The watch's path, "/" and the entry name; empty for an event whose watch is gone.
    std::string strPath;
    // Only for IN_IGNORED: the path of the watch that ended, to remove it.
    std::string strWatchPath;
};

// The storage is kept from pass to pass: once it has grown to a read's worth of events, taking
// them costs no allocation.
class CInotifyPassEvents {
public:
    // One read's events, taken with their watches' paths under the instance lock: a concurrent
    // pass may remove a watch (IN_IGNORED) while this one pauses. Returns how many; Event(i)
    // holds the i-th for i below that.
    size_t Take(Inotify& instance);
    stPassEvent& Event(size_t i) { return m_vecEvents[i]; }

private:
    std::vector<stPassEvent> m_vecEvents;
    InotifyEvent m_event;
};

// Lends a pass the engine's event storage when no other pass holds it, or else storage of its
// own: two passes may run at once (the worker's and an agent's ParseEvent), or one from a callback.
class CPassEventsLease {
public:
    CPassEventsLease(CInotifyPassEvents& shared, std::atomic<bool>& bBusy);
    ~CPassEventsLease();
    CPassEventsLease(const CPassEventsLease&) = delete;
    CPassEventsLease& operator=(const CPassEventsLease&) = delete;

    CInotifyPassEvents& Get() { return *m_pEvents; }

private:
    std::atomic<bool>& m_bBusy;
    bool m_bShared;
    CInotifyPassEvents m_own;
    CInotifyPassEvents* m_pEvents;
};
