#include "agent/cli/EventWriter.h"

#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "agent/cli/Escape.h"

namespace cli {

EventWriter::EventWriter(FILE* pOut, bool bJson)
    : m_pOut(pOut), m_bJson(bJson), m_bFailed(false), m_bStopping(false), m_nLines(0)
{
}

std::string EventWriter::FormatLine(bool bJson, uint64_t nTimeMs, const char* pszSource, const char* pszEvent,
                                    const std::string& strPath, bool bActor, unsigned int nPid,
                                    const std::string& strComm)
{
    std::string strLine;
    if (bJson) {
        strLine.append("{\"time_ms\":").append(std::to_string(nTimeMs));
        strLine.append(",\"source\":\"").append(pszSource).append("\"");
        strLine.append(",\"event\":\"").append(pszEvent).append("\"");
        strLine.append(",\"path\":").append(JsonString(strPath));
        if (bActor) {
            strLine.append(",\"pid\":").append(std::to_string(nPid));
            strLine.append(",\"comm\":").append(JsonString(strComm));
        }
        strLine.append("}");
    } else {
        strLine.append(pszSource).append(" ").append(pszEvent).append(" ").append(EscapeText(strPath));
        if (bActor) {
            strLine.append(" pid=").append(std::to_string(nPid));
            strLine.append(" comm=").append(EscapeField(strComm));
        }
    }
    return strLine;
}

void EventWriter::Write(const char* pszSource, const char* pszEvent, const std::string& strPath)
{
    Emit(pszSource, pszEvent, strPath, false, 0, std::string());
}

void EventWriter::WriteActor(const char* pszSource, const char* pszEvent, const std::string& strPath, unsigned int nPid,
                             const std::string& strComm)
{
    Emit(pszSource, pszEvent, strPath, true, nPid, strComm);
}

void EventWriter::Emit(const char* pszSource, const char* pszEvent, const std::string& strPath, bool bActor,
                       unsigned int nPid, const std::string& strComm)
{
    if (m_bFailed) return;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    const uint64_t nTimeMs = static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
    std::string strLine = FormatLine(m_bJson, nTimeMs, pszSource, pszEvent, strPath, bActor, nPid, strComm);
    strLine.push_back('\n');
    std::lock_guard<std::mutex> lock(m_mutex);
    // Straight to the descriptor, one whole line at a time: lines from several threads never mix,
    // none waits in a buffer, and a reader that went away shows at once.
    const int fd = fileno(m_pOut);
    size_t nDone = 0;
    while (nDone < strLine.size()) {
        // Wait for room in slices, so that a stop is noticed while the reader lags.
        struct pollfd pfd;
        pfd.fd = fd;
        pfd.events = POLLOUT;
        pfd.revents = 0;
        int nReady = poll(&pfd, 1, 100);
        if (nReady < 0 && errno == EINTR) continue;
        if (nReady == 0) {
            if (m_bStopping) return;
            continue;
        }
        if (nReady < 0 || (pfd.revents & (POLLERR | POLLNVAL)) != 0) {
            m_bFailed = true;
            return;
        }
        ssize_t n = write(fd, strLine.data() + nDone, strLine.size() - nDone);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            m_bFailed = true;
            return;
        }
        nDone += static_cast<size_t>(n);
    }
    ++m_nLines;
}

}  // namespace cli
