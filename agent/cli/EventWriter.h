// Writes the command's event lines to stdout, one whole line per call, from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "agent/cli/OutputChannel.h"

namespace cli {

class EventWriter {
public:
    EventWriter(FILE* pOut, bool bJson);

    // "<source> <event> <path>" (text) or {"time_ms":...,"source":...,"event":...,"path":...}.
    void Write(const char* pszSource, const char* pszEvent, const std::string& strPath);
    // The same with " pid=N comm=NAME" (text) or "pid" and "comm" members (JSON).
    void WriteActor(const char* pszSource, const char* pszEvent, const std::string& strPath, unsigned int nPid,
                    const std::string& strComm);

    // From now on a line that cannot be written at once is dropped rather than waited for, so a
    // reader that stopped reading cannot hold up the stop.
    void SetStopping() { m_bStopping = true; }

    // A line could not be written (the reader went away): the command stops.
    bool Failed() const { return m_bFailed.load(); }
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

    OutputChannel m_channel;
    bool m_bJson;
    std::mutex m_mutex;
    std::string m_strLine;  // under m_mutex: reused, so a line costs no allocation
    std::atomic<bool> m_bFailed;
    std::atomic<bool> m_bStopping;
    std::atomic<uint64_t> m_nLines;
};

}  // namespace cli
