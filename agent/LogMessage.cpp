/*
 * Formats printf-style messages and writes them as timestamped lines to stderr, a file or nowhere.
 * Both CLogMessage entry points end in Emit, which applies the level filter, hands the raw text to
 * the sink and then prints an escaped copy. The level is an atomic, while the destination is
 * guarded by g_mutexDest, so both can be changed while other threads log.
 */
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include "agent/AgentControl.h"
#include "agent/ServiceHook.h"
#include "host/zul.h"

namespace {

std::atomic<int> g_nLogLevel(4);
agent::CServiceHook<agent::ILogSink> g_sink;

// Destination: stderr unless a file was set or logging to nothing was asked.
std::mutex g_mutexDest;
// Owned here and closed by whichever setter replaces it. While non-null it wins over g_bToStderr,
// so SetLogFile leaves that flag alone.
FILE* g_pLogFile = nullptr;
bool g_bToStderr = true;

const char* LevelName(int nLevel)
{
    switch (nLevel) {
        case 0: return "FATAL";
        case 1: return "CRIT";
        case 2: return "ERROR";
        case 3: return "WARN";
        case 4: return "INFO";
        default: return "DEBUG";
    }
}

void Emit(int nLevel, const char* pszSource, int nLine, const std::string& strText)
{
    if (nLevel > g_nLogLevel.load()) return;
    g_sink.Call([&](agent::ILogSink& sink) { sink.Write(nLevel, pszSource, nLine, strText); });

    // Held until after the flush, so that lines from different threads do not mix and no setter
    // closes the FILE during the write. The sink has already been called, so it gets the line even
    // when the destination is nothing.
    std::lock_guard<std::mutex> lock(g_mutexDest);
    FILE* pOut = g_pLogFile != nullptr ? g_pLogFile : (g_bToStderr ? stderr : nullptr);
    if (pOut == nullptr) return;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tmLocal;
    localtime_r(&tv.tv_sec, &tmLocal);
    char szTime[32];
    strftime(szTime, sizeof(szTime), "%Y-%m-%d %H:%M:%S", &tmLocal);
    std::string strLine = agent::EscapeLogText(strText);
    fprintf(pOut, "%s.%03ld %-5s %s:%d %s\n", szTime, static_cast<long>(tv.tv_usec / 1000), LevelName(nLevel),
            pszSource != nullptr ? pszSource : "?", nLine, strLine.c_str());
    fflush(pOut);
}

}  // namespace

namespace agent {

void SetLogLevel(int nLevel)
{
    g_nLogLevel = nLevel;
}

int GetLogLevel()
{
    return g_nLogLevel;
}

bool SetLogFile(const std::string& strPath)
{
    // Opened before the old file is closed: if this fails, the current destination stays in use.
    FILE* pFile = fopen(strPath.c_str(), "ae");
    if (pFile == nullptr) return false;
    std::lock_guard<std::mutex> lock(g_mutexDest);
    if (g_pLogFile != nullptr) fclose(g_pLogFile);
    g_pLogFile = pFile;
    return true;
}

void SetLogToStderr()
{
    std::lock_guard<std::mutex> lock(g_mutexDest);
    if (g_pLogFile != nullptr) fclose(g_pLogFile);
    g_pLogFile = nullptr;
    g_bToStderr = true;
}

void SetLogToNothing()
{
    std::lock_guard<std::mutex> lock(g_mutexDest);
    if (g_pLogFile != nullptr) fclose(g_pLogFile);
    g_pLogFile = nullptr;
    g_bToStderr = false;
}

void SetLogSink(ILogSink* pSink)
{
    g_sink.Set(pSink);
}

std::string EscapeLogText(const std::string& strText)
{
    std::string strOut;
    strOut.reserve(strText.size());
    // The unsigned type matters: as signed char, UTF-8 bytes from 0x80 up would be negative, pass
    // the c < 0x20 test and be escaped. Here they go through unchanged, while byte 0x1b becomes
    // the four characters \x1b.
    for (unsigned char c : strText) {
        if (c == '\\') {
            strOut.append("\\\\");
        } else if (c == '\n') {
            strOut.append("\\n");
        } else if (c == '\r') {
            strOut.append("\\r");
        } else if (c == '\t') {
            strOut.append("\\t");
        } else if (c < 0x20 || c == 0x7f) {
            char szHex[8];
            snprintf(szHex, sizeof(szHex), "\\x%02x", c);
            strOut.append(szHex);
        } else {
            strOut.push_back(static_cast<char>(c));
        }
    }
    return strOut;
}

}  // namespace agent

namespace zul {

CLogMessage* CLogMessage::GetInstance()
{
    static CLogMessage s_instance;
    return &s_instance;
}

void CLogMessage::log(ZulLogLevel level, const char* source, int line, const char* format, ...)
{
    if (static_cast<int>(level) > g_nLogLevel.load() || format == nullptr) return;
    char szSmall[1024];
    va_list args;
    va_start(args, format);
    va_list argsCopy;
    // The first vsnprintf uses up args, so the second pass over a long message needs its own copy.
    va_copy(argsCopy, args);
    int nLen = vsnprintf(szSmall, sizeof(szSmall), format, args);
    va_end(args);
    std::string strText;
    if (nLen < 0) {
        strText = format;
    } else if (static_cast<size_t>(nLen) < sizeof(szSmall)) {
        strText.assign(szSmall, static_cast<size_t>(nLen));
    } else {
        // nLen excludes the terminator: 1023 characters still fit szSmall, 1024 come here and get
        // a buffer of 1025.
        std::vector<char> vecBuf(static_cast<size_t>(nLen) + 1);
        vsnprintf(vecBuf.data(), vecBuf.size(), format, argsCopy);
        strText.assign(vecBuf.data(), static_cast<size_t>(nLen));
    }
    va_end(argsCopy);
    Emit(level, source, line, strText);
}

void CLogMessage::WriteLogMessage(const std::string& message, ZulLogLevel level)
{
    Emit(level, "", 0, message);
}

}  // namespace zul
