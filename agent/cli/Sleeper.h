// The agent's millisecond sleep as the command provides it: a real sleep that a stop cuts short,
// so no pause of a walk or of the worker delays the exit.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <utility>

#include "agent/AgentControl.h"

namespace cli {

// A plain nanosleep per pause: the worker sleeps 20 times a second even when idle, and a mutex
// with a condition variable (or a futex or poll wait) around each sleep measurably costs the idle
// command more than the library's own cycle does. A sleeping thread registers itself; Interrupt()
// sets the flag and signals every registered sleeper until none is left, so a sleep that began
// just before the flag was set is cut short too. Later sleeps see the flag and return at once.
// fnBeforeSleep runs first in every sleep, on the sleeping thread: what a thread holds back until
// it pauses goes out then.
class InterruptibleSleeper : public agent::ISleeper {
public:
    explicit InterruptibleSleeper(std::function<void()> fnBeforeSleep = nullptr)
        : m_fnBeforeSleep(std::move(fnBeforeSleep))
    {
        struct sigaction action = {};
        action.sa_handler = [](int) {};  // only there to make nanosleep return EINTR
        sigemptyset(&action.sa_mask);
        sigaction(WakeSignal(), &action, nullptr);
    }

    void Sleep(uint64_t nMilliseconds) override
    {
        if (m_fnBeforeSleep) m_fnBeforeSleep();
        if (m_bInterrupted.load()) return;
        static thread_local const pid_t nTid = static_cast<pid_t>(syscall(SYS_gettid));  // once per thread
        std::atomic<pid_t>* pSlot = nullptr;
        for (std::atomic<pid_t>& slot : m_aSleepers) {
            pid_t nFree = 0;
            if (slot.compare_exchange_strong(nFree, nTid)) {
                pSlot = &slot;
                break;
            }
        }
        struct timespec left = {static_cast<time_t>(nMilliseconds / 1000),
                                static_cast<long>(nMilliseconds % 1000) * 1000000L};
        // Registered before this test: either the flag is seen here, or Interrupt() sees the slot.
        while (!m_bInterrupted.load() && nanosleep(&left, &left) != 0 && errno == EINTR) {
            if (pSlot == nullptr) break;  // no slot to be found by: cannot tell a stop from a stray signal
        }
        if (pSlot != nullptr) pSlot->store(0);
    }

    // Every sleep from now on returns at once; the ones under way end within a millisecond.
    void Interrupt()
    {
        m_bInterrupted.store(true);
        for (int nRound = 0; nRound < 1000; ++nRound) {
            bool bAny = false;
            for (std::atomic<pid_t>& slot : m_aSleepers) {
                pid_t nTid = slot.load();
                if (nTid == 0) continue;
                bAny = true;
                syscall(SYS_tgkill, getpid(), nTid, WakeSignal());
            }
            if (!bAny) return;
            struct timespec pause = {0, 1000000L};
            nanosleep(&pause, nullptr);
        }
    }

private:
    static int WakeSignal() { return SIGRTMIN; }

    const std::function<void()> m_fnBeforeSleep;
    std::atomic<bool> m_bInterrupted{false};
    std::atomic<pid_t> m_aSleepers[16] = {};
};

}  // namespace cli
