// A sustained load the paced inotify pass cannot keep up with (about 80 events a second): the
// kernel queue grows, overflows and loses events. With complete reporting on, every file present
// when the load stops, created or changed during it, is reported at least once after its last
// change, soon after the load stops. Runs the facade with its worker and the agent's real pauses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "filewatch/FileWatch.h"
#include "filewatch/FileWatchPrivate.h"
#include "tests/support/FakeHost.h"
#include "tests/support/TestUtil.h"

namespace {

using Clock = std::chrono::steady_clock;

// The moment of the latest report of each path.
class TimedHandler : public CFileWatchEventHandler {
public:
    void OnFileAdd(const std::string& path) override { Record(path); }
    void OnFileModify(const std::string& path) override { Record(path); }
    bool ReportedSince(const std::string& path, Clock::time_point when)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_mapLast.find(path);
        return it != m_mapLast.end() && it->second >= when;
    }

private:
    void Record(const std::string& path)
    {
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_mapLast[path] = now;
    }
    std::mutex m_mutex;
    std::map<std::string, Clock::time_point> m_mapLast;
};

TEST(OverflowSoak, EveryFileOfASustainedLoadIsReportedAfterItsLastChange)
{
    const int kDirs = 50;
    const int kFilesPerDir = 40;
    const int kOpsPerSecond = 300;
    const int kSeconds = 60;

    fakehost::CapturingLog log;
    testutil::TempDir tmp;
    const std::string strWww = testutil::RealPath(tmp.Path()) + "/www";
    testutil::MakeDir(strWww);
    for (int i = 0; i < kDirs; ++i)
        testutil::MakeDir(strWww + "/d" + std::to_string(i));

    TimedHandler handler;  // outlives the engine, which may call it until it stops
    CFileWatch watch;
    ASSERT_TRUE(watch.Init());
    watch.SetCompleteReport(true);
    CFileWatchPrivate* pEngine = watch.GetPrivate();
    ASSERT_TRUE(watch.AddFileWatch(&handler, strWww));
    ASSERT_TRUE(testutil::WaitFor(
        [&] { return !pEngine->IsWalkPending() && pEngine->IsDirWatched(strWww + "/d" + std::to_string(kDirs - 1)); },
        std::chrono::seconds(60)));

    // Writes (creating a file or replacing its content) and a few deletions, spread evenly.
    std::map<std::string, Clock::time_point> mapLastChange;  // the files present, and when each last changed
    std::mt19937 rng(15);
    const Clock::time_point start = Clock::now();
    const int nOps = kOpsPerSecond * kSeconds;
    for (int i = 0; i < nOps; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / kOpsPerSecond));
        const std::string strPath =
            strWww + "/d" + std::to_string(rng() % kDirs) + "/f" + std::to_string(rng() % kFilesPerDir) + ".php";
        if (rng() % 10 == 0) {
            unlink(strPath.c_str());
            mapLastChange.erase(strPath);
        } else {
            testutil::WriteFile(strPath, "op " + std::to_string(i));
            mapLastChange[strPath] = Clock::now();
        }
    }
    const Clock::time_point loadEnd = Clock::now();
    const double dLoadSeconds = std::chrono::duration<double>(loadEnd - start).count();

    auto unreported = [&] {
        size_t n = 0;
        for (const auto& entry : mapLastChange)
            n += handler.ReportedSince(entry.first, entry.second) ? 0 : 1;
        return n;
    };
    // The goal is 60 s; a loaded machine is given more before the test fails.
    testutil::WaitFor([&] { return unreported() == 0; }, std::chrono::seconds(120), std::chrono::milliseconds(500));
    const double dCatchUp = std::chrono::duration<double>(Clock::now() - loadEnd).count();
    const size_t nUnreported = unreported();
    printf(
        "load: %d operations in %.1f s; %zu files present at the end, %zu not reported after their last change; "
        "caught up %.1f s after the load; %llu overflows, %llu rescans\n",
        nOps, dLoadSeconds, mapLastChange.size(), nUnreported, dCatchUp,
        static_cast<unsigned long long>(pEngine->GetInotifyOverflowCount()),
        static_cast<unsigned long long>(pEngine->GetOverflowRescanCount()));
    EXPECT_EQ(nUnreported, 0u);
    EXPECT_GE(pEngine->GetOverflowRescanCount() + (pEngine->IsOverflowRescanRunning() ? 1 : 0), 1u)
        << "the load no longer outruns the pass";
    EXPECT_GE(log.CountContaining("overflow rescan started"), 1u);

    watch.ClearFileWatch(&handler);
    watch.UnInit();
}

}  // namespace
