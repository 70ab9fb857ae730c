// A process-wide pointer to a replaceable service (the sleep, the log sink), called from any
// thread. Tests replace these services with fakes that die before the library's longest-lived
// threads do, so Set returns only once no call is still inside the service it replaced.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace agent {

template <class T>
class CServiceHook {
public:
    // Calls fn(service) if one is set; false if none is.
    template <class Fn>
    bool Call(Fn&& fn)
    {
        // Counted under the epoch it began in, so a Set waits for the calls that may have read
        // the old service, not for the ones that began after it.
        unsigned nEpoch;
        for (;;) {
            nEpoch = m_nEpoch.load();
            m_nCalls[nEpoch & 1].fetch_add(1);
            if (m_nEpoch.load() == nEpoch) break;
            m_nCalls[nEpoch & 1].fetch_sub(1);
        }
        T* pService = m_pService.load();
        if (pService != nullptr) fn(*pService);
        m_nCalls[nEpoch & 1].fetch_sub(1);
        return pService != nullptr;
    }

    // Not to be called from inside the service being replaced.
    void Set(T* pService)
    {
        std::lock_guard<std::mutex> lock(m_mutexSet);
        m_pService.store(pService);
        const unsigned nEpoch = m_nEpoch.fetch_add(1);
        while (m_nCalls[nEpoch & 1].load() != 0)
            std::this_thread::yield();
    }

private:
    std::atomic<T*> m_pService{nullptr};
    std::atomic<unsigned> m_nEpoch{0};
    std::atomic<int> m_nCalls[2] = {{0}, {0}};
    std::mutex m_mutexSet;
};

}  // namespace agent
