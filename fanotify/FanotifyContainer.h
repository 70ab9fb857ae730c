// The container proc-file driver: marks container mounts; forwards every operation to its own fanotify engine.
#pragma once

#include "fanotify/FanotifyDriver.h"
#include "host/Singleton.h"

// Default visibility: one set of symbols for the library and an agent built with -fvisibility=hidden.
#pragma GCC visibility push(default)

/// The container proc-file driver, a process-wide singleton made by the engine's
/// InitContainerRule: marks the mounts of running containers; its events carry the bit 0x80.
class CFanotifyContainer : public CFanotifyDriver, public CSingleton<CFanotifyContainer> {
public:
    /// Registers itself as the singleton and opens nothing (Init does). Made by the engine's
    /// InitContainerRule; an agent reaches it through CSingleton<CFanotifyContainer>::GetInstance().
    CFanotifyContainer();
    /// Stops the fanotify thread and closes the group. Kept for the process: never destroy it while an
    /// engine may use it.
    ~CFanotifyContainer() override;

    /// Starts the engine as the container engine: its events carry kContainerEventBit.
    bool Init() override;
    /// True once Init has succeeded.
    bool IsInited();
};

// Instantiated once, in the library, so that the library and the agent share one m_pInstance.
extern template class CSingleton<CFanotifyContainer>;

#pragma GCC visibility pop
