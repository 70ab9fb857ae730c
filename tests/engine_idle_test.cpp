// An idle worker must cost nothing measurable: a pass with nothing to do makes one non-blocking
// read and allocates nothing, and the worker's cycle, once it has nothing to do, not even the
// read (one poll tells it there is nothing to read) before its 50 ms of sleep. This binary
// counts every allocation of the process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "filewatch/FileWatchPrivate.h"
#include "tests/support/FakeHost.h"
#include "tests/support/KernelUtil.h"
#include "tests/support/RecordingHandler.h"
#include "tests/support/TestUtil.h"

namespace {
std::atomic<uint64_t> g_nAllocations(0);
// Fewer changes of the mount table reach a namespace of the test's own (see
// SettledWorkerCyclesWithoutAReadAndStillSeesNews); entered while the process has one thread.
[[maybe_unused]] const bool g_bPrivateNamespace = testutil::PrivateMountNamespace();
}  // namespace

// The replacements pair malloc with free, which the compiler cannot see across the inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t nSize)
{
    ++g_nAllocations;
    if (void* p = malloc(nSize == 0 ? 1 : nSize)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept
{
    free(p);
}
void operator delete(void* p, size_t) noexcept
{
    free(p);
}

namespace {

// read() calls the process (or one of its threads) has made: syscr of its io file, or -1 when
// that cannot be read.
long long ReadCalls(const std::string& strIo = "/proc/self/io")
{
    FILE* pFile = fopen(strIo.c_str(), "re");
    if (pFile == nullptr) return -1;
    long long nCalls = -1;
    char szLine[128];
    while (fgets(szLine, sizeof(szLine), pFile) != nullptr) {
        if (sscanf(szLine, "syscr: %lld", &nCalls) == 1) break;
    }
    fclose(pFile);
    return nCalls;
}

TEST(EngineIdle, EmptyCycleAllocatesNothingAndDoesNotPause)
{
    fakehost::FakeSleep sleep;
    fakehost::CapturingLog log;
    testutil::TempDir dir;
    testutil::MakeDir(dir / "sub");
    CFileWatchPrivate engine;
    CFileWatchEventHandler handler;
    ASSERT_TRUE(engine.InitWatcher());
    ASSERT_TRUE(engine.AddFileWatch(&handler, dir.Path()));
    engine.ParseFileEvent();
    ASSERT_EQ(engine.GetInotify()->GetWatchCount(), 2u);
    sleep.Clear();

    // 120 cycles: the container step's every-60th-cycle branch runs too.
    const uint64_t nBefore = g_nAllocations;
    for (int i = 0; i < 120; ++i) {
        engine.ParseFileEvent();
        engine.ParseProcFileEvent();
    }
    EXPECT_EQ(g_nAllocations - nBefore, 0u);
    EXPECT_TRUE(sleep.Calls().empty()) << "an empty pass does not pause";

    // One read per cycle: what reading the counter itself costs is measured first.
    const long long nStart = ReadCalls();
    const long long nOwn = ReadCalls() - nStart;
    const long long nCyclesStart = ReadCalls();
    for (int i = 0; i < 120; ++i) {
        engine.ParseFileEvent();
        engine.ParseProcFileEvent();
    }
    const long long nCyclesEnd = ReadCalls();
    if (nStart >= 0) {
        EXPECT_EQ(nCyclesEnd - nCyclesStart - nOwn, 120);
    }

    // The counter does count: one event allocates.
    testutil::WriteFile(dir / "a.php");
    const uint64_t nBeforeEvent = g_nAllocations;
    engine.ParseFileEvent();
    EXPECT_GT(g_nAllocations - nBeforeEvent, 0u);
}

TEST(EngineIdle, IdleWorkerPausesOnlyForItsFiftyMilliseconds)
{
    fakehost::CapturingLog log;
    // Scaled so the worker really runs a few cycles without taking seconds.
    fakehost::FakeSleep sleep(10);
    testutil::TempDir dir;
    CFileWatchPrivate engine;
    CFileWatchEventHandler handler;
    ASSERT_TRUE(engine.StartWatch());
    ASSERT_TRUE(engine.AddFileWatch(&handler, dir.Path()));
    ASSERT_TRUE(testutil::WaitFor([&] { return engine.IsFileWatched(&handler, dir.Path()); }));
    sleep.Clear();
    ASSERT_TRUE(testutil::WaitFor([&] { return sleep.Calls().size() >= 20; }));
    engine.StopWatch();
    for (uint64_t nMs : sleep.Calls())
        EXPECT_EQ(nMs, 50u) << "an idle cycle pauses only for the worker's 50 ms";
}

// Whether the mount table changed since the last call (the first call starts the count).
class MountTableChanges {
public:
    MountTableChanges() : m_fd(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) { Changed(); }
    ~MountTableChanges() { close(m_fd); }
    bool Changed()
    {
        struct pollfd pfd = {m_fd, POLLPRI, 0};
        return poll(&pfd, 1, 0) != 0;
    }

private:
    int m_fd;
};

// The worker as the command runs it (complete reporting on): once settled, its cycles read
// nothing at all, and a change is still seen at once.
TEST(EngineIdle, SettledWorkerCyclesWithoutAReadAndStillSeesNews)
{
    fakehost::CapturingLog log;
    fakehost::FakeSleep sleep(10);  // cycles of 5 ms, so a hundred take half a second
    testutil::TempDir dir;
    // Below a directory of the test's own: the watch above the root sees no other test's files.
    testutil::MakeDir(dir / "www");
    CFileWatchPrivate engine;
    testutil::RecordingHandler handler;
    ASSERT_TRUE(engine.StartWatch());
    engine.SetCompleteReport(true);
    ASSERT_TRUE(engine.AddFileWatch(&handler, dir / "www"));
    ASSERT_TRUE(testutil::WaitFor([&] { return engine.IsFileWatched(&handler, dir / "www"); }));
    const std::string strWorker = testutil::TaskNamed("file_watch");
    ASSERT_FALSE(strWorker.empty());
    ASSERT_TRUE(testutil::WaitFor([&] { return sleep.Count(50) >= 10; }));  // the steps' first looks
    if (ReadCalls(strWorker + "/io") < 0) GTEST_SKIP() << "no per-thread io accounting here";

    // A change of the mount table is news the worker reads; the machine's containers make them
    // at any time (a few reach even the test's own namespace), so a window of a hundred cycles
    // counts only when the table held still through it.
    MountTableChanges mounts;
    bool bMeasured = false;
    for (int nWindow = 0; nWindow < 10 && !bMeasured; ++nWindow) {
        const long long nBefore = ReadCalls(strWorker + "/io");
        sleep.Clear();
        ASSERT_TRUE(testutil::WaitFor([&] { return sleep.Count(50) >= 100; }));
        const long long nReads = ReadCalls(strWorker + "/io") - nBefore;
        if (mounts.Changed()) continue;
        bMeasured = true;
        // A whole cycle reads the instance at least once: a hundred of them would.
        EXPECT_EQ(nReads, 0) << "idle cycles read nothing";
    }
    if (!bMeasured) GTEST_SKIP() << "the mount table changed in every window";

    testutil::WriteFile(dir / "www/a.php");
    EXPECT_TRUE(testutil::WaitFor([&] { return handler.Saw(testutil::ADD, dir / "www/a.php"); }));
    engine.StopWatch();
}

}  // namespace
