/*
 * Formats events from several threads as text or JSON lines and hands them to an OutputChannel in
 * batches of whole lines. Write and WriteActor both go through Emit, which tests the failure flag
 * and the filter before locking, then formats under m_mutex into m_strPending; WritePending sends
 * that buffer and empties it. Lines from the library's worker stay in the buffer until FlushHeld
 * runs, another thread writes a line, or 4096 bytes are reached. The first failed write sets
 * m_bFailed for good, and Emit ignores later events.
 */
#include "agent/cli/EventWriter.h"

#include <pthread.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "agent/cli/Escape.h"

namespace cli {

namespace {

template <class T>
void AppendNumber(std::string& strOut, T nValue)
{
    // The largest uint64_t, 18446744073709551615, has 20 digits, so to_chars cannot run out of
    // room here. It writes no terminator, which is why the length comes from res.ptr.
    char sz[24];
    const std::to_chars_result res = std::to_chars(sz, sz + sizeof(sz), nValue);
    strOut.append(sz, static_cast<size_t>(res.ptr - sz));
}

// The worker's lines are held at most up to what one pipe write keeps whole.
const size_t kHeldBytes = 4096;

// The library's worker thread, which goes through the agent's sleep before it waits for anything.
bool IsLibraryWorker()
{
    // Looked up once per thread and kept: -1 means not asked yet. A thread must have its name
    // before it emits its first line, as a later rename goes unnoticed.
    static thread_local int nIsWorker = -1;
    if (nIsWorker < 0) {
        char szName[16] = "";
        pthread_getname_np(pthread_self(), szName, sizeof(szName));
        nIsWorker = strcmp(szName, "file_watch") == 0 ? 1 : 0;
    }
    return nIsWorker == 1;
}

uint64_t WallClockMs()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // 5 s and 678901 us give 5678. The wall clock can be set back, so times in successive lines
    // may fall.
    return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

}  // namespace

EventWriter::EventWriter(FILE* pOut, bool bJson, bool bTimestamps)
    : m_channel(fileno(pOut)),
      m_bJson(bJson),
      m_bTimestamps(bTimestamps && !bJson),
      m_bFailed(false),
      m_nFailureErrno(0),
      m_bStopping(false),
      m_nLines(0)
{
}

bool EventWriter::ReaderGone() const
{
    // The stored errno stays 0 until a write fails, so the answer is false before that. EPIPE
    // comes from a pipe or socket, the other two from sockets.
    const int nErrno = m_nFailureErrno.load();
    return nErrno == EPIPE || nErrno == ECONNRESET || nErrno == ENOTCONN;
}

void EventWriter::Reattach()
{
    // The lock keeps the switch from falling into a running WritePending. Lines still held in
    // m_strPending go to the new output.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_channel.Reset(STDOUT_FILENO);
}

void EventWriter::AppendTimestamp(std::string& strOut, uint64_t nTimeMs)
{
    const time_t nSeconds = static_cast<time_t>(nTimeMs / 1000);
    struct tm tmLocal;
    localtime_r(&nSeconds, &tmLocal);
    char sz[40];
    size_t n = strftime(sz, sizeof(sz), "%Y-%m-%dT%H:%M:%S", &tmLocal);
    // tm_gmtoff is in seconds east of UTC. The sign is split off so that hours and minutes are
    // both printed positive: -12600 s is -210 min, written as -03:30.
    const long nOffsetMin = tmLocal.tm_gmtoff / 60;
    const long nAbsMin = nOffsetMin < 0 ? -nOffsetMin : nOffsetMin;
    snprintf(sz + n, sizeof(sz) - n, ".%03u%c%02ld:%02ld", static_cast<unsigned>(nTimeMs % 1000),
             nOffsetMin < 0 ? '-' : '+', nAbsMin / 60, nAbsMin % 60);
    strOut.append(sz);
}

void EventWriter::AppendLine(std::string& strLine, bool bJson, uint64_t nTimeMs, const char* pszSource,
                             const char* pszEvent, const std::string& strPath, bool bActor, unsigned int nPid,
                             const std::string& strComm)
{
    // pszSource and pszEvent are copied unescaped, so callers must pass plain words. In text a
    // path keeps its blanks while the process name has none, so the last " pid=" in an actor line
    // is the real one, even if the path contains that text.
    if (bJson) {
        strLine.append("{\"time_ms\":");
        AppendNumber(strLine, nTimeMs);
        strLine.append(",\"source\":\"").append(pszSource);
        strLine.append("\",\"event\":\"").append(pszEvent);
        strLine.append("\",\"path\":");
        AppendJsonString(strLine, strPath.data(), strPath.size());
        if (bActor) {
            strLine.append(",\"pid\":");
            AppendNumber(strLine, nPid);
            strLine.append(",\"comm\":");
            AppendJsonString(strLine, strComm.data(), strComm.size());
        }
        strLine.push_back('}');
    } else {
        strLine.append(pszSource).push_back(' ');
        strLine.append(pszEvent).push_back(' ');
        AppendText(strLine, strPath.data(), strPath.size());
        if (bActor) {
            strLine.append(" pid=");
            AppendNumber(strLine, nPid);
            strLine.append(" comm=");
            AppendField(strLine, strComm.data(), strComm.size());
        }
    }
}

std::string EventWriter::FormatLine(bool bJson, uint64_t nTimeMs, const char* pszSource, const char* pszEvent,
                                    const std::string& strPath, bool bActor, unsigned int nPid,
                                    const std::string& strComm)
{
    std::string strLine;
    AppendLine(strLine, bJson, nTimeMs, pszSource, pszEvent, strPath, bActor, nPid, strComm);
    return strLine;
}

void EventWriter::Write(const char* pszSource, const char* pszEvent, const std::string& strPath)
{
    static const std::string strNoComm;
    Emit(pszSource, pszEvent, strPath, false, 0, strNoComm);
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
    if (m_pFilter != nullptr && !m_pFilter->Accepts(strPath)) return;
    // Read before the lock is taken, so lines from threads that race can stand in the output with
    // slightly reversed times.
    const uint64_t nTimeMs = m_bJson || m_bTimestamps ? WallClockMs() : 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bTimestamps) {
        AppendTimestamp(m_strPending, nTimeMs);
        m_strPending.push_back(' ');
    }
    AppendLine(m_strPending, m_bJson, nTimeMs, pszSource, pszEvent, strPath, bActor, nPid, strComm);
    m_strPending.push_back('\n');
    ++m_nPendingLines;
    // With 4000 bytes held, a 120-byte line from the worker makes 4120 and the whole buffer goes
    // out now. A line from another thread also falls through, taking the held ones ahead of it, so
    // the buffer's order is kept.
    if (IsLibraryWorker() && m_strPending.size() < kHeldBytes) {
        m_bPending = true;
        return;
    }
    WritePending();
}

void EventWriter::FlushHeld()
{
    // The flag is tested without the lock to keep the idle case cheap. Another thread may write
    // the lines out before the lock is obtained; WritePending then finds the buffer empty and
    // returns.
    if (!m_bPending.load()) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    WritePending();
}

void EventWriter::WritePending()
{
    if (m_strPending.empty()) return;
    // Straight to the descriptor, whole lines at a time: lines from several threads never mix,
    // and a reader that went away shows at once.
    switch (m_channel.Write(m_strPending.data(), m_strPending.size(), m_bStopping)) {
        case OutputChannel::Result::kWritten: m_nLines += m_nPendingLines; break;
        case OutputChannel::Result::kDropped: break;
        case OutputChannel::Result::kFailed:
            // Stored before m_bFailed is set, so a thread that sees Failed() also finds the errno.
            m_nFailureErrno = m_channel.FailureErrno();
            // exchange lets only the first failure call the notifier. It runs with m_mutex held,
            // so it must not call Reattach or FlushHeld, which would lock the same mutex again.
            if (!m_bFailed.exchange(true) && m_fnFailed) m_fnFailed();
            break;
    }
    // Emptied whatever the result: dropped or failed lines are not tried again, and only written
    // ones enter m_nLines.
    m_strPending.clear();
    m_nPendingLines = 0;
    m_bPending = false;
}

}  // namespace cli
