// An idle worker must cost nothing measurable: a cycle with nothing to do makes one non-blocking
// read, sleeps 50 ms and allocates nothing. This binary counts every allocation of the process.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "filewatch/FileWatchPrivate.h"
#include "tests/support/FakeHost.h"
#include "tests/support/TestUtil.h"

namespace {
std::atomic<uint64_t> g_nAllocations(0);
}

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

// read() calls the process has made (syscr of /proc/self/io), or -1 when that cannot be read.
long long ReadCalls()
{
    FILE* pFile = fopen("/proc/self/io", "re");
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

}  // namespace
