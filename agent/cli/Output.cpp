/*
 * Prepares the process's standard descriptors and reports its state to a service manager. The
 * three functions share no state of their own but act on the process: descriptors 0 to 2 and the
 * environment. Filling closed descriptors belongs before other files are opened, which could
 * otherwise land on those numbers.
 */
#include "agent/cli/Output.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/UniqueFd.h"

namespace cli {

void OpenClosedStandardDescriptors()
{
    // Must go upwards, because open returns the lowest free number.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is fd itself: the lower ones are open by now.
        const int nNull = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (nNull >= 0 && nNull != fd) {
            dup2(nNull, fd);
            close(nNull);
        }
    }
}

bool RedirectStdout(const std::string& strPath, std::string& strError)
{
    UniqueFd file(open(strPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644));
    if (!file) {
        strError = "cannot open --output " + strPath + ": " + strerror(errno);
        return false;
    }
    // dup2 replaces stdout in one step: a line being written goes wholly to the old file or the new.
    if (dup2(file.get(), STDOUT_FILENO) < 0) {
        strError = "cannot put --output " + strPath + " on stdout: " + strerror(errno);
        return false;
    }
    // A descriptor made by dup2 does not inherit O_CLOEXEC, so stdout stays open across an exec.
    return true;
}

bool NotifyServiceManager(const char* pszState)
{
    const char* pszSocket = getenv("NOTIFY_SOCKET");
    if (pszSocket == nullptr || pszSocket[0] == '\0') return true;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    const size_t nLen = strlen(pszSocket);
    // Must precede the copy: a longer name would overrun sun_path.
    if ((pszSocket[0] != '/' && pszSocket[0] != '@') || nLen >= sizeof(addr.sun_path)) return false;
    memcpy(addr.sun_path, pszSocket, nLen);
    if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // an abstract socket
    UniqueFd sock(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) return false;
    // Counts the name's exact bytes: in an abstract address, trailing zeros would be part of the
    // name and match another socket.
    const socklen_t nAddrLen = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + nLen);
    const size_t nStateLen = strlen(pszState);
    return sendto(sock.get(), pszState, nStateLen, MSG_NOSIGNAL, reinterpret_cast<const struct sockaddr*>(&addr),
                  nAddrLen) == static_cast<ssize_t>(nStateLen);
}

}  // namespace cli
