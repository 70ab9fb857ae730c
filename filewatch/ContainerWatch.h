// The engine's "container_watch" thread: applies the container manager's start and exit reports
// as they come, so that a container's mounts are marked within milliseconds of its report
// whatever the worker is doing (its inotify pass pauses for hundreds of milliseconds, its walks
// for seconds), ends the grace of exited containers, and runs the paced listing of what
// containers wrote before their marks. It sleeps until a report, a deadline or a stop.
// Internal to the engine.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <thread>

#include "base/Mutex.h"

class CFileWatchPrivate;

class CContainerWatch {
public:
    explicit CContainerWatch(CFileWatchPrivate& engine);
    ~CContainerWatch();
    CContainerWatch(const CContainerWatch&) = delete;
    CContainerWatch& operator=(const CContainerWatch&) = delete;

    // False when the thread cannot be started; true when it runs already.
    bool Start();
    // Wakes the thread and joins it. Not from the thread itself.
    void Stop();
    // A report is pending: the thread applies it now.
    void Wake();
    bool IsRunning();

private:
    void Run();

    CFileWatchPrivate& m_engine;
    filewatch::Mutex m_mutex;  // takes no other lock
    std::condition_variable m_cond;
    bool m_bStop FW_GUARDED_BY(m_mutex) = false;
    bool m_bWoken FW_GUARDED_BY(m_mutex) = false;
    std::thread m_thread FW_GUARDED_BY(m_mutex);
};
