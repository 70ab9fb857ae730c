#include "filewatch/ContainerWatch.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "filewatch/EngineLog.h"
#include "filewatch/FileWatchPrivate.h"
#include "filewatch/Guarded.h"

namespace {
// A deadline is looked at again at least this often: the tick clock and the wait's clock may
// drift apart.
const uint64_t kMaxWaitMs = 1000;
}  // namespace

CContainerWatch::CContainerWatch(CFileWatchPrivate& engine) : m_engine(engine) {}

CContainerWatch::~CContainerWatch()
{
    Stop();
}

bool CContainerWatch::Start()
{
    filewatch::MutexLock lock(m_mutex);
    if (m_thread.joinable()) return true;
    m_bStop = false;
    m_bWoken = true;  // a first turn for what is pending already
    try {
        m_thread = std::thread(&CContainerWatch::Run, this);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void CContainerWatch::Stop()
{
    std::thread thread;
    {
        filewatch::MutexLock lock(m_mutex);
        if (!m_thread.joinable() || m_thread.get_id() == std::this_thread::get_id()) return;
        m_bStop = true;
        thread.swap(m_thread);
    }
    m_cond.notify_all();
    thread.join();
}

void CContainerWatch::Wake()
{
    {
        filewatch::MutexLock lock(m_mutex);
        m_bWoken = true;
    }
    m_cond.notify_all();
}

bool CContainerWatch::IsRunning()
{
    filewatch::MutexLock lock(m_mutex);
    return m_thread.joinable();
}

void CContainerWatch::Run()
{
    zul::CThreadUtil::SetThreadName("container_watch");
    filewatch::MutexLock lock(m_mutex);
    while (!m_bStop) {
        m_bWoken = false;
        lock.Unlock();
        uint64_t nWaitMs = UINT64_MAX;
        // A failed turn (memory) is tried again shortly: what it had to do is still pending.
        if (!RunGuarded(kLogSource, __LINE__, "container turn", [&] { nWaitMs = m_engine.ContainerTurn(); })) {
            nWaitMs = kMaxWaitMs;
        }
        lock.Lock();
        if (m_bStop || m_bWoken) continue;
        auto bCalled = [this]() FW_REQUIRES(m_mutex) { return m_bStop || m_bWoken; };
        if (nWaitMs == UINT64_MAX) {
            lock.Wait(m_cond, bCalled);
        } else {
            lock.WaitFor(m_cond, std::chrono::milliseconds(std::min(nWaitMs, kMaxWaitMs)), bCalled);
        }
    }
}
