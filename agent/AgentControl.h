// Configuration of the stand-in agent services: where the log goes, how much of it, and the
// seams the unit tests use to replace time and logging.
#pragma once

#include <cstdint>
#include <string>

namespace agent {

// Receives every log line that passes the level filter, with the text as formatted (unescaped).
class ILogSink {
public:
    virtual ~ILogSink() {}
    virtual void Write(int nLevel, const char* pszSource, int nLine, const std::string& strText) = 0;
};

// Lines of a level above this are dropped (2 error, 3 warning, 4 info, 5 debug). Default 4.
void SetLogLevel(int nLevel);
int GetLogLevel();
// Destination of the formatted lines: stderr (the default), a file (appended), or nothing.
bool SetLogFile(const std::string& strPath);
void SetLogToStderr();
void SetLogToNothing();
// An extra receiver of every line (null to remove); used by tests to capture what is logged.
// Returns once no thread is still writing to the one it replaced.
void SetLogSink(ILogSink* pSink);

// Replaces the millisecond sleep (null restores the real one). Returns once no thread is still
// sleeping in the one it replaced.
class ISleeper {
public:
    virtual ~ISleeper() {}
    virtual void Sleep(uint64_t nMilliseconds) = 0;
};
void SetSleeper(ISleeper* pSleeper);

// The agent's own monotonic clock (what CSingleton<zul::CGetTickClock> holds unless replaced).
}  // namespace agent
namespace zul {
class CGetTickClock;
}
namespace agent {
zul::CGetTickClock* DefaultTickClock();

// The text a log line carries, with control characters and backslashes escaped so that no
// file name can break or forge a line.
std::string EscapeLogText(const std::string& strText);

}  // namespace agent
