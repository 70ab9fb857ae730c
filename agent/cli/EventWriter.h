// Writes the command's event lines to stdout, whole lines, from any thread. The library's worker
// delivers its events in runs of up to 16 and pauses between runs: its lines wait until it
// pauses (FlushHeld, called before every sleep), so a run costs one write and still reaches the
// reader before the pause. A line of any other thread is written at once, the waiting ones first.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include "agent/cli/OutputChannel.h"
#include "agent/cli/PathFilter.h"

namespace cli {

class EventWriter {
public:
    // bTimestamps: text lines begin with the local time (ISO 8601, milliseconds).
    EventWriter(FILE* pOut, bool bJson, bool bTimestamps = false);

    // "<source> <event> <path>" (text) or {"time_ms":...,"source":...,"event":...,"path":...}.
    void Write(const char* pszSource, const char* pszEvent, const std::string& strPath);
    // The same with " pid=N comm=NAME" (text) or "pid" and "comm" members (JSON).
    void WriteActor(const char* pszSource, const char* pszEvent, const std::string& strPath, unsigned int nPid,
                    const std::string& strComm);

    // Lines of paths the filter does not accept are not written; set before the first line.
    void SetFilter(const PathFilter* pFilter) { m_pFilter = pFilter; }
    const PathFilter* Filter() const { return m_pFilter; }

    // From now on a line that cannot be written at once is dropped rather than waited for, so a
    // reader that stopped reading cannot hold up the stop.
    void SetStopping() { m_bStopping = true; }

    // A line could not be written: the command stops. ReaderGone() tells a reader that went
    // away (a clean stop) from a failed output (ENOSPC, EIO: an error); FailureErrno says which.
    bool Failed() const { return m_bFailed.load(); }
    bool ReaderGone() const;
    int FailureErrno() const { return m_nFailureErrno.load(); }

    // The descriptor behind the output was replaced (--output opened again on SIGHUP).
    void Reattach();

    // Writes out the worker's lines that wait for its pause. Any thread; cheap when none waits.
    void FlushHeld();

    // "2026-12-22T09:15:02.123+01:00", local time.
    static void AppendTimestamp(std::string& strOut, uint64_t nTimeMs);
    // Called once, on the writing thread, when the first line fails. Set before any line is written.
    void SetFailureNotifier(std::function<void()> fnNotify) { m_fnFailed = std::move(fnNotify); }
    uint64_t LineCount() const { return m_nLines.load(); }

    // The line a call would write, without the trailing newline; time in ms since the epoch.
    static std::string FormatLine(bool bJson, uint64_t nTimeMs, const char* pszSource, const char* pszEvent,
                                  const std::string& strPath, bool bActor, unsigned int nPid,
                                  const std::string& strComm);

private:
    static void AppendLine(std::string& strLine, bool bJson, uint64_t nTimeMs, const char* pszSource,
                           const char* pszEvent, const std::string& strPath, bool bActor, unsigned int nPid,
                           const std::string& strComm);
    void Emit(const char* pszSource, const char* pszEvent, const std::string& strPath, bool bActor, unsigned int nPid,
              const std::string& strComm);
    // Writes m_strPending out; under m_mutex.
    void WritePending();

    OutputChannel m_channel;  // under m_mutex
    bool m_bJson;
    bool m_bTimestamps;
    const PathFilter* m_pFilter = nullptr;
    std::mutex m_mutex;
    // Under m_mutex: the lines formatted and not written yet (reused, so a line costs no
    // allocation), and how many they are.
    std::string m_strPending;
    uint64_t m_nPendingLines = 0;
    std::atomic<bool> m_bPending{false};  // m_strPending holds lines
    std::atomic<bool> m_bFailed;
    std::atomic<int> m_nFailureErrno;
    std::function<void()> m_fnFailed;
    std::atomic<bool> m_bStopping;
    std::atomic<uint64_t> m_nLines;
};

}  // namespace cli
