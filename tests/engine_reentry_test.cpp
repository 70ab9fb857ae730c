// A handler that calls back into the engine from inside a callback while another thread runs the
// directory audit. The audit holds the node-cache and walk locks and waits for the file-watch lock
// to ask the handlers about a directory; the callback runs under the file-watch lock. A call from
// the callback that took the audit's or the walk's lock would leave both threads waiting for ever:
// such calls are held back until the callback's lock is released. Run in a child with a
// watchdog, as a deadlock cannot be undone in the test's own process.
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "filewatch/FileWatch.h"
#include "filewatch/FileWatchPrivate.h"
#include "tests/support/Child.h"
#include "tests/support/FakeHost.h"
#include "tests/support/RecordingHandler.h"
#include "tests/support/TestUtil.h"

namespace {

using testutil::RecordingHandler;

// Calls fnReenter from its first OnFileAdd, once the audit thread is inside its walk.
class ReenteringHandler : public RecordingHandler {
public:
    std::function<void()> fnReenter;
    std::atomic<bool> bAuditWalking{false};
    std::atomic<bool> bInCallback{false};
    std::atomic<bool> bReentered{false};

    void OnFileAdd(const std::string& path) override
    {
        RecordingHandler::OnFileAdd(path);
        if (bInCallback.exchange(true)) return;
        testutil::WaitFor([&] { return bAuditWalking.load(); }, std::chrono::seconds(10));
        fnReenter();
        bReentered = true;
    }
};

struct ReentryCase {
    const char* pszName;
    // What the handler calls from inside its callback.
    std::function<void(CFileWatchPrivate&, RecordingHandler&, const std::string& strBase)> fnCall;
};

std::string RunCase(const ReentryCase& c, const std::string& strBase)
{
    fakehost::FakeClock clock;
    fakehost::FakeSleep sleep;
    fakehost::CapturingLog log;
    CFileWatchPrivate engine;
    if (!engine.InitWatcher()) return "no inotify instance";
    ReenteringHandler handler;
    RecordingHandler other;
    const std::string strWww = strBase + "/www";
    const std::string strTrigger = strBase + "/trigger";
    if (!engine.AddFileWatch(&handler, strWww) || !engine.AddFileWatch(&handler, strTrigger)) return "not registered";
    engine.ParseFileEvent();

    // The audit will find www replaced and walk the new one, whose top holds 30 entries: the
    // walk pauses at the 25th, inside the locks, and waits there for the callback.
    if (rename(strWww.c_str(), (strBase + "/www.old").c_str()) != 0) return "rename failed";
    testutil::MakeDir(strWww);
    for (int i = 0; i < 30; ++i)
        testutil::MakeDir(strWww + "/d" + std::to_string(i));
    std::thread::id auditThread;
    std::atomic<bool> bAuditStarted{false};
    sleep.SetOnSleep([&](uint64_t nMs) {
        if (nMs != 100 || std::this_thread::get_id() != auditThread || handler.bAuditWalking) return;
        handler.bAuditWalking = true;
        testutil::WaitFor([&] { return handler.bInCallback.load(); }, std::chrono::seconds(10));
    });
    handler.fnReenter = [&] { c.fnCall(engine, other, strBase); };

    std::atomic<bool> bAuditDone{false};
    std::thread audit([&] {
        auditThread = std::this_thread::get_id();
        bAuditStarted = true;
        engine.CheckAllFileNotify(true);
        bAuditDone = true;
    });
    testutil::WaitFor([&] { return handler.bAuditWalking.load(); }, std::chrono::seconds(10));
    testutil::WriteFile(strTrigger + "/a.php");
    std::atomic<bool> bPassDone{false};
    std::thread pass([&] {
        engine.ParseFileEvent();
        bPassDone = true;
    });
    // The watchdog: a deadlock shows as threads that never end (the parent then kills the child).
    const bool bEnded = testutil::WaitFor([&] { return bAuditDone && bPassDone; }, std::chrono::seconds(20));
    if (!bEnded) {
        fprintf(stderr, "deadlock: audit %s, pass %s\n", bAuditDone ? "done" : "stuck", bPassDone ? "done" : "stuck");
        fflush(stderr);
        _exit(3);
    }
    audit.join();
    pass.join();
    sleep.SetOnSleep(nullptr);
    if (!handler.bReentered) return "the handler's call did not return";
    // The audit walked the new tree, and what the handler asked for was done after its callback.
    if (engine.GetInotify()->FindWatch(strWww + "/d29") == nullptr) return "the audit did not walk the new tree";
    return c.pszName == std::string("Parse") && engine.GetInotify()->FindWatch(strBase + "/late") == nullptr
               ? "the pass asked for from the callback did not run"
               : "";
}

void PrintTo(const ReentryCase& c, std::ostream* pOut)
{
    *pOut << c.pszName;
}

class EngineReentry : public ::testing::TestWithParam<ReentryCase> {};

TEST_P(EngineReentry, CallFromACallbackDuringAnAuditDoesNotDeadlock)
{
    testutil::TempDir dir;
    const std::string strBase = testutil::RealPath(dir.Path());
    testutil::MakeDir(strBase + "/www");
    testutil::MakeDir(strBase + "/trigger");
    testutil::MakeDir(strBase + "/late");
    EXPECT_EQ(testutil::RunInChild([&] { return RunCase(GetParam(), strBase); }, 40), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, EngineReentry,
    ::testing::Values(ReentryCase{"Audit", [](CFileWatchPrivate& e, RecordingHandler&,
                                              const std::string&) { e.CheckAllFileNotify(true); }},
                      // A pass finds a directory queued: it would walk it, and wait for the audit's walk lock.
                      ReentryCase{"Parse",
                                  [](CFileWatchPrivate& e, RecordingHandler& other, const std::string& strBase) {
                                      e.AddFileWatch(&other, strBase + "/late");
                                      e.ParseFileEvent();
                                  }},
                      ReentryCase{"ClearCache", [](CFileWatchPrivate& e, RecordingHandler&,
                                                   const std::string&) { e.ClearWatchNodeCache(); }}),
    [](const ::testing::TestParamInfo<ReentryCase>& info) { return std::string(info.param.pszName); });

// UnInit and then Init called by a handler from inside its callback, on the worker: UnInit would
// join the thread that runs the callback (which holds the registration lock the worker's next
// step waits for), or free the engine under it. Both are refused with a log line, and the engine
// goes on reporting.
class RestartingHandler : public RecordingHandler {
public:
    explicit RestartingHandler(CFileWatch& watch, bool bFromDirAdd) : m_watch(watch), m_bFromDirAdd(bFromDirAdd) {}
    std::atomic<bool> bReturned{false};
    std::atomic<bool> bInitAnswer{false};

    bool OnDirAdd(const std::string& path, bool bNewDir) override
    {
        if (m_bFromDirAdd && bNewDir) Restart();
        return RecordingHandler::OnDirAdd(path, bNewDir);
    }
    void OnFileAdd(const std::string& path) override
    {
        RecordingHandler::OnFileAdd(path);
        if (!m_bFromDirAdd) Restart();
    }

private:
    void Restart()
    {
        if (m_bTried.exchange(true)) return;
        m_watch.UnInit();
        bInitAnswer = m_watch.Init();
        bReturned = true;
    }
    CFileWatch& m_watch;
    const bool m_bFromDirAdd;
    std::atomic<bool> m_bTried{false};
};

std::string RunRestart(bool bFromDirAdd, const std::string& strBase)
{
    fakehost::CapturingLog log;
    CFileWatch watch;
    if (!watch.Init()) return "no inotify instance";
    RestartingHandler handler(watch, bFromDirAdd);
    const std::string strWww = strBase + "/www";
    if (!watch.AddFileWatch(&handler, strWww)) return "not registered";
    if (!testutil::WaitFor([&] { return watch.IsFileWatched(&handler, strWww); })) return "never watched";
    // A new directory for the walk's question, a file for the file callback.
    testutil::MakeDir(strWww + "/sub");
    testutil::WriteFile(strWww + "/a.php");
    if (!testutil::WaitFor([&] { return handler.bReturned.load(); }, std::chrono::seconds(10))) {
        return "the handler's UnInit never returned";  // the watchdog kills a deadlocked child
    }
    if (!handler.bInitAnswer) return "Init from the callback answered false";
    if (!log.Contains("UnInit refused: called from inside a handler callback (call it on an agent thread, outside "
                      "the callbacks)",
                      2)) {
        return "no log line for the refused UnInit";
    }
    if (!log.Contains("Init refused: called from inside a handler callback (call it on an agent thread, outside "
                      "the callbacks)",
                      2)) {
        return "no log line for the refused Init";
    }
    if (!watch.IsWorking()) return "the engine stopped";
    if (!testutil::WaitFor([&] { return watch.GetPrivate()->IsDirWatched(strWww + "/sub"); })) {
        return "the new directory was never watched";
    }
    testutil::WriteFile(strWww + "/sub/after.php");
    if (!testutil::WaitFor([&] { return handler.Saw(testutil::ADD, strWww + "/sub/after.php"); })) {
        return "the engine reports nothing after the refused calls";
    }
    watch.ClearFileWatch(&handler);
    watch.UnInit();  // from the agent's own thread: done
    return watch.IsWorking() ? "UnInit outside the callbacks did not stop it" : "";
}

class EngineRestartFromCallback : public ::testing::TestWithParam<bool> {};

TEST_P(EngineRestartFromCallback, IsRefusedWithALogLineAndTheEngineGoesOn)
{
    testutil::TempDir dir;
    const std::string strBase = testutil::RealPath(dir.Path());
    testutil::MakeDir(strBase + "/www");
    EXPECT_EQ(testutil::RunInChild([&] { return RunRestart(GetParam(), strBase); }, 30), "");
}

INSTANTIATE_TEST_SUITE_P(Callbacks, EngineRestartFromCallback, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "OnDirAdd" : "OnFileAdd");
                         });

}  // namespace
