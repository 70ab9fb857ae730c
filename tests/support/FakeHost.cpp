/*
 * Puts a clock, a sleeper and a log sink under a test's control for as long as the objects live,
 * and gives the agent its defaults back when they are destroyed. Sleeps and log lines become
 * records behind a mutex, which the test counts, copies or clears while other threads may still
 * add to them.
 */
#include "tests/support/FakeHost.h"

#include <chrono>
#include <thread>

namespace fakehost {

// The base constructor makes this object the agent's clock.
FakeClock::FakeClock(uint64_t nStart) : m_nNow(nStart) {}

FakeClock::~FakeClock()
{
    // Without this the singleton would keep pointing at a destroyed clock. It goes back to the
    // default clock, not to an earlier fake.
    CSingleton<zul::CGetTickClock>::m_pInstance = agent::DefaultTickClock();
}

FakeSleep::FakeSleep(unsigned int nScale) : m_nScale(nScale)
{
    agent::SetSleeper(this);
}

FakeSleep::~FakeSleep()
{
    agent::SetSleeper(nullptr);
}

void FakeSleep::Sleep(uint64_t nMilliseconds)
{
    std::function<void(uint64_t)> fn;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecCalls.push_back(nMilliseconds);
        // Copied under the lock but called after it is released, so the callback may itself use
        // Calls, Clear or SetOnSleep without deadlock. Its own sleep is already recorded by then.
        fn = m_fnOnSleep;
    }
    if (fn) fn(nMilliseconds);
    // Integer division: with a scale of 100, 1000 ms becomes 10 ms and 50 ms becomes 0. A scale of
    // 0 skips the real wait.
    if (m_nScale > 0) std::this_thread::sleep_for(std::chrono::milliseconds(nMilliseconds / m_nScale));
}

std::vector<uint64_t> FakeSleep::Calls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecCalls;
}

size_t FakeSleep::Count(uint64_t nMilliseconds) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    for (uint64_t v : m_vecCalls)
        n += (v == nMilliseconds);
    return n;
}

void FakeSleep::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vecCalls.clear();
}

void FakeSleep::SetOnSleep(std::function<void(uint64_t)> fn)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fnOnSleep = std::move(fn);
}

CapturingLog::CapturingLog() : m_nPreviousLevel(agent::GetLogLevel())
{
    agent::SetLogLevel(5);
    agent::SetLogToNothing();
    agent::SetLogSink(this);
}

CapturingLog::~CapturingLog()
{
    // The sink is detached first, before the members it writes to are destroyed.
    agent::SetLogSink(nullptr);
    agent::SetLogToStderr();
    agent::SetLogLevel(m_nPreviousLevel);
}

void CapturingLog::Write(int nLevel, const char* pszSource, int nLine, const std::string& strText)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vecRecords.push_back(LogRecord{nLevel, pszSource != nullptr ? pszSource : "", nLine, strText});
}

std::vector<LogRecord> CapturingLog::Records() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecRecords;
}

size_t CapturingLog::Count(const std::string& strText, int nLevel) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    // The text must match whole; a negative nLevel accepts every level.
    for (const LogRecord& r : m_vecRecords)
        n += (r.strText == strText && (nLevel < 0 || r.nLevel == nLevel));
    return n;
}

size_t CapturingLog::CountContaining(const std::string& strPart) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    for (const LogRecord& r : m_vecRecords)
        n += (r.strText.find(strPart) != std::string::npos);
    return n;
}

void CapturingLog::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vecRecords.clear();
}

}  // namespace fakehost
