// The kernel's process connector: a netlink socket on which the kernel announces every new
// process and every exit as it happens, so that containers are seen when their init is created
// rather than at the next poll. Needs CAP_NET_ADMIN and a kernel with process events.
#pragma once

#include <functional>

#include "base/UniqueFd.h"

namespace agent {

class CProcConnector {
public:
    CProcConnector() = default;
    ~CProcConnector();
    CProcConnector(const CProcConnector&) = delete;
    CProcConnector& operator=(const CProcConnector&) = delete;

    // Subscribes to the process events; false where the connector is missing or refused.
    bool Open();
    // The socket to poll for input, or -1.
    int Fd() const { return m_socket.get(); }
    // Reads every pending message and calls fnEvent(pid, bExit) for each new process (a fork
    // that made a process, not a thread, or a process that ran a new program) and each process
    // exit. False when the kernel dropped
    // events because the socket's buffer was full.
    bool Drain(const std::function<void(unsigned int nPid, bool bExit)>& fnEvent);

private:
    bool Subscribe(bool bListen);

    UniqueFd m_socket;
};

}  // namespace agent
