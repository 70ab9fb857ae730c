/*
 * Listens to the kernel's process events over a netlink connector socket and turns them into
 * callbacks about whole processes. Open binds the socket and then subscribes; after that Drain
 * empties the queue and calls back on the caller's thread. Outside Open, a set m_socket stands for
 * a subscription, which the destructor ends.
 */
#include "agent/ProcConnector.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace agent {

CProcConnector::~CProcConnector()
{
    // The kernel counts its listeners and builds events while any is left: say goodbye.
    if (m_socket) Subscribe(false);
}

bool CProcConnector::Open()
{
    if (m_socket) return true;
    UniqueFd sock(socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR));
    if (!sock) return false;
    struct sockaddr_nl addr;
    memset(&addr, 0, sizeof(addr));
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = CN_IDX_PROC;
    if (bind(sock.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) return false;
    // Stored before subscribing because Subscribe sends through m_socket. If that fails it is
    // reset, so a later Open starts afresh and the destructor sends no goodbye.
    m_socket = std::move(sock);
    if (!Subscribe(true)) {
        m_socket.reset();
        return false;
    }
    return true;
}

bool CProcConnector::Subscribe(bool bListen)
{
    // A netlink header, a connector message and the operation, back to back.
    alignas(struct nlmsghdr) char byRequest[NLMSG_SPACE(sizeof(struct cn_msg) + sizeof(enum proc_cn_mcast_op))];
    memset(byRequest, 0, sizeof(byRequest));
    struct nlmsghdr* pHeader = reinterpret_cast<struct nlmsghdr*>(byRequest);
    pHeader->nlmsg_len = NLMSG_LENGTH(sizeof(struct cn_msg) + sizeof(enum proc_cn_mcast_op));
    pHeader->nlmsg_type = NLMSG_DONE;
    struct cn_msg* pMessage = static_cast<struct cn_msg*>(NLMSG_DATA(pHeader));
    pMessage->id.idx = CN_IDX_PROC;
    pMessage->id.val = CN_VAL_PROC;
    pMessage->len = sizeof(enum proc_cn_mcast_op);
    const enum proc_cn_mcast_op op = bListen ? PROC_CN_MCAST_LISTEN : PROC_CN_MCAST_IGNORE;
    memcpy(pMessage->data, &op, sizeof(op));
    return send(m_socket.get(), byRequest, pHeader->nlmsg_len, 0) == static_cast<ssize_t>(pHeader->nlmsg_len);
}

// Reads until the non-blocking socket has nothing left, so one call can deliver events from many
// datagrams. False means events were lost and the caller has to look for itself; those that did
// arrive are still delivered.
bool CProcConnector::Drain(const std::function<void(unsigned int nPid, bool bExit)>& fnEvent)
{
    if (!m_socket) return true;
    bool bComplete = true;
    alignas(struct nlmsghdr) char byBuf[8192];
    while (true) {
        ssize_t nLen = recv(m_socket.get(), byBuf, sizeof(byBuf), 0);
        if (nLen < 0) {
            if (errno == EINTR) continue;
            // The receive queue overflowed and messages were dropped. What is still queued can be
            // read, so the loop goes on.
            if (errno == ENOBUFS) {
                bComplete = false;
                continue;
            }
            break;  // EAGAIN: all read
        }
        if (nLen == 0) break;
        size_t nLeft = static_cast<size_t>(nLen);
        for (struct nlmsghdr* pHeader = reinterpret_cast<struct nlmsghdr*>(byBuf); NLMSG_OK(pHeader, nLeft);
             pHeader = NLMSG_NEXT(pHeader, nLeft)) {
            if (pHeader->nlmsg_type == NLMSG_ERROR || pHeader->nlmsg_type == NLMSG_NOOP) continue;
            if (NLMSG_PAYLOAD(pHeader, 0) < sizeof(struct cn_msg)) continue;
            const struct cn_msg* pMessage = static_cast<const struct cn_msg*>(NLMSG_DATA(pHeader));
            // Both the length the message claims and the bytes received must cover a proc_event,
            // or the copy below would read past the payload.
            if (pMessage->id.idx != CN_IDX_PROC || pMessage->len < sizeof(struct proc_event) ||
                NLMSG_PAYLOAD(pHeader, 0) < sizeof(struct cn_msg) + sizeof(struct proc_event)) {
                continue;
            }
            struct proc_event event;
            // Copied out because the payload starts 36 bytes into the message (16 of netlink
            // header, 20 of cn_msg), which is not aligned for a 64-bit field.
            memcpy(&event, pMessage->data, sizeof(event));
            if (event.what == proc_event::PROC_EVENT_FORK) {
                // New threads raise fork events too, but only a group leader has pid equal to
                // tgid: thread 105 of process 100 carries 105 and 100 and is skipped.
                if (event.event_data.fork.child_pid == event.event_data.fork.child_tgid) {
                    fnEvent(static_cast<unsigned int>(event.event_data.fork.child_tgid), false);
                }
            } else if (event.what == proc_event::PROC_EVENT_EXEC) {
                // A runtime that gives a container the host's pids makes no new pid namespace:
                // the container is told only once its command runs, in the container's root.
                if (event.event_data.exec.process_pid == event.event_data.exec.process_tgid) {
                    fnEvent(static_cast<unsigned int>(event.event_data.exec.process_tgid), false);
                }
            } else if (event.what == proc_event::PROC_EVENT_EXIT) {
                if (event.event_data.exit.process_pid == event.event_data.exit.process_tgid) {
                    fnEvent(static_cast<unsigned int>(event.event_data.exit.process_tgid), true);
                }
            }
        }
    }
    return bComplete;
}

}  // namespace agent
