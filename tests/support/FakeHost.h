// The fake host for unit tests: a clock the test advances, a sleep that records and returns at
// once, and a logger that captures what the library writes. Each installs itself for its
// lifetime and restores the real agent service when destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent/AgentControl.h"
#include "host/zul.h"

namespace fakehost {

class FakeClock : public zul::CGetTickClock {
public:
    explicit FakeClock(uint64_t nStart = 1000000);
    ~FakeClock() override;

    void Advance(uint64_t nMilliseconds) { m_nNow += nMilliseconds; }
    void Set(uint64_t nNow) { m_nNow = nNow; }
    uint64_t Now() const { return m_nNow; }

protected:
    uint64_t ReadClock() override { return m_nNow; }

private:
    std::atomic<uint64_t> m_nNow;
};

// Records every msleep argument. By default returns at once; a scale > 0 really sleeps
// (argument / scale) ms, for code whose threads must actually take turns.
class FakeSleep : public agent::ISleeper {
public:
    explicit FakeSleep(unsigned int nScale = 0);
    ~FakeSleep() override;

    void Sleep(uint64_t nMilliseconds) override;
    std::vector<uint64_t> Calls() const;
    size_t Count(uint64_t nMilliseconds) const;
    void Clear();
    // Called (outside the lock) on every sleep; lets a test act at a pause.
    void SetOnSleep(std::function<void(uint64_t)> fn);

private:
    unsigned int m_nScale;
    mutable std::mutex m_mutex;
    std::vector<uint64_t> m_vecCalls;
    std::function<void(uint64_t)> m_fnOnSleep;
};

struct LogRecord {
    int nLevel;
    std::string strSource;
    int nLine;
    std::string strText;
};

class CapturingLog : public agent::ILogSink {
public:
    // Captures every level up to 5 and keeps the agent's stderr output quiet meanwhile.
    CapturingLog();
    ~CapturingLog() override;

    void Write(int nLevel, const char* pszSource, int nLine, const std::string& strText) override;
    std::vector<LogRecord> Records() const;
    // Records whose text equals strText exactly (and, if nLevel >= 0, whose level is nLevel).
    size_t Count(const std::string& strText, int nLevel = -1) const;
    bool Contains(const std::string& strText, int nLevel = -1) const { return Count(strText, nLevel) > 0; }
    // Records whose text contains strPart.
    size_t CountContaining(const std::string& strPart) const;
    void Clear();

private:
    mutable std::mutex m_mutex;
    std::vector<LogRecord> m_vecRecords;
    int m_nPreviousLevel;
};

}  // namespace fakehost
