/*
 * Writes a whole buffer to a descriptor that may be full, in a way chosen by its kind. Reset
 * inspects the descriptor and sets the mode, Write loops over partial writes, and WaitForRoom
 * polls whenever the descriptor has no room. Reset has to run again when another file takes the
 * descriptor's place, since the mode and an own descriptor belong to the old one.
 */
#include "agent/cli/OutputChannel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace cli {

namespace {

// How often a writer waiting for a lagging reader looks for a stop.
const int kRoomSliceMs = 100;

}  // namespace

OutputChannel::OutputChannel(int fd) : m_nFd(fd), m_nOwnFd(-1), m_mode(Mode::kPollFirst), m_nFailureErrno(0)
{
    // m_nOwnFd must already be -1 here, because Reset closes whatever it holds.
    Reset(fd);
}

void OutputChannel::Reset(int fd)
{
    if (m_nOwnFd >= 0) close(m_nOwnFd);
    m_nFd = fd;
    m_nOwnFd = -1;
    m_mode = Mode::kPollFirst;
    struct stat st;
    if (fstat(fd, &st) != 0) return;  // the writes say what is wrong
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        m_mode = Mode::kDirect;
        return;
    }
    if (S_ISSOCK(st.st_mode)) {
        m_mode = Mode::kSocket;
        return;
    }
    const std::string strSelf = "/proc/self/fd/" + std::to_string(fd);
    // Opening this path creates a new file description, so O_NONBLOCK does not reach the shared
    // one. If it fails, kPollFirst stays in force on the caller's fd.
    m_nOwnFd = open(strSelf.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (m_nOwnFd >= 0) {
        m_nFd = m_nOwnFd;
        m_mode = Mode::kOwn;
    }
}

OutputChannel::~OutputChannel()
{
    if (m_nOwnFd >= 0) close(m_nOwnFd);
}

long OutputChannel::WriteSome(const char* pData, size_t nLen)
{
    // MSG_NOSIGNAL turns a vanished reader into EPIPE instead of a SIGPIPE.
    if (m_mode == Mode::kSocket) return send(m_nFd, pData, nLen, MSG_DONTWAIT | MSG_NOSIGNAL);
    return write(m_nFd, pData, nLen);
}

OutputChannel::Result OutputChannel::Write(const char* pData, size_t nLen, const std::atomic<bool>& bStopping)
{
    size_t nDone = 0;
    while (nDone < nLen) {
        bool bInvalid = false;
        // A blocking descriptor shared with others: the wait must come before the write.
        if (m_mode == Mode::kPollFirst && !WaitForRoom(bStopping, bInvalid)) {
            m_nFailureErrno = EBADF;
            return bInvalid ? Result::kFailed : Result::kDropped;
        }
        const long n = WriteSome(pData + nDone, nLen - nDone);
        if (n > 0) {
            nDone += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // In kPollFirst the wait at the top of the loop does this job.
            if (m_mode != Mode::kPollFirst && !WaitForRoom(bStopping, bInvalid)) {
                m_nFailureErrno = EBADF;
                return bInvalid ? Result::kFailed : Result::kDropped;
            }
            continue;
        }
        // A write of 0 bytes makes no progress: as good as full.
        m_nFailureErrno = n < 0 ? errno : ENOSPC;
        return Result::kFailed;
    }
    return Result::kWritten;
}

bool OutputChannel::WaitForRoom(const std::atomic<bool>& bStopping, bool& bInvalid)
{
    while (true) {
        struct pollfd pfd;
        pfd.fd = m_nFd;
        pfd.events = POLLOUT;
        pfd.revents = 0;
        const int nReady = poll(&pfd, 1, kRoomSliceMs);
        if (nReady < 0 && errno == EINTR) continue;
        if (nReady < 0 || (pfd.revents & POLLNVAL) != 0) {
            bInvalid = true;
            return false;
        }
        // Room, or an error that the next write reports.
        if (nReady > 0) return true;
        // Checked only after a slice without room, so a reader that keeps up still gets the rest
        // after a stop.
        if (bStopping) return false;
    }
}

}  // namespace cli
