// A plain (non-recursive) mutex and its scoped lock that the thread-safety analysis knows as a
// capability, which the standard library's std::mutex is not; the lock also waits on a condition
// variable. Installed with the engine's header, whose members use it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/ThreadSafety.h"

namespace filewatch {

class FW_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

private:
    friend class MutexLock;
    std::mutex m_mutex;
};

// Holds a Mutex from construction to destruction (released only while it waits).
class FW_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) FW_ACQUIRE(mutex) : m_lock(mutex.m_mutex) {}
    ~MutexLock() FW_RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    // Waits on cond until bDone() holds (tested with the mutex held); the mutex is released
    // meanwhile and held again on return. A predicate that reads guarded data says so with
    // FW_REQUIRES on the lambda, since the analysis does not see it called under this lock.
    template <class Predicate>
    void Wait(std::condition_variable& cond, Predicate bDone)
    {
        cond.wait(m_lock, bDone);
    }
    // The same for at most tTimeout; false when it ran out with bDone() still false.
    template <class Rep, class Period, class Predicate>
    bool WaitFor(std::condition_variable& cond, const std::chrono::duration<Rep, Period>& tTimeout, Predicate bDone)
    {
        return cond.wait_for(m_lock, tTimeout, bDone);
    }

    // Lets the mutex go for a while, and takes it again.
    void Unlock() FW_RELEASE() { m_lock.unlock(); }
    void Lock() FW_ACQUIRE() { m_lock.lock(); }

private:
    std::unique_lock<std::mutex> m_lock;
};

}  // namespace filewatch
