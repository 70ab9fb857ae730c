// The stand-in agent's container manager, as the agent (and the filewatch command) drives it.
//
// A container is a process that is pid 1 of a pid namespace below the agent's and lives in a
// mount namespace other than the agent's, whatever runtime made it (runc, bubblewrap, unshare).
// DockerMng and CDockerProcessor answer from /proc; a polling thread compares the running
// containers with the last poll and reports starts and exits to the IContainerEvent that was
// registered through DockerMng::RegContainerEventCallback. Where the kernel's process connector
// can be had (root), the thread also hears of every new process and exit as it happens and polls
// at once when one is a container init, so a start is reported within milliseconds of the init's
// creation; elsewhere at the next poll. A container is reported as soon as it is seen, and again
// each time its mount table changes (a volume attached, a tmpfs mounted inside, its runtime
// finishing its set-up), so that the receiver marks its new mounts. A report the receiver refuses
// (its switch is off, its pending list is full) is offered again at the next poll. A pid reused
// by a new container between two looks goes unnoticed.
//
// The receiver of the reports (the watch engine) must outlive its registration: stop polling or
// withdraw it before the engine is destroyed, that is before CFileWatch::UnInit:
//
//     agent::CContainerServices services;          // instances + polling thread
//     CFileWatch watch;  watch.Init();
//     CFileWatchPrivate* pEngine = watch.GetPrivate();
//     pEngine->InitFanotifyWatcher();
//     pEngine->SetContainerEnable(true);
//     pEngine->InitContainerRule();                // registers the engine with DockerMng
//     ...
//     services.Stop();                             // no report reaches the engine after this
//     watch.UnInit();
#pragma once

// Default visibility: one set of symbols for the library and an agent built with -fvisibility=hidden.
#pragma GCC visibility push(default)

class DockerMng;
class CDockerProcessor;
class IContainerEvent;

namespace agent {

/// Starts the polling thread (once; a running one keeps its interval). It asks the DockerMng
/// singleton of the moment for the running containers. False when the thread cannot start.
bool StartContainerPolling(unsigned int nIntervalMs = 1000);
/// Wakes the thread and joins it; returns within one poll's work, whatever the interval.
void StopContainerPolling();
/// Whether the polling thread runs. Any thread.
bool IsContainerPolling();
/// Whether the running thread hears of new processes from the kernel (the process connector) as
/// well as by its polls.
bool IsContainerPollingEventDriven();
/// Forgets the registered receiver; on return no report to it is running or will be made. Not to
/// be called from inside a report.
void WithdrawContainerEvents();

/// Creates the stand-in DockerMng and CDockerProcessor where the process has none, and starts
/// polling; the destructor (or Stop) stops polling, withdraws the receiver and deletes the
/// instances it created. The engine's worker reads those instances: call Stop before
/// CFileWatch::UnInit, and destroy this object only after it (declared before the CFileWatch, it
/// is destroyed after it).
class CContainerServices {
public:
    explicit CContainerServices(unsigned int nPollIntervalMs = 1000);
    ~CContainerServices();
    CContainerServices(const CContainerServices&) = delete;
    CContainerServices& operator=(const CContainerServices&) = delete;

    /// False when the polling thread did not start.
    bool IsRunning() const;
    /// Idempotent; after it returns no report reaches the registered receiver.
    void Stop();

private:
    DockerMng* m_pOwnDocker;
    CDockerProcessor* m_pOwnProcessor;
    bool m_bRunning;
};

}  // namespace agent

#pragma GCC visibility pop
