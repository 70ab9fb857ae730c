// The fanotify side under faults: a flood that trips the rate limit, and a process that may
// not use fanotify at all.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>

#include <atomic>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include "fanotify/FanotifyHost.h"
#include "fanotify/FanotifyUtil.h"
#include "filewatch/FileWatch.h"
#include "filewatch/FileWatchEventHandler.h"
#include "filewatch/FileWatchPrivate.h"
#include "host/System.h"
#include "tests/support/Child.h"
#include "tests/support/FakeHost.h"
#include "tests/support/RecordingHandler.h"
#include "tests/support/TestUtil.h"

namespace {

// The agent's CPU monitor never asking for relief while it is installed: the stand-in measures
// this process, which a flood keeps busy, and would drop the events the test counts.
class CalmMonitor {
public:
    CalmMonitor() : m_pPrevious(CSingleton<CMonitor>::GetInstance()) { m_pMonitor = new Monitor(); }
    ~CalmMonitor()
    {
        CSingleton<CMonitor>::m_pInstance = m_pPrevious;
        delete m_pMonitor;
    }

private:
    class Monitor : public CMonitor {
    public:
        bool IsCpuNeedLimit(int) override { return false; }
    };
    CMonitor* m_pPrevious;
    Monitor* m_pMonitor;
};

class CountingHandler : public CFileWatchEventHandler {
public:
    explicit CountingHandler(std::string strQuietPrefix) : m_strQuietPrefix(std::move(strQuietPrefix)) {}
    void AddFileEvent(unsigned int, unsigned long, unsigned int, const std::string& path) override
    {
        ++m_nEvents;
        if (path.compare(0, m_strQuietPrefix.size(), m_strQuietPrefix) == 0) ++m_nQuiet;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_strLast = path;
    }
    std::string Last()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_strLast;
    }
    std::atomic<uint64_t> m_nEvents{0};
    std::atomic<uint64_t> m_nQuiet{0};

private:
    std::string m_strQuietPrefix;
    std::mutex m_mutex;
    std::string m_strLast;
};

void OpenAndClose(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) close(fd);
}

// Real events, counted against the fake clock: the window stays open while the clock stands,
// so the flood need not last the 30 s of a real window.
TEST(FanotifyFloodFault, AFloodOnListFormMarksTripsTheLimitButTheMarksStay)
{
    fakehost::FakeClock clock;
    fakehost::CapturingLog log;
    CalmMonitor calm;
    testutil::TempDir dir;
    const int kFiles = 256;
    for (int i = 0; i < kFiles; ++i)
        testutil::WriteFile(dir / ("f" + std::to_string(i)));
    testutil::MakeDir(dir / "quiet");
    testutil::WriteFile(dir / "quiet/q");
    testutil::WriteFile(dir / "marker");

    CFanotify fan;  // after the clock: its rate window opens now
    if (!fan.Init()) GTEST_SKIP() << "needs CAP_SYS_ADMIN (fanotify_init refused)";
    CountingHandler handler(dir / "quiet");
    std::list<stProcFileNode> rules(2);
    rules.front().strPath = dir.Path();
    rules.front().nEventMask = 1;  // open
    rules.back().strPath = dir / "quiet";
    rules.back().nEventMask = 1;
    int nErrno = 0;
    ASSERT_TRUE(fan.SetFileNotify(&handler, rules, nErrno, false));

    // 5000 per second over a window of 30001 ms is 150005 events.
    const uint64_t kFlood = 151000;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; handler.m_nEvents < kFlood; ++i) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "only " << handler.m_nEvents << " events";
        OpenAndClose(dir / ("f" + std::to_string(i % kFiles)));
    }
    EXPECT_FALSE(fan.IsRateLimit());  // the window is still open
    clock.Advance(30001);
    for (int i = 0; !fan.IsRateLimit(); ++i) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the rate limit never tripped";
        OpenAndClose(dir / ("f" + std::to_string(i % kFiles)));
    }
    EXPECT_EQ(log.CountContaining("proc_file event rate limit,disable event:"), 1u);
    EXPECT_FALSE(log.Contains("clear watch file path")) << "the group is kept";

    // Only mount marks are taken away: the directories marked one by one still report.
    EXPECT_TRUE(testutil::WaitFor([&] {
        OpenAndClose(dir / "quiet/q");
        return handler.m_nQuiet > 0;
    }));
    // A new registration lifts the limit; the marker proves delivery goes on.
    ASSERT_TRUE(fan.SetFileNotify(&handler, rules, nErrno, false));
    EXPECT_FALSE(fan.IsRateLimit());
    OpenAndClose(dir / "marker");
    ASSERT_TRUE(testutil::WaitFor([&] { return handler.Last() == dir / "marker"; }, std::chrono::seconds(10)));
}

// Clears CAP_SYS_ADMIN from this process's effective and permitted sets.
bool DropSysAdmin()
{
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective &= ~CAP_TO_MASK(CAP_SYS_ADMIN);
    data[CAP_TO_INDEX(CAP_SYS_ADMIN)].permitted &= ~CAP_TO_MASK(CAP_SYS_ADMIN);
    return syscall(SYS_capset, &header, data) == 0;
}

using testutil::RecordingHandler;

TEST(FanotifyUnavailable, InitFailsWithItsLogLineAndDirectoriesAreStillWatched)
{
    EXPECT_EQ(
        testutil::RunInChild([]() -> std::string {
            CHILD_CHECK(DropSysAdmin());
            fakehost::FakeSleep sleep(10);
            fakehost::CapturingLog log;
            RecordingHandler handler;  // outlives the engine, which may call it until it stops
            CFileWatch watch;
            CHILD_CHECK(watch.Init());
            CFileWatchPrivate* pEngine = watch.GetPrivate();
            CHILD_CHECK(!pEngine->InitFanotifyWatcher());
            CHILD_CHECK(log.Contains("Failled to fanotify init, ret " + std::to_string(EPERM), zul::ZUL_LOG_ERROR));
            // The proc-file side stays off, harmlessly.
            CHILD_CHECK(!watch.AddProcFileWatch(&handler, 1));
            watch.SetEnableMonitorAll(true);
            CHILD_CHECK(!watch.IsFanotifyLimit());

            testutil::TempDir dir;
            CHILD_CHECK(watch.AddFileWatch(&handler, dir.Path()));
            CHILD_CHECK(testutil::WaitFor([&] { return watch.IsFileWatched(&handler, dir.Path()); }));
            testutil::WriteFile(dir / "a.php");
            CHILD_CHECK(testutil::WaitFor([&] { return handler.Saw(testutil::ADD, dir / "a.php"); }));
            watch.ClearFileWatch(&handler);
            watch.UnInit();
            return "";
        }),
        "");
}

// The drivers' engines are never destroyed: when the agent exits while events flow, their threads
// must be gone before exit() destroys the agent's static services (logger, CPU monitor, clock).
// Under a sanitizer a use of a destroyed service fails the child.
TEST(FanotifyAtExit, ExitWhileEventsFlowIsClean)
{
    testutil::TempDir dir;
    testutil::WriteFile(dir / "busy");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        CFanotifyHost* pHost = CSingleton<CFanotifyHost>::NewInstance();
        if (pHost == nullptr || !pHost->Init()) _exit(77);
        // The agent's handler lives as long as the process (the driver keeps pointing at it).
        CountingHandler& s_handler = *new CountingHandler("");
        std::list<stProcFileNode> rules(1);
        rules.front().strPath = dir.Path();
        rules.front().nEventMask = 3;
        int nErrno = 0;
        if (!pHost->SetFileNotify(&s_handler, rules, nErrno, false)) _exit(78);
        // A writer keeps the thread busy up to the last moment.
        std::thread writer([&] {
            for (;;)
                testutil::WriteFile(dir / "busy");
        });
        writer.detach();
        if (!testutil::WaitFor([&] { return s_handler.m_nEvents > 100; })) _exit(79);
        exit(0);  // static destruction with the driver's thread running
    }
    int nStatus = 0;
    waitpid(pid, &nStatus, 0);
    if (WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 77) GTEST_SKIP() << "needs CAP_SYS_ADMIN (fanotify_init refused)";
    EXPECT_TRUE(WIFEXITED(nStatus)) << "killed by signal " << WTERMSIG(nStatus);
    EXPECT_EQ(WEXITSTATUS(nStatus), 0);
}

}  // namespace
