#include "agent/cli/WakeDescriptors.h"

#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace cli {

Alarm::Alarm() : m_fd(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {}

void Alarm::At(uint64_t nMonotonicMs)
{
    struct itimerspec when = {};
    // A zero it_value disarms; a moment already past fires at once.
    when.it_value.tv_sec = static_cast<time_t>(nMonotonicMs / 1000);
    when.it_value.tv_nsec = static_cast<long>(nMonotonicMs % 1000) * 1000000L;
    timerfd_settime(m_fd.get(), TFD_TIMER_ABSTIME, &when, nullptr);
}

void Alarm::Clear()
{
    uint64_t nExpiries = 0;
    while (read(m_fd.get(), &nExpiries, sizeof(nExpiries)) == static_cast<ssize_t>(sizeof(nExpiries))) {
    }
}

Wake::Wake() : m_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Wake::Raise()
{
    const uint64_t nOne = 1;
    // Only fails when the counter is full, and then it is readable already.
    if (write(m_fd.get(), &nOne, sizeof(nOne)) < 0) return;
}

void Wake::Clear()
{
    uint64_t nCount = 0;
    while (read(m_fd.get(), &nCount, sizeof(nCount)) == static_cast<ssize_t>(sizeof(nCount))) {
    }
}

}  // namespace cli
