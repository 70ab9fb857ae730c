// Descriptors the command's main thread blocks on, so that it wakes only when something is due
// rather than ticking: a one-shot timer on the monotonic clock and a wake any thread can raise.
#pragma once

#include <cstdint>

#include "base/UniqueFd.h"

namespace cli {

// A timerfd armed for one moment of the monotonic clock (in the ms of MonotonicMs), or for none.
class Alarm {
public:
    Alarm();
    bool IsOpen() const { return static_cast<bool>(m_fd); }
    int Descriptor() const { return m_fd.get(); }
    // 0 disarms it; a moment already past makes it readable at once.
    void At(uint64_t nMonotonicMs);
    // Takes the expiry, so the descriptor is no longer readable.
    void Clear();

private:
    UniqueFd m_fd;
};

// An eventfd: Raise() from any thread makes it readable until Clear().
class Wake {
public:
    Wake();
    bool IsOpen() const { return static_cast<bool>(m_fd); }
    int Descriptor() const { return m_fd.get(); }
    void Raise();
    void Clear();

private:
    UniqueFd m_fd;
};

}  // namespace cli
