// The facade's states and forwarding, the engine's start, stop and worker, and the handler base.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "filewatch/FileWatch.h"
#include "filewatch/FileWatchEventHandler.h"
#include "filewatch/FileWatchPrivate.h"
#include "tests/support/FakeHost.h"
#include "tests/support/RecordingHandler.h"
#include "tests/support/TestUtil.h"

namespace {

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The inotify descriptors this process holds.
std::set<int> InotifyFds()
{
    std::set<int> fds;
    DIR* pDir = opendir("/proc/self/fd");
    while (struct dirent* pEntry = readdir(pDir)) {
        char target[256] = {0};
        std::string link = std::string("/proc/self/fd/") + pEntry->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == "anon_inode:inotify")
            fds.insert(atoi(pEntry->d_name));
    }
    closedir(pDir);
    return fds;
}

// The descriptor a started engine opened: the one inotify descriptor not in `before`.
int NewInotifyFd(const std::set<int>& before)
{
    for (int fd : InotifyFds()) {
        if (before.count(fd) == 0) return fd;
    }
    return -1;
}

bool ThreadNamed(const std::string& name)
{
    return testutil::CountThreadsNamed(name) > 0;
}

using testutil::RecordingHandler;

// ---------------------------------------------------------------------------------------------
// Facade

// Calls every forwarding operation; answers whether any bool operation said true.
bool CallEveryOperation(CFileWatch& watch, CFileWatchEventHandler* h, const std::string& path)
{
    bool bAny = false;
    bAny |= watch.AddFileWatch(h, path);
    bAny |= watch.AddFileWatch(h);
    bAny |= watch.IsFileWatched(h, path);
    bAny |= watch.IsNotifyNodeLimit();
    bAny |= watch.IsWalkPending();
    bAny |= watch.AddProcFileWatch(h, 1);
    bAny |= watch.AddProcFileWatch(h, path, 0);
    bAny |= watch.IsFanotifyLimit();
    watch.SetEnable(false);
    watch.SetEnable(true);
    watch.ParseEvent();
    watch.CheckAllFileNotify(true);
    watch.ClearWatchNodeCache();
    watch.ClearProcFileWatch(h);
    watch.SetEnableMonitorAll(false);
    watch.SetContainerEnableMonitorAll(true);  // logs in the engine: shows whether it was reached
    watch.ClearFileWatch(h);
    return bAny;
}

TEST(Facade, WithoutEngineBoolOperationsAnswerFalseAndOthersDoNothing)
{
    fakehost::CapturingLog log;
    testutil::TempDir dir;
    RecordingHandler handler;
    CFileWatch watch;
    EXPECT_EQ(CSingleton<CFileWatch>::m_pInstance, &watch);
    EXPECT_FALSE(watch.IsWorking());
    EXPECT_EQ(watch.GetPrivate(), nullptr);
    EXPECT_FALSE(CallEveryOperation(watch, &handler, dir.Path()));
    EXPECT_TRUE(log.Records().empty());

    ASSERT_TRUE(watch.Init());
    EXPECT_TRUE(watch.IsWorking());
    ASSERT_NE(watch.GetPrivate(), nullptr);
    CallEveryOperation(watch, &handler, dir.Path());
    EXPECT_EQ(log.Count("disable container monitor all", zul::ZUL_LOG_ERROR), 1u);

    watch.UnInit();
    EXPECT_FALSE(watch.IsWorking());
    EXPECT_EQ(watch.GetPrivate(), nullptr);
    log.Clear();
    EXPECT_FALSE(CallEveryOperation(watch, &handler, dir.Path()));
    EXPECT_TRUE(log.Records().empty());
    watch.UnInit();  // harmless twice
}

// The modes the agent sets on the facade: off by default, and each kept for every later engine.
struct FacadeMode {
    const char* szName;
    void (CFileWatch::*pfnSet)(bool);
    bool (CFileWatchPrivate::*pfnIs)() const;
};

void PrintTo(const FacadeMode& mode, std::ostream* os)
{
    *os << mode.szName;
}

class FacadeModes : public ::testing::TestWithParam<FacadeMode> {};

TEST_P(FacadeModes, OffByDefaultAndKeptForEveryLaterEngine)
{
    const FacadeMode& mode = GetParam();
    {
        CFileWatch watch;
        ASSERT_TRUE(watch.Init());
        EXPECT_FALSE((watch.GetPrivate()->*mode.pfnIs)());
    }
    CFileWatch watch;
    (watch.*mode.pfnSet)(true);  // before any engine: kept for the first
    ASSERT_TRUE(watch.Init());
    EXPECT_TRUE((watch.GetPrivate()->*mode.pfnIs)());
    watch.UnInit();
    ASSERT_TRUE(watch.Init());  // a new engine, the same mode
    EXPECT_TRUE((watch.GetPrivate()->*mode.pfnIs)());
    (watch.*mode.pfnSet)(false);
    EXPECT_FALSE((watch.GetPrivate()->*mode.pfnIs)());
    watch.UnInit();
    ASSERT_TRUE(watch.Init());
    EXPECT_FALSE((watch.GetPrivate()->*mode.pfnIs)());
}

INSTANTIATE_TEST_SUITE_P(
    Facade, FacadeModes,
    ::testing::Values(
        FacadeMode{"CompleteReport", &CFileWatch::SetCompleteReport, &CFileWatchPrivate::IsCompleteReport},
        FacadeMode{"ReportDeletes", &CFileWatch::SetReportDeletes, &CFileWatchPrivate::IsReportDeletes},
        FacadeMode{"UnboundedTrees", &CFileWatch::SetUnboundedTrees, &CFileWatchPrivate::IsUnboundedTrees}),
    [](const ::testing::TestParamInfo<FacadeMode>& info) { return std::string(info.param.szName); });

TEST(Facade, WalkPendingFromRegistrationUntilTheWalkEnds)
{
    testutil::TempDir dir;
    testutil::MakeDir(dir.Path() + "/sub");
    RecordingHandler handler;
    CFileWatch watch;
    ASSERT_TRUE(watch.Init());
    EXPECT_FALSE(watch.IsWalkPending());
    watch.SetEnable(false);  // the worker walks nothing while paused
    ASSERT_TRUE(testutil::WaitFor([&] { return watch.GetPrivate()->IsWorkerParked(); }));
    ASSERT_TRUE(watch.AddFileWatch(&handler, dir.Path()));
    EXPECT_TRUE(watch.IsWalkPending());
    EXPECT_FALSE(watch.IsFileWatched(&handler, dir.Path()));
    watch.SetEnable(true);
    EXPECT_TRUE(testutil::WaitFor([&] { return !watch.IsWalkPending(); }));
    EXPECT_TRUE(watch.IsFileWatched(&handler, dir.Path()));
    EXPECT_TRUE(watch.GetPrivate()->IsDirWatched(dir.Path() + "/sub"));
    watch.ClearFileWatch(&handler);
    watch.UnInit();
}

TEST(Facade, SecondInitWhileWorkingKeepsTheEngine)
{
    const std::set<int> before = InotifyFds();
    CFileWatch watch;
    ASSERT_TRUE(watch.Init());
    CFileWatchPrivate* pEngine = watch.GetPrivate();
    EXPECT_EQ(InotifyFds().size(), before.size() + 1);
    EXPECT_TRUE(watch.Init());
    EXPECT_EQ(watch.GetPrivate(), pEngine);
    EXPECT_EQ(InotifyFds().size(), before.size() + 1);
    watch.UnInit();
    EXPECT_EQ(InotifyFds(), before);
}

TEST(Facade, DestructionStopsTheWorkerAndReleasesTheDescriptor)
{
    const std::set<int> before = InotifyFds();
    {
        CFileWatch watch;
        ASSERT_TRUE(watch.Init());
        ASSERT_TRUE(testutil::WaitFor([] { return ThreadNamed("file_watch"); }));
    }
    // A joined thread may linger in /proc for a moment after it ended.
    EXPECT_TRUE(testutil::WaitFor([] { return !ThreadNamed("file_watch"); }));
    EXPECT_EQ(InotifyFds(), before);
}

// ---------------------------------------------------------------------------------------------
// Engine

TEST(Engine, FreshEngineOpensNothingAndRefusesRegistrations)
{
    const std::set<int> before = InotifyFds();
    testutil::TempDir dir;
    RecordingHandler handler;
    auto start = Clock::now();
    {
        CFileWatchPrivate engine;
        EXPECT_EQ(InotifyFds(), before);
        EXPECT_FALSE(engine.IsThreadRunning());
        EXPECT_FALSE(engine.AddFileWatch(&handler, dir.Path()));
        EXPECT_FALSE(engine.IsFileWatched(&handler, dir.Path()));
    }
    EXPECT_LT(MsSince(start), 500);
}

TEST(Engine, StopWithoutWorkerReturnsAtOnceAndReleasesTheInstance)
{
    const std::set<int> before = InotifyFds();
    CFileWatchPrivate engine;
    ASSERT_TRUE(engine.InitWatcher());
    const int fd = NewInotifyFd(before);
    ASSERT_GE(fd, 0);
    // Non-blocking, and close-on-exec.
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    auto start = Clock::now();
    engine.StopWatch();
    EXPECT_LT(MsSince(start), 500);
    EXPECT_EQ(InotifyFds(), before);
}

TEST(Engine, StartRunsNamedWorkerAndStopAndDestructionEndItWithinACycle)
{
    const std::set<int> before = InotifyFds();
    const int nFds = testutil::CountOpenFds();
    for (bool bDestroyOnly : {false, true}) {
        SCOPED_TRACE(bDestroyOnly ? "destructor" : "StopWatch");
        auto* pEngine = new CFileWatchPrivate();
        ASSERT_TRUE(pEngine->StartWatch());
        EXPECT_TRUE(pEngine->IsThreadRunning());
        EXPECT_TRUE(pEngine->StartWatch());  // running already
        ASSERT_TRUE(testutil::WaitFor([] { return ThreadNamed("file_watch"); }));
        // A stop waits at most for the cycle in progress: 50 ms, or a 200 ms batch pause.
        auto start = Clock::now();
        if (!bDestroyOnly) {
            pEngine->StopWatch();
            EXPECT_FALSE(pEngine->IsThreadRunning());
        }
        delete pEngine;
        EXPECT_LT(MsSince(start), 1000);
        // A joined thread may linger in /proc for a moment after it ended.
        EXPECT_TRUE(testutil::WaitFor([] { return !ThreadNamed("file_watch"); }));
        EXPECT_EQ(InotifyFds(), before);
        EXPECT_EQ(testutil::CountOpenFds(), nFds);
    }
}

// CPU time (user + system, in clock ticks) of the thread with this name, or -1.
long CpuTicksOf(const std::string& name)
{
    DIR* pDir = opendir("/proc/self/task");
    long nTicks = -1;
    while (struct dirent* pEntry = readdir(pDir)) {
        if (pEntry->d_name[0] == '.') continue;
        const std::string task = std::string("/proc/self/task/") + pEntry->d_name;
        std::ifstream comm(task + "/comm");
        std::string text;
        std::getline(comm, text);
        if (text != name) continue;
        std::ifstream stat(task + "/stat");
        std::string line;
        std::getline(stat, line);
        // Fields after the parenthesised name: state is field 3, utime 14, stime 15.
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string field;
        long nUser = 0, nSys = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) nUser = atol(field.c_str());
            if (i == 15) nSys = atol(field.c_str());
        }
        nTicks = nUser + nSys;
    }
    closedir(pDir);
    return nTicks;
}

// An idle worker sleeps between its cycles: a second costs it a few milliseconds of CPU at most.
TEST(Engine, IdleWorkerBurnsNoCpu)
{
    testutil::TempDir dir;
    CFileWatchEventHandler handler;
    CFileWatch watch;
    ASSERT_TRUE(watch.Init());
    ASSERT_TRUE(watch.AddFileWatch(&handler, dir.Path()));
    ASSERT_TRUE(testutil::WaitFor([&] { return watch.IsFileWatched(&handler, dir.Path()); }));
    long nBefore = -1;
    ASSERT_TRUE(testutil::WaitFor([&] { return (nBefore = CpuTicksOf("file_watch")) >= 0; }));
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the measurement window itself
    const long nUsed = CpuTicksOf("file_watch") - nBefore;
    const long nWindowTicks = MsSince(start) * sysconf(_SC_CLK_TCK) / 1000;
    EXPECT_LE(nUsed * 10, nWindowTicks) << nUsed << " ticks of CPU in " << nWindowTicks;
    watch.ClearFileWatch(&handler);
    watch.UnInit();
}

// While disabled, the worker leaves inotify events in the kernel's queue; with no container side
// it does not cycle at all, but waits to be enabled or stopped.
TEST(Engine, DisabledEngineLeavesEventsInTheKernelUntilEnabled)
{
    fakehost::FakeSleep sleep(10);  // worker cycles of 5 ms
    std::atomic<int> nCycles(0);
    sleep.SetOnSleep([&](uint64_t ms) { nCycles += (ms == 50); });
    testutil::TempDir dir;
    RecordingHandler handler;
    const std::set<int> before = InotifyFds();
    CFileWatch watch;
    ASSERT_TRUE(watch.Init());
    const int fd = NewInotifyFd(before);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(watch.AddFileWatch(&handler, dir.Path()));
    ASSERT_TRUE(testutil::WaitFor([&] { return watch.IsFileWatched(&handler, dir.Path()); }));

    watch.SetEnable(false);
    // Parked: the cycle that began before the switch is over, and no other begins.
    ASSERT_TRUE(testutil::WaitFor([&] { return watch.GetPrivate()->IsWorkerParked(); }));
    const int nSeen = nCycles;
    testutil::WriteFile(dir / "while-disabled.php");
    int nPending = 0;
    ASSERT_TRUE(testutil::WaitFor([&] { return ioctl(fd, FIONREAD, &nPending) == 0 && nPending > 0; }));
    EXPECT_TRUE(handler.Added().empty());
    EXPECT_TRUE(watch.GetPrivate()->IsWorkerParked());
    EXPECT_EQ(nCycles, nSeen) << "a disabled worker without container side cycled";

    watch.SetEnable(true);
    ASSERT_TRUE(testutil::WaitFor([&] { return !handler.Added().empty(); }));
    EXPECT_EQ(handler.Added(), std::vector<std::string>{dir / "while-disabled.php"});
    EXPECT_TRUE(testutil::WaitFor([&] { return nCycles > nSeen; })) << "enabled, the worker cycles again";

    // Paused again and stopped: the stop wakes it at once.
    watch.SetEnable(false);
    ASSERT_TRUE(testutil::WaitFor([&] { return watch.GetPrivate()->IsWorkerParked(); }));
    const auto start = Clock::now();
    watch.ClearFileWatch(&handler);
    watch.UnInit();
    EXPECT_LT(MsSince(start), 2000);
}

// The container side is served by the worker's cycles: with its switch on, a disabled inotify
// side does not park the worker.
TEST(Engine, DisabledEngineStillCyclesForTheContainerSide)
{
    fakehost::FakeSleep sleep(10);
    std::atomic<int> nCycles(0);
    sleep.SetOnSleep([&](uint64_t ms) { nCycles += (ms == 50); });
    CFileWatch watch;
    ASSERT_TRUE(watch.Init());
    watch.SetEnable(false);
    ASSERT_TRUE(testutil::WaitFor([&] { return watch.GetPrivate()->IsWorkerParked(); }));
    watch.GetPrivate()->SetContainerEnable(true);
    const int nSeen = nCycles;
    EXPECT_TRUE(testutil::WaitFor([&] { return nCycles >= nSeen + 3; }));
    EXPECT_FALSE(watch.GetPrivate()->IsWorkerParked());
    watch.GetPrivate()->SetContainerEnable(false);
    EXPECT_TRUE(testutil::WaitFor([&] { return watch.GetPrivate()->IsWorkerParked(); }));
    watch.UnInit();
}

// A read that fails on the worker must not end it: the failure is logged at level 2 with its
// errno, every cycle, and the worker goes on.
TEST(Engine, InotifyFailureOnTheWorkerIsLoggedAndTheWorkerGoesOn)
{
    fakehost::CapturingLog log;
    fakehost::FakeSleep sleep(10);
    const std::set<int> before = InotifyFds();
    CFileWatch watch;
    ASSERT_TRUE(watch.Init());
    const int fd = NewInotifyFd(before);
    ASSERT_GE(fd, 0);
    // Settled, the worker's cycles only poll the descriptor: the swap must be seen there too.
    ASSERT_TRUE(testutil::WaitFor([&] { return sleep.Count(50) >= 5; }));
    // Put a descriptor that cannot be read in its place: the engine's read fails with EBADF.
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    ASSERT_EQ(dup3(pipeFds[1], fd, O_CLOEXEC), fd);
    const std::string text = "inotify pass failed:void Inotify::WaitForEvents(bool): reading events failed errno 9";
    ASSERT_TRUE(testutil::WaitFor([&] { return log.Count(text, zul::ZUL_LOG_ERROR) >= 3; })) << log.Records().size();
    EXPECT_TRUE(watch.GetPrivate()->IsThreadRunning());
    EXPECT_TRUE(ThreadNamed("file_watch"));
    watch.UnInit();  // closes the stand-in in the engine's name
    close(pipeFds[0]);
    close(pipeFds[1]);
    EXPECT_EQ(InotifyFds(), before);
}

// ---------------------------------------------------------------------------------------------
// Handler base

struct Call {
    int nForm;
    unsigned int nPid;
    unsigned long nValue;
    unsigned int nType;
    unsigned int nExtra;
    std::string strPath;
    std::string strExtra;
    bool operator==(const Call& o) const
    {
        return nForm == o.nForm && nPid == o.nPid && nValue == o.nValue && nType == o.nType && nExtra == o.nExtra &&
               strPath == o.strPath && strExtra == o.strExtra;
    }
};

std::ostream& operator<<(std::ostream& os, const Call& c)
{
    return os << "form " << c.nForm << " (" << c.nPid << "," << c.nValue << "," << c.nType << "," << c.nExtra << ","
              << c.strPath << "," << c.strExtra << ")";
}

// Overrides only the five-argument form.
struct FiveOnly : CFileWatchEventHandler {
    using CFileWatchEventHandler::AddFileEvent;
    void AddFileEvent(unsigned int p, unsigned long v, unsigned int t, unsigned int x, const std::string& s) override
    {
        calls.push_back(Call{5, p, v, t, x, s, ""});
    }
    std::vector<Call> calls;
};

// Overrides the four- and six-argument forms.
struct FourAndSix : CFileWatchEventHandler {
    using CFileWatchEventHandler::AddFileEvent;
    void AddFileEvent(unsigned int p, unsigned long v, unsigned int t, const std::string& s) override
    {
        calls.push_back(Call{4, p, v, t, 0, s, ""});
    }
    void AddFileEvent(unsigned int p, unsigned long v, unsigned int t, unsigned int x, const std::string& s,
                      const std::string& e) override
    {
        calls.push_back(Call{6, p, v, t, x, s, e});
    }
    std::vector<Call> calls;
};

TEST(HandlerBase, AddFileEventFormsForwardDownToTheOverriddenOne)
{
    FiveOnly five;
    CFileWatchEventHandler& h5 = five;
    h5.AddFileEvent(1, 2, 3, 4, "/p", "ext", 7, 8);
    h5.AddFileEvent(11, 12, 13, 14, "/q", "ext");
    h5.AddFileEvent(21, 22, 23, 24, "/r");
    h5.AddFileEvent(31, 0, 2, "/four");  // stands alone: reaches no other form
    EXPECT_EQ(
        five.calls,
        (std::vector<Call>{{5, 1, 2, 3, 4, "/p", ""}, {5, 11, 12, 13, 14, "/q", ""}, {5, 21, 22, 23, 24, "/r", ""}}));

    FourAndSix four;
    CFileWatchEventHandler& h4 = four;
    h4.AddFileEvent(1, 2, 3, 4, "/p", "ext", 7, 8);
    h4.AddFileEvent(9, 0, 1, "/open");
    h4.AddFileEvent(5, 6, 7, 8, "/five");  // the base's five-argument form does nothing
    EXPECT_EQ(four.calls, (std::vector<Call>{{6, 1, 2, 3, 4, "/p", "ext"}, {4, 9, 0, 1, 0, "/open", ""}}));
}

TEST(HandlerBase, InheritedBodiesAcceptEveryDirectoryAndDoNothingElse)
{
    CFileWatchEventHandler base;
    EXPECT_TRUE(base.OnDirAdd("/any", false));
    EXPECT_TRUE(base.OnDirAdd("", true));
    base.OnFileAdd("/a");
    base.OnFileModify("/a");
    base.OnFileDelete("/a");
    base.AddFileEvent(1, 0, 2, "/a");
    base.AddFileEvent(1, 0, 2, 0, "/a", "b", 3, 4);
}

}  // namespace
