// The stand-in agent services: logger, threads, locks, string and file helpers, clock.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/AgentControl.h"
#include "host/zul.h"
#include "tests/support/FakeHost.h"
#include "tests/support/TestUtil.h"

namespace {

// Checks the services by what they leave behind: log lines read back from a file, thread names
// read from /proc, tick values and calls that block. LoggerTest points the log at a file in its
// own directory and Lines reads that file while the log is still open, so a line must have reached
// the file when the logging call returns. Log destination, level, sink and sleeper are shared by
// the tests, so one that changes them puts them back. Blocking is shown with bounded waits: a
// WaitFor expected to fail shows something still held, one expected to succeed shows it let go.
std::vector<std::string> Lines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    // getline drops the newline, counts a blank line as an empty string and still returns a last
    // line that has no newline.
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// Sends the agent's log to a file for one test, and puts stderr and the level back after it.
class LoggerTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no test goes on to read a log that
    // was never opened.
    void SetUp() override { ASSERT_TRUE(agent::SetLogFile(logPath)); }
    // Runs after a failed assertion too, so level 3 from one test cannot leak into the next. It
    // also runs before the members are destroyed, which takes the log off the file before dir
    // goes.
    void TearDown() override
    {
        agent::SetLogToStderr();
        agent::SetLogLevel(4);
    }
    zul::CLogMessage* Log() { return zul::CLogMessage::GetInstance(); }

    // Must stay above logPath: members are initialized in declaration order and logPath is built
    // from dir.
    testutil::TempDir dir;
    std::string logPath = dir / "agent.log";
};

TEST_F(LoggerTest, LevelFilterDropsLinesAboveTheLevel)
{
    // Level 3 lets ERROR and WARN through and drops INFO. Both entry points obey it, so the five
    // calls below leave three lines.
    agent::SetLogLevel(3);
    Log()->log(zul::ZUL_LOG_ERROR, "Src.cpp", 10, "error %d", 2, "");
    Log()->log(zul::ZUL_LOG_WARN, "Src.cpp", 11, "warning %d", 3, "");
    Log()->log(zul::ZUL_LOG_INFO, "Src.cpp", 12, "info %d", 4, "");
    Log()->WriteLogMessage("written info", zul::ZUL_LOG_INFO);
    Log()->WriteLogMessage("written warning", zul::ZUL_LOG_WARN);
    std::vector<std::string> lines = Lines(logPath);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("ERROR Src.cpp:10 error 2"), std::string::npos) << lines[0];
    // WARN is padded to the five characters of ERROR so that the columns line up, hence the two
    // spaces.
    EXPECT_NE(lines[1].find("WARN  Src.cpp:11 warning 3"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("written warning"), std::string::npos) << lines[2];
}

TEST_F(LoggerTest, ControlCharactersInArgumentsCannotForgeALine)
{
    // The text after the newline looks like a complete log line. The tab, carriage return, escape
    // byte and final backslash each need their own escape.
    const std::string name = "evil.php\n2026-01-01 00:00:00.000 ERROR forged:1 fake\r\t\x1b[31m\\";
    Log()->log(zul::ZUL_LOG_WARN, "FileWatchPrivate_linux.cpp", 5, "web file inode change:%s", name.c_str(), "");
    std::vector<std::string> lines = Lines(logPath);
    // The main check: a raw newline in the argument would make Lines return two entries here.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(
        lines[0].find("web file inode change:evil.php\\n2026-01-01 00:00:00.000 ERROR forged:1 fake\\r\\t\\x1b[31m"
                      "\\\\"),
        std::string::npos)
        << lines[0];
}

TEST_F(LoggerTest, LongTextIsWrittenWhole)
{
    // Long enough to overrun a modest fixed buffer; finding ":end" after it shows that the tail
    // was not cut off.
    const std::string longName(5000, 'a');
    Log()->log(zul::ZUL_LOG_INFO, "Src.cpp", 1, "long:%s:end", longName.c_str(), "");
    std::vector<std::string> lines = Lines(logPath);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("long:" + longName + ":end"), std::string::npos);
}

TEST(LogEscape, Table)
{
    // Control bytes become a short escape or \x with two hex digits, and a backslash is doubled so
    // that a typed "\n" still differs from an escaped newline. Bytes above 0x7f pass unchanged,
    // which keeps UTF-8 names readable.
    struct Case {
        std::string in, out;
    } cases[] = {{"plain /srv/www", "plain /srv/www"}, {"a\nb", "a\\nb"},          {"\r\t", "\\r\\t"},
                 {"back\\slash", "back\\\\slash"},     {"\x01\x7f", "\\x01\\x7f"}, {"caf\xc3\xa9", "caf\xc3\xa9"}};
    for (const Case& c : cases)
        EXPECT_EQ(agent::EscapeLogText(c.in), c.out) << c.in;
}

TEST(LogDestination, UnwritableFileIsRefused)
{
    // The parent directory is missing, so the open fails. The false result is what
    // LoggerTest::SetUp relies on to stop a test.
    EXPECT_FALSE(agent::SetLogFile("/nonexistent-dir/agent.log"));
}

// ---------------------------------------------------------------------------------------------

std::string CommOf(pid_t tid)
{
    // This entry exists only while the thread lives, so the name has to be read before the thread
    // ends.
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Linux keeps a thread name in 16 bytes with its terminating null, so 15 remain:
// "a-very-long-thread-name" is cut after "thr".
TEST(ThreadName, NamesTheCallingThreadCutTo15Bytes)
{
    struct Case {
        std::string name, expected;
    } cases[] = {
        {"file_watch", "file_watch"}, {"Fanotify", "Fanotify"}, {"a-very-long-thread-name", "a-very-long-thr"}};
    for (const Case& c : cases) {
        std::string seen;
        // The name is set and read on a fresh thread, which leaves the test runner's own name
        // alone.
        std::thread t([&] {
            zul::CThreadUtil::SetThreadName(c.name);
            seen = CommOf(static_cast<pid_t>(syscall(SYS_gettid)));
        });
        // The join must come before seen is read, since the thread writes it without a lock.
        t.join();
        EXPECT_EQ(seen, c.expected);
    }
}

// A body that spins until told to stop, then throws an int, throws a standard exception or
// returns, as the flags say. The flags are atomic because the test sets them from another thread.
class CountingThread : public zul::CThreadUtil {
public:
    void run() override
    {
        // Names the calling thread, so it has to be called inside run(). The log lines expected
        // below carry this name.
        SetThreadName("counting");
        while (!m_bStop)
            ++m_nTurns;
        // Must not terminate the process.
        if (m_bThrow) throw 42;
        // Reached only while m_bThrow is false, so the test clears that flag before it asks for
        // this exception.
        if (m_bThrowStd) throw std::runtime_error("run boom");
    }
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bThrow{false};
    std::atomic<bool> m_bThrowStd{false};
    std::atomic<long> m_nTurns{0};
};

TEST(ThreadUtil, StartsRunsAndWaitsAndSurvivesAnExceptionFromRun)
{
    fakehost::CapturingLog log;
    CountingThread thread;
    thread.waitForThreadFinish();  // no thread: returns at once
    EXPECT_FALSE(thread.IsThreadRunning());
    thread.m_bThrow = true;
    ASSERT_TRUE(thread.startThread());
    // No race: run() cannot leave its loop before m_bStop is set below.
    EXPECT_TRUE(thread.IsThreadRunning());
    ASSERT_TRUE(testutil::WaitFor([&] { return thread.m_nTurns > 0; }));
    thread.m_bStop = true;
    thread.waitForThreadFinish();
    EXPECT_FALSE(thread.IsThreadRunning());
    // An int carries no message, so the log can only call it unknown.
    EXPECT_EQ(log.Count("thread counting ended by an exception: unknown exception", 2), 1u);
    // It can be started again after it finished; what a standard exception says is logged.
    thread.m_bStop = false;
    thread.m_bThrow = false;
    thread.m_bThrowStd = true;
    ASSERT_TRUE(thread.startThread());
    // The stop may arrive before run() reaches its loop. The loop then makes no turn, but the
    // throw after it still happens, so no wait is needed.
    thread.m_bStop = true;
    thread.waitForThreadFinish();
    EXPECT_FALSE(thread.IsThreadRunning());
    EXPECT_EQ(log.Count("thread counting ended by an exception: run boom", 2), 1u);
    // A body that returns says nothing.
    log.Clear();
    // Flags are reset only between runs, after the wait and before the next start. A stop left set
    // would end the new run at once.
    thread.m_bStop = false;
    thread.m_bThrowStd = false;
    ASSERT_TRUE(thread.startThread());
    thread.m_bStop = true;
    thread.waitForThreadFinish();
    EXPECT_EQ(log.CountContaining("ended by an exception"), 0u);
}

// Takes mutex once more on this thread, which holds it already: the re-entry under test, which
// the thread-safety analysis (it sees a plain lock) would report.
void LockAgain(zul::CMutexUtil& mutex, const std::function<void()>& fnWhileHeld) FW_NO_THREAD_SAFETY_ANALYSIS
{
    // Held until this function returns, so fnWhileHeld runs one level deeper than its caller.
    zul::CMutexLockUtil again(&mutex);
    fnWhileHeld();
}

TEST(MutexUtil, IsRecursiveOnItsThreadAndExcludesOthers)
{
    zul::CMutexUtil mutex;
    std::atomic<bool> bAcquired(false);
    // Declared outside the locked scope because the join has to wait until the outer lock is gone;
    // joining inside it would deadlock.
    std::thread other;
    {
        zul::CMutexLockUtil outer(&mutex);
        LockAgain(mutex, [&] {  // the same thread again: no deadlock
            other = std::thread([&] {
                zul::CMutexLockUtil lock(&mutex);
                bAcquired = true;
            });
            // The other thread must still be shut out after 100 ms, with the mutex held twice
            // here.
            EXPECT_FALSE(testutil::WaitFor([&] { return bAcquired.load(); }, std::chrono::milliseconds(100)));
            // Goes to depth three and back to two: an inner release must not free the mutex.
            LockAgain(mutex, [] {});
        });
        EXPECT_FALSE(bAcquired);  // still held once by the outer lock
    }
    EXPECT_TRUE(testutil::WaitFor([&] { return bAcquired.load(); }));
    other.join();
    zul::CMutexLockUtil nothing(nullptr);  // a null mutex is no lock
}

// ---------------------------------------------------------------------------------------------

TEST(FileInfo, AbsoluteFilePathIsLexicallyCleanAndHasNoTrailingSlash)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // When the current directory is "/" itself, the relative case expects "/rel/x" and not
    // "//rel/x".
    const std::string here = cwd;
    // Works on the text alone. In "/srv/./www/../html/a" the "." is dropped and ".." removes
    // "www", giving "/srv/html/a"; ".." at the root stays there, and names such as "..x" are
    // ordinary.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"/srv/www/a.php", "/srv/www/a.php"},
        {"/srv/www/", "/srv/www"},
        {"/srv//www///a", "/srv/www/a"},
        {"/srv/./www/../html/a", "/srv/html/a"},
        {"/srv/.hidden/..x/a", "/srv/.hidden/..x/a"},
        {"/srv/a/.", "/srv/a"},
        {"/srv/a/..", "/srv"},
        {"/srv/./a", "/srv/a"},
        {"/..", "/"},
        {"/", "/"},
        {"rel/x", (here == "/" ? "" : here) + "/rel/x"},
        {"", here},
    };
    for (const Case& c : cases)
        EXPECT_EQ(zul::CFileInfo(c.in).absoluteFilePath(), c.out) << "'" << c.in << "'";
}

TEST(FileInfo, ExistsAndIsDir)
{
    testutil::TempDir dir;
    testutil::WriteFile(dir / "f");
    EXPECT_TRUE(zul::CFileInfo(dir.Path()).exists());
    EXPECT_TRUE(zul::CFileInfo(dir.Path()).isDir());
    EXPECT_TRUE(zul::CFileInfo(dir / "f").exists());
    EXPECT_FALSE(zul::CFileInfo(dir / "f").isDir());
    EXPECT_FALSE(zul::CFileInfo(dir / "missing").exists());
    // An empty path does not exist here, although absoluteFilePath turns it into the current
    // directory.
    EXPECT_FALSE(zul::CFileInfo("").exists());
}

TEST(StringUtil, EqualAndPrefixByBytesOrFoldedCase)
{
    // The last argument is true to compare bytes and false to fold case.
    EXPECT_TRUE(zul::CStringUtil::stringEqual("/srv/A", "/srv/A", true));
    EXPECT_FALSE(zul::CStringUtil::stringEqual("/srv/A", "/srv/a", true));
    EXPECT_TRUE(zul::CStringUtil::stringEqual("/srv/A", "/srv/a", false));
    EXPECT_FALSE(zul::CStringUtil::stringEqual("/srv", "/srv/", false));
    // A caller that means "inside this directory" must check the separator itself.
    EXPECT_TRUE(zul::CStringUtil::stringStartWith("/srv/www2/x", "/srv/www", true));  // no boundary
    EXPECT_FALSE(zul::CStringUtil::stringStartWith("/srv", "/srv/www", true));
    EXPECT_TRUE(zul::CStringUtil::stringStartWith("/SRV/www", "/srv", false));
    EXPECT_TRUE(zul::CStringUtil::stringStartWith("anything", "", true));
}

TEST(TickClock, ExistsAtLoadAndNeverDecreases)
{
    zul::CGetTickClock* pClock = CSingleton<zul::CGetTickClock>::GetInstance();
    ASSERT_NE(pClock, nullptr);
    uint64_t last = pClock->GetClock();
    for (int i = 0; i < 1000; ++i) {
        const uint64_t now = pClock->GetClock();
        // Equal values are allowed, as two quick reads can fall in the same tick.
        ASSERT_GE(now, last);
        last = now;
    }
    zul::CToolUtil::msleep(20);
    // Ties the tick to milliseconds: a sleep of 20 must move the clock by at least 20.
    EXPECT_GE(pClock->GetClock(), last + 20);
}

// A fake service replaced (or destroyed) while a library thread is still inside it: the
// replacement waits for that call to return, and later calls go to the new service.

// Holds the call that enters it until released.
struct CallGate {
    void Pass()
    {
        // Set before the spin and cleared as the last step, so a true value means that a call is
        // still in the service. A released gate stays open for later calls.
        bInside = true;
        while (!bRelease)
            std::this_thread::yield();
        bInside = false;
    }
    std::atomic<bool> bInside{false};
    std::atomic<bool> bRelease{false};
};

// Runs call() on a thread until it is inside the gate, then replace() on another: replace() must
// still be waiting while the call is held, and return once it has left.
void ExpectReplacementWaitsForTheCall(CallGate& gate, const std::function<void()>& call,
                                      const std::function<void()>& replace)
{
    std::thread calling(call);
    // The replacement starts only once the call is inside; started earlier, it would have nothing
    // to wait for.
    ASSERT_TRUE(testutil::WaitFor([&] { return gate.bInside.load(); }));
    std::atomic<bool> bReplaced{false};
    std::thread replacing([&] {
        replace();
        bReplaced = true;
    });
    // Bounded: the replacement must still be waiting when this gives up.
    EXPECT_FALSE(testutil::WaitFor([&] { return bReplaced.load(); }, std::chrono::milliseconds(200)));
    gate.bRelease = true;
    EXPECT_TRUE(testutil::WaitFor([&] { return bReplaced.load(); }));
    EXPECT_FALSE(gate.bInside.load()) << "returned while a call was still in the old service";
    replacing.join();
    calling.join();
}

TEST(ServiceHooks, ReplacingASleeperWaitsForTheCallStillInIt)
{
    struct BlockingSleeper : agent::ISleeper {
        void Sleep(uint64_t) override { gate.Pass(); }
        CallGate gate;
    } sleeper;
    // sleeper lives on this stack frame, so SetSleeper(nullptr) must not return while a thread is
    // still in its Sleep.
    agent::SetSleeper(&sleeper);
    ExpectReplacementWaitsForTheCall(
        sleeper.gate, [] { zul::CToolUtil::msleep(1); }, [] { agent::SetSleeper(nullptr); });
    // The real sleep again.
    const uint64_t nBefore = CSingleton<zul::CGetTickClock>::GetInstance()->GetClock();
    // The hook is gone, so this has to take real time again.
    zul::CToolUtil::msleep(20);
    EXPECT_GE(CSingleton<zul::CGetTickClock>::GetInstance()->GetClock(), nBefore + 20);
}

TEST(ServiceHooks, RemovingALogSinkWaitsForTheLineBeingWritten)
{
    struct BlockingSink : agent::ILogSink {
        void Write(int, const char*, int, const std::string&) override { gate.Pass(); }
        CallGate gate;
    } sink;
    // The line sent below is an ERROR, so the level filter does not keep it from the sink.
    agent::SetLogSink(&sink);
    ExpectReplacementWaitsForTheCall(
        sink.gate, [] { zul::CLogMessage::GetInstance()->log(zul::ZUL_LOG_ERROR, "agent_test", __LINE__, "line", ""); },
        [] { agent::SetLogSink(nullptr); });
}

}  // namespace
