// Complete reporting on the fanotify side, against the real kernel on tmpfs mounts of a private
// mount namespace: marks kept on files replaced at their paths, and the rules marked again a
// minute after the rate limit tripped. With the mode off, both stay as they always were.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>

#include "fanotify/FanotifyHost.h"
#include "filewatch/FileWatch.h"
#include "filewatch/FileWatchPrivate.h"
#include "tests/fanotify/FanotifyTestSupport.h"
#include "tests/support/FakeHost.h"

using fanotifytest::RecordingHandler;
using fanotifytest::Rule;
using fanotifytest::TmpfsMount;
using std::chrono::seconds;

namespace {

void OpenReadClose(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) close(fd);
}

int Shell(const std::string& strCommand)
{
    return system(strCommand.c_str());
}

// Opens of the path by this process (the replacing commands open it too, as other processes).
size_t OwnOpens(const RecordingHandler& handler, const std::string& path)
{
    size_t n = 0;
    for (const testutil::FileEvent& e : handler.Events())
        n += e.strPath == path && e.nPid == static_cast<unsigned int>(getpid()) && (e.nType & 1) ? 1 : 0;
    return n;
}

bool AddList(CFanotify& engine, CFileWatchEventHandler* handler, std::list<stProcFileNode> rules)
{
    int nErrno = 0;
    return engine.SetFileNotify(handler, rules, nErrno, true);
}

// How a file is replaced at its path: a new inode each time.
struct Replacement {
    const char* pszName;
    const char* pszCommand;  // %s is the file
};

void PrintTo(const Replacement& r, std::ostream* os)
{
    *os << r.pszName;
}

std::string Expand(const char* pszCommand, const std::string& strFile)
{
    std::string s = pszCommand;
    for (size_t n = s.find("%s"); n != std::string::npos; n = s.find("%s"))
        s.replace(n, 2, "'" + strFile + "'");
    return s;
}

class ReplacedMark : public testing::TestWithParam<Replacement> {
protected:
    void SetUp() override
    {
        FANOTIFY_REQUIRE_PRIVILEGE();
        m_mnt = std::make_unique<TmpfsMount>();
        ASSERT_TRUE(m_mnt->Mounted());
        ASSERT_TRUE(m_engine.Init());
        m_strFile = *m_mnt / "index.php";
        m_strCookie = *m_mnt / "cookie.php";
        testutil::WriteFile(m_strFile, "old");
        testutil::WriteFile(m_strCookie);
    }
    // Marks both files for opens and waits until an open of the file is reported, then until
    // every open of it made by the wait is handled: one handled after a replacement finds the
    // old file gone from its path, and the engine's inode audit marks the new one.
    void Mark()
    {
        ASSERT_TRUE(AddList(m_engine, &m_handler, {Rule(m_strFile, 1), Rule(m_strCookie, 1)}));
        ASSERT_TRUE(testutil::WaitFor([&] {
            OpenReadClose(m_strFile);
            return OwnOpens(m_handler, m_strFile) > 0;
        }));
        // Events come in order: once the cookie's open is in, every earlier open is.
        const size_t nCookie = OwnOpens(m_handler, m_strCookie);
        OpenReadClose(m_strCookie);
        ASSERT_TRUE(testutil::WaitFor([&] { return OwnOpens(m_handler, m_strCookie) > nCookie; }));
    }

    std::unique_ptr<TmpfsMount> m_mnt;
    RecordingHandler m_handler;  // outlives the engine, whose thread may still report to it
    CFanotify m_engine;
    std::string m_strFile;
    std::string m_strCookie;
};

TEST_P(ReplacedMark, IsMarkedAgainWithTheModeOn)
{
    m_engine.SetCompleteReport(true);
    Mark();
    for (int nRound = 0; nRound < 2; ++nRound) {
        ASSERT_EQ(Shell(Expand(GetParam().pszCommand, m_strFile)), 0);
        const size_t nBefore = OwnOpens(m_handler, m_strFile);
        // The new file is marked a moment after its name comes back: open until it shows.
        EXPECT_TRUE(testutil::WaitFor(
            [&] {
                OpenReadClose(m_strFile);
                return OwnOpens(m_handler, m_strFile) > nBefore;
            },
            seconds(5)))
            << "round " << nRound;
    }
}

const Replacement kSedInPlace{"SedInPlace", "sed -i s/old/new/ %s"};
const Replacement kRenamedOver{"RenamedOver", "echo new > %s.tmp && mv %s.tmp %s"};
const Replacement kDeletedAndWrittenAgain{"DeletedAndWrittenAgain", "rm %s && echo again > %s"};

std::string ReplacementName(const testing::TestParamInfo<Replacement>& info)
{
    return info.param.pszName;
}

INSTANTIATE_TEST_SUITE_P(Ways, ReplacedMark, testing::Values(kSedInPlace, kRenamedOver, kDeletedAndWrittenAgain),
                         ReplacementName);

// Replacements that do not open the old file. sed reads it, and when its open is handled after
// the rename the old file is gone from its path, so the inode audit marks the new one, mode or
// not: whether the mark stays then depends on when the engine's thread ran.
class ReplacedUnreadMark : public ReplacedMark {};

TEST_P(ReplacedUnreadMark, StaysOnTheOldFileWithTheModeOff)
{
    Mark();
    ASSERT_EQ(Shell(Expand(GetParam().pszCommand, m_strFile)), 0);
    const size_t nBefore = OwnOpens(m_handler, m_strFile);
    OpenReadClose(m_strFile);
    // Events come in order: once the cookie's open is in, the file's would be too.
    const size_t nCookie = OwnOpens(m_handler, m_strCookie);
    ASSERT_TRUE(testutil::WaitFor([&] {
        OpenReadClose(m_strCookie);
        return OwnOpens(m_handler, m_strCookie) > nCookie;
    }));
    EXPECT_EQ(OwnOpens(m_handler, m_strFile), nBefore);
}

INSTANTIATE_TEST_SUITE_P(Ways, ReplacedUnreadMark, testing::Values(kRenamedOver, kDeletedAndWrittenAgain),
                         ReplacementName);

// The rate limit with the engine's thread stopped and the clock in the test's hands.
class RateLimitResume : public testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        FANOTIFY_REQUIRE_PRIVILEGE();
        m_mnt = std::make_unique<TmpfsMount>();
        ASSERT_TRUE(m_mnt->Mounted());
        m_engine = std::make_unique<CFanotify>();
        ASSERT_TRUE(m_engine->Init());
        CFanotifyTestPeer::StopThread(*m_engine);
    }
    void TearDown() override
    {
        m_engine.reset();
        m_mnt.reset();
    }
    void Drain()
    {
        const size_t nEmptyReads = m_sleep.Count(10);
        for (int i = 0; i < 100000 && m_sleep.Count(10) == nEmptyReads; ++i)
            m_engine->ProcEvent();
    }
    void Trip()
    {
        CFanotifyTestPeer::SetLastRateCheckTime(*m_engine, m_clock.Now());
        CFanotifyTestPeer::SetEventCount(*m_engine, 150100);
        m_clock.Advance(30020);
        for (int i = 0; i < 100; ++i)
            m_engine->CheckRate();
    }

    fakehost::FakeClock m_clock;
    fakehost::FakeSleep m_sleep;
    fakehost::CapturingLog m_log;
    std::unique_ptr<TmpfsMount> m_mnt;
    std::unique_ptr<CFanotify> m_engine;
    RecordingHandler m_handler;
};

TEST_P(RateLimitResume, TheRulesComeBackAMinuteAfterATripOnlyWithTheModeOn)
{
    const bool bComplete = GetParam();
    const std::string strDir = *m_mnt / "d";
    testutil::MakeDir(strDir);
    const std::string strFile = strDir + "/f";
    const std::string strMarked = *m_mnt / "marked.php";
    testutil::WriteFile(strFile);
    testutil::WriteFile(strMarked);
    ASSERT_TRUE(AddList(*m_engine, &m_handler, {Rule(strDir, 2), Rule(strMarked, 2)}));
    m_engine->SetCompleteReport(bComplete);

    Trip();
    ASSERT_TRUE(m_engine->IsRateLimit());
    EXPECT_EQ(m_log.Contains("proc_file rules registered again in 60 s", 3), bComplete);

    m_clock.Advance(59999);
    m_engine->ResumeAfterRateLimitIfDue();
    EXPECT_TRUE(m_engine->IsRateLimit());
    m_clock.Advance(1);
    m_engine->ResumeAfterRateLimitIfDue();
    EXPECT_EQ(!m_engine->IsRateLimit(), bComplete);
    EXPECT_EQ(m_log.Contains("proc_file rules registered again after the rate limit", 4), bComplete);

    testutil::WriteFile(strFile, "data");
    testutil::WriteFile(strMarked, "data");
    Drain();
    EXPECT_EQ(m_handler.TypesFor(strFile), bComplete ? 2u : 0u) << "a file in the marked directory";
    EXPECT_EQ(m_handler.TypesFor(strMarked), bComplete ? 2u : 0u) << "the marked file";
    // The marked file and the directory are audited again, as after their first registration.
    EXPECT_EQ(CFanotifyTestPeer::PathNodes(*m_engine).size(), bComplete ? 2u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Mode, RateLimitResume, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "On" : "Off"; });

// A real flood read by the engine's own thread, with the windows' time in the test's hands: the
// limit trips, the group stays empty for the cool-down, then a marked write is reported again.
TEST_F(RateLimitResume, AFloodTripsTheLimitAndAMarkedWriteIsReportedAfterTheResume)
{
    CFanotifyTestPeer::StartThread(*m_engine);
    const std::string strFile = *m_mnt / "flooded.php";
    testutil::WriteFile(strFile);
    m_engine->SetCompleteReport(true);
    ASSERT_TRUE(AddList(*m_engine, &m_handler, {Rule(strFile, 2)}));
    CFanotifyTestPeer::SetLastRateCheckTime(*m_engine, m_clock.Now());
    int fd = open(strFile.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto flood = [&](const std::function<bool()>& done) {
        return testutil::WaitFor(
            [&] {
                for (int i = 0; i < 2000; ++i) {
                    if (pwrite(fd, "x", 1, 0) != 1) return false;
                }
                return done();
            },
            seconds(60));
    };
    // More than 5000 a second over the window once it closes, 30,020 ms on.
    ASSERT_TRUE(flood([&] { return CFanotifyTestPeer::EventCount(*m_engine) > 150100; }));
    m_clock.Advance(30020);
    ASSERT_TRUE(flood([&] { return m_engine->IsRateLimit(); }));
    close(fd);
    EXPECT_TRUE(m_log.Contains("proc_file rules registered again in 60 s", 3));

    m_clock.Advance(60000);
    // The thread looks at the end of a turn: at the latest when its wait of 5 s ends.
    ASSERT_TRUE(testutil::WaitFor([&] { return !m_engine->IsRateLimit(); }, seconds(15)));
    m_handler.Clear();
    EXPECT_TRUE(testutil::WaitFor(
        [&] {
            testutil::WriteFile(strFile, "after");
            return m_handler.TypesFor(strFile) & 2;
        },
        seconds(5)));
}

// Through the facade: the engine's mode reaches the host driver it sets up, whose own thread
// then keeps a mark on a file that sed -i replaces.
TEST(CompleteReportFacade, TheEnginesModeKeepsTheHostDriversMarks)
{
    FANOTIFY_REQUIRE_PRIVILEGE();
    TmpfsMount mnt;
    ASSERT_TRUE(mnt.Mounted());
    const std::string strFile = mnt / "index.php";
    testutil::WriteFile(strFile, "old");
    RecordingHandler handler;  // outlives the engine, which may call it until it stops
    CFileWatch watch;
    ASSERT_TRUE(watch.Init());
    watch.SetCompleteReport(true);
    ASSERT_TRUE(watch.GetPrivate()->InitFanotifyWatcher());
    CFanotifyHost* pHost = CSingleton<CFanotifyHost>::GetInstance();
    ASSERT_NE(pHost, nullptr);
    std::list<stProcFileNode> rules = {Rule(strFile, 1)};
    int nErrno = 0;
    ASSERT_TRUE(pHost->SetFileNotify(&handler, rules, nErrno, true));
    ASSERT_EQ(Shell("sed -i s/old/new/ '" + strFile + "'"), 0);
    EXPECT_TRUE(testutil::WaitFor(
        [&] {
            OpenReadClose(strFile);
            return OwnOpens(handler, strFile) > 0;
        },
        seconds(5)));
    pHost->RemoveFileNotify(&handler);
    pHost->ClearFileNotifyRules(true);
    watch.UnInit();
}

}  // namespace
