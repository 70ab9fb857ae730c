// The fanotify engine without a group: path stripping, the record walk's bounds, the rate limit
// and sweep turns against the fake clock, and every rule operation before Init(). No engine in
// this binary ever starts a thread, so the shared turn counters move only when a test calls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "tests/fanotify/FanotifyTestSupport.h"
#include "tests/support/FakeHost.h"

using fanotifytest::AppendRecord;
using fanotifytest::CloseCounter;
using fanotifytest::RecordingHandler;
using fanotifytest::Rule;
using fanotifytest::ScriptedMonitor;

namespace {

// ---------------------------------------------------------------------------------------------

struct StripCase {
    const char* pszIn;
    const char* pszOut;
};

void PrintTo(const StripCase& c, std::ostream* pOut)
{
    *pOut << c.pszIn;
}

class StripContainerPathPrefix : public testing::TestWithParam<StripCase> {};

TEST_P(StripContainerPathPrefix, RemovesProcPidRootPrefix)
{
    std::string path = GetParam().pszIn;
    CFanotify::StripContainerPathPrefix(path);
    EXPECT_EQ(path, GetParam().pszOut);
}

INSTANTIATE_TEST_SUITE_P(Table, StripContainerPathPrefix,
                         testing::Values(StripCase{"/proc/42/root/srv/app/", "/srv/app/"},
                                         StripCase{"/proc/42/root", ""}, StripCase{"/proc/42/root/", "/"},
                                         StripCase{"/proc/1/rootfs/x", "fs/x"},  // no boundary after "/root"
                                         StripCase{"/proc/42/cwd/x", "/proc/42/cwd/x"}, StripCase{"/proc/", "/proc/"},
                                         StripCase{"/proc/root", "/proc/root"},  // "/root" must start at 6 or later
                                         StripCase{"/srv/proc/42/root/x", "/srv/proc/42/root/x"},
                                         StripCase{"/pro", "/pro"}, StripCase{"", ""}));

// ---------------------------------------------------------------------------------------------

class FanotifyUninitialised : public testing::Test {
protected:
    fakehost::CapturingLog m_log;
    fakehost::FakeClock m_clock;
    ScriptedMonitor m_monitor;
    CFanotify m_engine;
    RecordingHandler m_handler;
    testutil::TempDir m_dir;
};

TEST_F(FanotifyUninitialised, RuleOperationsFailCleanlyWithEbadf)
{
    testutil::WriteFile(m_dir / "f");
    const std::string file = m_dir / "f";

    std::list<stProcFileNode> rules{Rule(file, 3)};
    int nErrno = 0;
    EXPECT_FALSE(m_engine.SetFileNotify(&m_handler, rules, nErrno, true));
    EXPECT_EQ(nErrno, EBADF);
    EXPECT_TRUE(m_log.Contains("fanotify is not initialised, cannot mark " + file, 2));
    EXPECT_TRUE(m_log.Contains("Failed to add " + file + " to fanotify, ret 9", 2));
    // Nothing was marked, so nothing was stored; the empty entry is the list form's.
    EXPECT_TRUE(CFanotifyTestPeer::Rules(m_engine, &m_handler).empty());

    m_log.Clear();
    EXPECT_FALSE(m_engine.SetFileNotify(&m_handler, m_dir.Path(), true, 0));
    EXPECT_TRUE(m_log.Contains("fanotify is not initialised, cannot mark " + m_dir.Path(), 2));
    EXPECT_TRUE(m_log.Contains("add path to monitor fail:" + m_dir.Path() + ",1,9", 3));

    m_log.Clear();
    m_engine.ClearFileNotifyRules(true);
    EXPECT_TRUE(m_log.Contains("Clear File Notify Rules fail ret -1, errno:9", 2));

    // The rest must simply not crash nor open anything.
    const int nFds = testutil::CountOpenFds();
    m_engine.ReloadNofity();
    m_engine.ClearFileNotify(&m_handler, rules);
    m_engine.RemoveFileNotify(&m_handler, file, 0);
    m_engine.RemoveFileNotify(&m_handler);
    m_engine.SetEnableProcFile(false);
    m_engine.SetEnableProcFile(true);
    m_engine.ClearFileNotify();
    m_engine.ProcEvent();
    EXPECT_EQ(testutil::CountOpenFds(), nFds);
    EXPECT_FALSE(m_engine.IsInited());
    EXPECT_FALSE(m_engine.IsFileNotify(&m_handler));
}

TEST_F(FanotifyUninitialised, NullHandlerIsRefused)
{
    std::list<stProcFileNode> rules{Rule(m_dir.Path(), 1)};
    int nErrno = -7;
    EXPECT_FALSE(m_engine.SetFileNotify(nullptr, rules, nErrno, false));
    EXPECT_EQ(nErrno, -7);
    EXPECT_FALSE(m_engine.SetFileNotify(nullptr, m_dir.Path(), true, 0));
    EXPECT_FALSE(m_engine.IsFileNotify(nullptr));
    m_engine.RemoveFileNotify(nullptr);
    m_engine.RemoveFileNotify(nullptr, m_dir.Path(), 0);
    m_engine.ClearFileNotify(nullptr, rules);
    EXPECT_EQ(m_log.Count("add watch file path"), 0u);
}

// ---------------------------------------------------------------------------------------------
// The record walk. Every descriptor a well-formed record carries is closed exactly once; a
// malformed record ends the walk and its fd field, which cannot be trusted, is left alone.

class RecordWalk : public FanotifyUninitialised {
protected:
    int OpenFile()
    {
        testutil::WriteFile(m_dir / "rec");
        int fd = open((m_dir / "rec").c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        return fd;
    }
};

TEST_F(RecordWalk, ShortBufferAndBadLengthsEndTheWalk)
{
    struct Case {
        const char* pszName;
        size_t nTruncate;    // bytes cut from the end of the buffer
        int64_t nSecondLen;  // event_len written into the second record; -1 leaves it well-formed
        uint64_t nCounted;   // records handled
    };
    const Case cases[] = {
        {"whole", 0, -1, 2},      {"second record 23 bytes long", 1, -1, 1}, {"event_len below 24", 0, 23, 1},
        {"event_len 0", 0, 0, 1}, {"event_len beyond the buffer", 0, 25, 1}, {"event_len huge", 0, 0xffffffff, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        int fdFirst = OpenFile();
        int fdSecond = OpenFile();
        std::vector<unsigned char> buf;
        AppendRecord(buf, FAN_MODIFY, fdFirst, 1);
        AppendRecord(buf, FAN_MODIFY, fdSecond, 1);
        if (c.nSecondLen >= 0) {
            uint32_t nLen = static_cast<uint32_t>(c.nSecondLen);
            memcpy(&buf[24], &nLen, sizeof(nLen));
        }
        buf.resize(buf.size() - c.nTruncate);
        const uint64_t nBefore = CFanotifyTestPeer::EventCount(m_engine);
        {
            CloseCounter closes;
            m_engine.ProcEventBuffer(buf.data(), buf.size());
            EXPECT_EQ(closes.Count(fdFirst), 1);
            EXPECT_EQ(closes.Count(fdSecond), c.nCounted == 2 ? 1 : 0);
        }
        EXPECT_EQ(CFanotifyTestPeer::EventCount(m_engine) - nBefore, c.nCounted);
        if (c.nCounted != 2) {
            EXPECT_EQ(close(fdSecond), 0) << "the malformed record's fd was closed";
        }
    }
    std::vector<unsigned char> tiny(23, 0);
    m_engine.ProcEventBuffer(tiny.data(), tiny.size());
    m_engine.ProcEventBuffer(nullptr, 0);
}

TEST_F(RecordWalk, RecordWithoutDescriptorIsSkippedUncounted)
{
    int fd = OpenFile();
    std::vector<unsigned char> buf;
    AppendRecord(buf, FAN_Q_OVERFLOW, -1, 0);
    AppendRecord(buf, FAN_MODIFY, fd, 1, 40);  // a longer record: the walk steps by event_len
    AppendRecord(buf, FAN_Q_OVERFLOW, -1, 0);
    CloseCounter closes;
    m_engine.ProcEventBuffer(buf.data(), buf.size());
    EXPECT_EQ(closes.Count(fd), 1);
    EXPECT_EQ(CFanotifyTestPeer::EventCount(m_engine), 1u);
}

TEST_F(RecordWalk, PastTheCapRecordsAreDroppedButTheirDescriptorsClosed)
{
    const int nRecords = 1100;
    int fdBase = OpenFile();
    std::vector<int> vecFds;
    std::vector<unsigned char> buf;
    for (int i = 0; i < nRecords; ++i) {
        int fd = dup(fdBase);
        ASSERT_GE(fd, 0);
        vecFds.push_back(fd);
        AppendRecord(buf, FAN_MODIFY, fd, 1);
    }
    CloseCounter closes;
    m_engine.ProcEventBuffer(buf.data(), buf.size());
    int nClosedOnce = 0;
    for (int fd : vecFds)
        nClosedOnce += (closes.Count(fd) == 1);
    EXPECT_EQ(nClosedOnce, nRecords);
    EXPECT_EQ(CFanotifyTestPeer::EventCount(m_engine), 1024u);
    close(fdBase);
}

TEST_F(RecordWalk, DescriptorThatCannotBeResolvedIsClosedOnce)
{
    int fd = OpenFile();
    close(fd);  // the number is no longer open: its /proc/self/fd link cannot be read
    std::vector<unsigned char> buf;
    AppendRecord(buf, FAN_MODIFY, fd, 1);
    CloseCounter closes;
    m_engine.ProcEventBuffer(buf.data(), buf.size());
    EXPECT_EQ(closes.Count(fd), 1);
    EXPECT_EQ(CFanotifyTestPeer::EventCount(m_engine), 1u);
}

TEST_F(RecordWalk, CpuSheddingCountsAndClosesWithoutResolving)
{
    m_monitor.SetLimit(true);
    std::vector<int> vecFds;
    std::vector<unsigned char> buf;
    for (int i = 0; i < 10; ++i) {
        vecFds.push_back(OpenFile());
        AppendRecord(buf, FAN_MODIFY, vecFds.back(), 1);
    }
    CloseCounter closes;
    m_engine.ProcEventBuffer(buf.data(), buf.size());
    for (int fd : vecFds)
        EXPECT_EQ(closes.Count(fd), 1);
    EXPECT_EQ(CFanotifyTestPeer::EventCount(m_engine), 10u);
    EXPECT_EQ(m_monitor.Calls(), 10);
    EXPECT_EQ(m_monitor.LastLevel(), 1);
}

// A handler that throws at every event: each call is caught and counted, the handlers after it
// are still called, and the log gets a few lines per minute however many calls fail.
TEST_F(FanotifyUninitialised, ThrowingHandlerIsPassedOverAndItsLinesAreBounded)
{
    struct Thrower : public CFileWatchEventHandler {
        void AddFileEvent(unsigned int, unsigned long, unsigned int, const std::string&) override
        {
            throw std::runtime_error("always");
        }
    } thrower;
    // Recorders on the stack and in the fixture: the table, ordered by address, has some after it.
    RecordingHandler recorders[2];
    CFileWatchEventHandler* const handlers[] = {&thrower, &recorders[0], &recorders[1], &m_handler};
    for (CFileWatchEventHandler* p : handlers)
        CFanotifyTestPeer::AddRule(m_engine, p, Rule("/srv/", 2));
    const std::string strLine = "proc_file handler failed:always, path /srv/x";
    std::string strPath = "/srv/x";
    for (int i = 0; i < 12; ++i)
        m_engine.OnFileEvent(7, 2, strPath);
    EXPECT_EQ(m_engine.GetHandlerFailureCount(), 12u);
    EXPECT_EQ(recorders[0].Events().size(), 12u);
    EXPECT_EQ(recorders[1].Events().size(), 12u);
    EXPECT_EQ(m_handler.Events().size(), 12u);
    EXPECT_EQ(m_log.CountContaining(strLine), 10u);
    EXPECT_TRUE(m_log.Contains(strLine + ", failures 10", 2));

    m_clock.Advance(59999);
    m_engine.OnFileEvent(7, 2, strPath);
    EXPECT_EQ(m_log.CountContaining(strLine), 10u);
    m_clock.Advance(1);
    m_engine.OnFileEvent(7, 2, strPath);
    EXPECT_TRUE(m_log.Contains(strLine + ", failures 14", 2));
    for (CFileWatchEventHandler* p : handlers)
        m_engine.RemoveFileNotify(p);
}

// ---------------------------------------------------------------------------------------------
// The rate limit: a window closes only when more than 30,000 ms have passed; 5000 events per
// second or more trip it. Any 100 consecutive turns hold exactly one check.

struct RateCase {
    const char* pszName;
    uint64_t nEvents;
    uint64_t nElapsed;
    bool bChecked;  // the window closed (reset)
    bool bTrips;
};

void PrintTo(const RateCase& c, std::ostream* pOut)
{
    *pOut << c.pszName;
}

class RateLimit : public FanotifyUninitialised, public testing::WithParamInterface<RateCase> {
protected:
    void Arm(CFanotify& engine, uint64_t nEvents, uint64_t nElapsed)
    {
        CFanotifyTestPeer::SetLastRateCheckTime(engine, m_clock.Now());
        CFanotifyTestPeer::SetEventCount(engine, nEvents);
        m_clock.Advance(nElapsed);
    }
    void Turns(CFanotify& engine, int n)
    {
        for (int i = 0; i < n; ++i)
            engine.CheckRate();
    }
};

TEST_P(RateLimit, WindowAndThreshold)
{
    const RateCase& c = GetParam();
    const uint64_t nStart = m_clock.Now();
    Arm(m_engine, c.nEvents, c.nElapsed);
    Turns(m_engine, 100);
    EXPECT_EQ(m_engine.IsRateLimit(), c.bTrips);
    if (c.bChecked) {
        EXPECT_EQ(CFanotifyTestPeer::EventCount(m_engine), 0u);
        EXPECT_EQ(CFanotifyTestPeer::LastRateCheckTime(m_engine), m_clock.Now());
    } else {
        EXPECT_EQ(CFanotifyTestPeer::EventCount(m_engine), c.nEvents);
        EXPECT_EQ(CFanotifyTestPeer::LastRateCheckTime(m_engine), nStart);
    }
    const std::string strTrip =
        "proc_file event rate limit,disable event:" + std::to_string(c.nElapsed ? c.nEvents * 1000 / c.nElapsed : 0) +
        " > 5000,count:" + std::to_string(c.nEvents) + ", time:" + std::to_string(c.nElapsed);
    EXPECT_EQ(m_log.Count(strTrip, 4), c.bTrips ? 1u : 0u);
    EXPECT_EQ(m_log.Count("clear watch file path", 4), 0u) << "a trip keeps the group";
}

INSTANTIATE_TEST_SUITE_P(Table, RateLimit,
                         testing::Values(RateCase{"rate5000", 150100, 30020, true, true},
                                         RateCase{"rate4999", 150099, 30020, true, false},
                                         RateCase{"exactly30000msStaysOpen", 10000000, 30000, false, false},
                                         RateCase{"just over the window", 150005, 30001, true, true},
                                         RateCase{"idle", 0, 30001, true, false},
                                         RateCase{"long quiet window", 5000 * 600, 600001, true, false}),
                         [](const testing::TestParamInfo<RateCase>& info) {
                             std::string s = info.param.pszName;
                             for (char& ch : s)
                                 ch = isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return s;
                         });

TEST_F(RateLimit, OnlyEveryHundredthTurnChecksCountedOverBothEngines)
{
    CFanotify other;
    // Find the phase of the shared counter: the call that trips is a multiple of 100.
    Arm(m_engine, 1000000, 30001);
    int nCalls = 0;
    while (!m_engine.IsRateLimit() && nCalls < 100) {
        m_engine.CheckRate();
        ++nCalls;
    }
    ASSERT_TRUE(m_engine.IsRateLimit());

    std::list<stProcFileNode> none;
    int nErrno = 0;
    auto rearm = [&] {
        m_engine.SetFileNotify(&m_handler, none, nErrno, true);  // the list form clears the flag
        ASSERT_FALSE(m_engine.IsRateLimit());
        Arm(m_engine, 1000000, 30001);
    };

    rearm();
    Turns(m_engine, 99);
    EXPECT_FALSE(m_engine.IsRateLimit());
    m_engine.CheckRate();
    EXPECT_TRUE(m_engine.IsRateLimit());

    rearm();
    Turns(other, 99);  // the other engine's turns advance the same counter
    EXPECT_FALSE(m_engine.IsRateLimit());
    m_engine.CheckRate();
    EXPECT_TRUE(m_engine.IsRateLimit());
}

TEST_F(RateLimit, InodeSweepRunsHourlyOnEveryHundredthSharedTurn)
{
    CFanotify other;
    auto sweepTime = [&] { return CFanotifyTestPeer::LastInodeCheckTime(m_engine); };
    m_clock.Advance(3600001);
    int nCalls = 0;
    const uint64_t nConstructed = sweepTime();
    while (sweepTime() == nConstructed && nCalls < 100) {
        m_engine.CheckAllFileNotify();
        ++nCalls;
    }
    ASSERT_EQ(sweepTime(), m_clock.Now());

    // Exactly one hour later the sweep does not run; a millisecond more and it does, on the
    // 100th shared turn.
    m_clock.Advance(3600000);
    for (int i = 0; i < 100; ++i)
        m_engine.CheckAllFileNotify();
    EXPECT_NE(sweepTime(), m_clock.Now());
    m_clock.Advance(1);
    for (int i = 0; i < 99; ++i)
        other.CheckAllFileNotify();
    EXPECT_NE(sweepTime(), m_clock.Now());
    m_engine.CheckAllFileNotify();
    EXPECT_EQ(sweepTime(), m_clock.Now());
}

}  // namespace
