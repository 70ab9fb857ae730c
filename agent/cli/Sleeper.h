// The agent's millisecond sleep as the command provides it: a real sleep that a stop cuts short,
// so no pause of a walk or of the worker delays the exit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "agent/AgentControl.h"

namespace cli {

class InterruptibleSleeper : public agent::ISleeper {
public:
    void Sleep(uint64_t nMilliseconds) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait_for(lock, std::chrono::milliseconds(nMilliseconds), [this] { return m_bInterrupted; });
    }

    // Every sleep from now on returns at once.
    void Interrupt()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bInterrupted = true;
        }
        m_cond.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_bInterrupted = false;
};

}  // namespace cli
