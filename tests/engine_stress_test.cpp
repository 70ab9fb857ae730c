// The engine under concurrent use: forced audits on one thread, inotify passes on another, the
// worker walking new directories, while a tree is created, replaced and deleted beneath them.
// Bounded in time; a watchdog ends the process instead of letting a deadlock hang the suite.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "filewatch/FileWatchPrivate.h"
#include "tests/support/FakeHost.h"
#include "tests/support/TestUtil.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

class Watchdog {
public:
    explicit Watchdog(seconds limit) : m_thread([this, limit] { Run(limit); }) {}
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bDone = true;
        }
        m_cond.notify_all();
        m_thread.join();
    }

private:
    void Run(seconds limit)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cond.wait_for(lock, limit, [this] { return m_bDone; })) {
            fprintf(stderr, "engine stress test did not finish within %lld s: deadlock?\n",
                    static_cast<long long>(limit.count()));
            std::_Exit(1);
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_bDone = false;
    std::thread m_thread;
};

class CountingHandler : public CFileWatchEventHandler {
public:
    bool OnDirAdd(const std::string&, bool) override
    {
        ++m_nDirAsks;
        return true;
    }
    void OnFileAdd(const std::string& path) override
    {
        ++m_nAdds;
        if (path == m_strMarker) m_bMarkerSeen = true;
    }
    void OnFileModify(const std::string& path) override
    {
        ++m_nModifies;
        if (path == m_strMarker) m_bMarkerSeen = true;
    }

    std::string m_strMarker;  // set before the handler is registered
    std::atomic<bool> m_bMarkerSeen{false};
    std::atomic<uint64_t> m_nDirAsks{0};
    std::atomic<uint64_t> m_nAdds{0};
    std::atomic<uint64_t> m_nModifies{0};
};

// Creates, replaces and deletes directories and files under top until told to stop.
void Churn(const testutil::TempDir& dir, const std::string& top, const std::atomic<bool>& bStop)
{
    for (int i = 0; !bStop; ++i) {
        const std::string sub = top + "/d" + std::to_string(i);
        if (mkdir(sub.c_str(), 0755) == 0) {
            mkdir((sub + "/e").c_str(), 0755);
            testutil::WriteFile(sub + "/f.php");
            testutil::WriteFile(sub + "/e/g.php");
        }
        if (i >= 3) testutil::RemoveTree(top + "/d" + std::to_string(i - 3));
        if (i % 25 == 24) {
            // Replace the registered directory itself: the audit must notice and walk it again.
            const std::string old = dir / ("old" + std::to_string(i));
            if (rename(top.c_str(), old.c_str()) == 0) {
                mkdir(top.c_str(), 0755);
                testutil::RemoveTree(old);
            }
        }
        std::this_thread::sleep_for(milliseconds(1));
    }
}

TEST(EngineStress, AuditPassesWalksAndChurnTogether)
{
    Watchdog watchdog(seconds(90));
    fakehost::CapturingLog log;
    // Every pause really sleeps a tenth of its length, so the threads take turns.
    fakehost::FakeSleep sleep(10);
    testutil::TempDir dir;
    const std::string top = dir / "www";
    testutil::MakeDir(top);
    const int nFdsBefore = testutil::CountOpenFds();
    {
        CFileWatchPrivate engine;
        CountingHandler handler;
        handler.m_strMarker = top + "/final.php";
        CountingHandler other;
        ASSERT_TRUE(engine.StartWatch());
        ASSERT_TRUE(engine.AddFileWatch(&handler, top));
        ASSERT_TRUE(testutil::WaitFor([&] { return engine.IsFileWatched(&handler, top); }));

        std::atomic<bool> bStop(false);
        std::atomic<uint64_t> nAudits(0);
        std::atomic<uint64_t> nPasses(0);
        std::thread auditor([&] {
            while (!bStop) {
                engine.CheckAllFileNotify(true);
                ++nAudits;
            }
        });
        std::thread parser([&] {
            while (!bStop) {
                engine.ParseFileEvent();
                ++nPasses;
            }
        });
        std::thread registrar([&] {
            while (!bStop) {
                engine.AddFileWatch(&other, top);
                engine.IsFileWatched(&other, top);
                engine.IsNotifyNodeLimit();
                engine.ClearFileWatch(&other);
                std::this_thread::sleep_for(milliseconds(2));
            }
        });
        std::thread churner([&] { Churn(dir, top, bStop); });

        std::this_thread::sleep_for(seconds(3));
        bStop = true;
        for (std::thread* t : {&auditor, &parser, &registrar, &churner})
            t->join();
        EXPECT_GT(nAudits.load(), 0u);
        EXPECT_GT(nPasses.load(), 0u);
        EXPECT_GT(handler.m_nDirAsks.load(), 10u) << "the worker and the audits walked new directories";

        // Still working: once the audit has put the last replacement of the directory under watch,
        // a file written there reaches the handler.
        EXPECT_TRUE(testutil::WaitFor(
            [&] {
                engine.CheckAllFileNotify(true);
                testutil::WriteFile(handler.m_strMarker);
                return handler.m_bMarkerSeen.load();
            },
            seconds(10), milliseconds(50)));
        EXPECT_TRUE(engine.IsFileWatched(&handler, top));
        EXPECT_LE(engine.GetInotify()->GetWatchCount(), 1000u);
        engine.ClearFileWatch(&handler);
        engine.StopWatch();
        EXPECT_EQ(engine.GetInotify(), nullptr);
    }
    EXPECT_EQ(testutil::CountOpenFds(), nFdsBefore) << "the engine closed what it opened";
}

}  // namespace
