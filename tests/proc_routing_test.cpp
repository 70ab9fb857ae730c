// Routing of proc-file events to the agent's handlers by prefix, host events at once and
// container events through the queue. Registration needs the host fanotify driver, whose group
// needs CAP_SYS_ADMIN; no file or mount is marked here.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "filewatch/FileWatch.h"
#include "filewatch/FileWatchPrivate.h"
#include "tests/support/FakeContainer.h"
#include "tests/support/FakeHost.h"
#include "tests/support/KernelUtil.h"
#include "tests/support/RecordingHandler.h"

namespace {

using testutil::RecordingHandler;

// The engine is built without InitFanotifyWatcher, so both forms of AddProcFileWatch must return
// false and leave nothing behind that a later event could reach.
TEST(ProcRoutingSetUp, NothingRegistersBeforeTheHostDriverIsUp)
{
    // Declared before the engine, so it is destroyed after it and captures what the engine logs to
    // the end.
    fakehost::CapturingLog log;
    CFileWatchPrivate engine;
    RecordingHandler handler;
    EXPECT_FALSE(engine.AddProcFileWatch(&handler, 2u));
    EXPECT_FALSE(engine.AddProcFileWatch(&handler, "/srv", 2u));
    EXPECT_FALSE(engine.IsFanotifyLimit());
    engine.SetEnableMonitorAll(true);  // does nothing without the driver
    // Switching monitor-all on returns nothing to check, so its lack of effect is read from the
    // log.
    EXPECT_EQ(log.CountContaining("add path to monitor"), 0u);
    engine.ClearProcFileWatch(&handler);  // works at any time
    engine.OnFileEvent(1, 2, "/srv/a");
    EXPECT_TRUE(handler.Modified().empty());
}

// Gives each case a fresh engine with the host driver started. A skip or a failed assertion in
// SetUp keeps the case's body from running, so the bodies can take a working driver for granted.
class ProcRouting : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testutil::HasCapSysAdmin()) GTEST_SKIP() << "needs CAP_SYS_ADMIN (a fanotify group)";
        ASSERT_TRUE(engine.InitFanotifyWatcher());
    }

    // Members are destroyed in reverse order, so the clock and the log must stay above the engine
    // to outlive it.
    fakehost::FakeClock clock;
    fakehost::CapturingLog log;
    CFileWatchPrivate engine;
};

TEST_F(ProcRouting, NullHandlerIsRefusedAndIgnored)
{
    EXPECT_FALSE(engine.AddProcFileWatch(nullptr, 2u));
    EXPECT_FALSE(engine.AddProcFileWatch(nullptr, "/srv", 2u));
    engine.ClearProcFileWatch(nullptr);
    EXPECT_TRUE(engine.InitFanotifyWatcher());  // a second call keeps the driver
}

struct RouteCase {
    const char* pszPath;
    std::vector<std::string> vecReceivers;  // names of the handlers called, in map order
};

// Registers one handler without a prefix, one with two overlapping prefixes and one whose prefix
// ends in a slash, then sends each path and compares who was called. "/srv" is shorter than
// "/srv/" and so misses it, while "/data2" begins with "/data" and matches. The empty path reaches
// only the handler without a prefix.
TEST_F(ProcRouting, EachMatchingHandlerHearsOnceByPlainPrefix)
{
    // Handlers in map order (by address), each with its prefixes.
    RecordingHandler handlers[3];
    std::map<CFileWatchEventHandler*, std::string> mapName;
    const char* names[] = {"all", "data", "srv"};
    for (int i = 0; i < 3; ++i)
        mapName[&handlers[i]] = names[i];
    ASSERT_TRUE(engine.AddProcFileWatch(&handlers[0], 2u));
    ASSERT_TRUE(engine.AddProcFileWatch(&handlers[1], "/data", 2u));
    ASSERT_TRUE(engine.AddProcFileWatch(&handlers[1], "/data/app", 2u));
    ASSERT_TRUE(engine.AddProcFileWatch(&handlers[1], "/data", 1u));  // stored once
    ASSERT_TRUE(engine.AddProcFileWatch(&handlers[2], "/srv/", 2u));

    const std::vector<RouteCase> vecCases = {
        {"/data/app/x", {"all", "data"}},  // two prefixes match: one call
        {"/data2", {"all", "data"}},       // no directory boundary
        {"/data", {"all", "data"}},
        {"/srv/a.php", {"all", "srv"}},
        {"/srv", {"all"}},
        {"/etc/passwd", {"all"}},
        {"", {"all"}},
    };
    for (const RouteCase& c : vecCases) {
        // The handlers accumulate paths, so they are emptied before each case; otherwise the
        // one-element comparison below would fail from the second case on.
        for (RecordingHandler& h : handlers)
            h.Clear();
        engine.AddFileEvent(55u, 0UL, 2u, c.pszPath);  // a host event: delivered at once
        std::vector<std::string> vecGot;
        for (RecordingHandler& h : handlers) {
            std::vector<std::string> vecSeen = h.Modified();
            if (vecSeen.empty()) continue;
            // Comparing with a list of exactly one path also catches repeats: "/data/app/x"
            // matches both "/data" and "/data/app", and a call per prefix would give two entries.
            ASSERT_EQ(vecSeen, std::vector<std::string>{c.pszPath}) << mapName[&h];
            vecGot.push_back(mapName[&h]);
        }
        // Both sides are sorted by name, so the case checks who was called, not in which order.
        std::sort(vecGot.begin(), vecGot.end());
        std::vector<std::string> vecWant = c.vecReceivers;
        std::sort(vecWant.begin(), vecWant.end());
        EXPECT_EQ(vecGot, vecWant) << "path " << c.pszPath;
    }
}

// The first path narrows a handler that heard everything, and a later registration without a path
// succeeds but does not widen it again. The second "/anything" must therefore be absent from the
// result.
TEST_F(ProcRouting, AHandlerWithoutPathsHearsEverythingUntilItGetsOne)
{
    RecordingHandler handler;
    ASSERT_TRUE(engine.AddProcFileWatch(&handler, 2u));
    engine.OnFileEvent(1, 2, "/anything");
    ASSERT_TRUE(engine.AddProcFileWatch(&handler, "/var/www", 2u));
    ASSERT_TRUE(engine.AddProcFileWatch(&handler, 2u));  // leaves the paths alone
    engine.OnFileEvent(1, 2, "/anything");
    engine.OnFileEvent(1, 2, "/var/www/index.php");
    EXPECT_EQ(handler.Modified(), (std::vector<std::string>{"/anything", "/var/www/index.php"}));
}

// The event's path lies under the cleared handler's prefix, so its silence can only come from the
// clear. The handler without a prefix shows that delivery still works after both clears.
TEST_F(ProcRouting, ClearedHandlersHearNothingAndUnknownOnesChangeNothing)
{
    RecordingHandler kept, cleared, stranger;
    ASSERT_TRUE(engine.AddProcFileWatch(&kept, 2u));
    ASSERT_TRUE(engine.AddProcFileWatch(&cleared, "/srv", 2u));
    engine.ClearProcFileWatch(&stranger);
    engine.ClearProcFileWatch(&cleared);
    engine.OnFileEvent(1, 2, "/srv/x");
    EXPECT_EQ(kept.Modified(), std::vector<std::string>{"/srv/x"});
    EXPECT_TRUE(cleared.Modified().empty());
}

// Clears its own registration and a later handler's from inside the callback, and registers
// a new one.
class ClearingHandler : public RecordingHandler {
public:
    void OnFileModify(const std::string& path) override
    {
        // Recorded first, so the call is on record even though the registration is then removed.
        RecordingHandler::OnFileModify(path);
        m_pEngine->ClearProcFileWatch(this);
        m_pEngine->ClearProcFileWatch(m_pOther);
        // The prefix "/" matches every absolute path, so the new handler is due to hear the next
        // event.
        m_pEngine->AddProcFileWatch(&m_added, "/", 2u);
    }
    CFileWatchPrivate* m_pEngine = nullptr;
    CFileWatchEventHandler* m_pOther = nullptr;
    RecordingHandler m_added;
};

// Changes made during a delivery split in two: a cleared handler is skipped at once, even in the
// event under way, while an added one waits for the next event. The added handler is a member of
// the clearing one, so it sorts after it in map order, and a plain walk over the live map could
// reach it within the same event.
TEST_F(ProcRouting, AHandlerMayChangeRegistrationsFromInsideItsCallback)
{
    // Members lie at rising addresses, so this is also the handlers' map order.
    struct {
        RecordingHandler before;
        ClearingHandler clearing;
        RecordingHandler after;
    } handlers;
    handlers.clearing.m_pEngine = &engine;
    handlers.clearing.m_pOther = &handlers.after;
    ASSERT_TRUE(engine.AddProcFileWatch(&handlers.before, 2u));
    ASSERT_TRUE(engine.AddProcFileWatch(&handlers.clearing, 2u));
    ASSERT_TRUE(engine.AddProcFileWatch(&handlers.after, 2u));

    engine.OnFileEvent(1, 2, "/a");
    EXPECT_EQ(handlers.before.Modified(), std::vector<std::string>{"/a"});
    EXPECT_EQ(handlers.clearing.Modified(), std::vector<std::string>{"/a"});
    EXPECT_TRUE(handlers.after.Modified().empty()) << "called after it was cleared";
    EXPECT_TRUE(handlers.clearing.m_added.Modified().empty());

    engine.OnFileEvent(1, 2, "/b");
    EXPECT_EQ(handlers.before.Modified(), (std::vector<std::string>{"/a", "/b"}));
    EXPECT_EQ(handlers.clearing.Modified(), std::vector<std::string>{"/a"});
    EXPECT_EQ(handlers.clearing.m_added.Modified(), std::vector<std::string>{"/b"});
    // These two are still registered and are locals, which die before the fixture's engine, so
    // they are taken out here.
    engine.ClearProcFileWatch(&handlers.clearing.m_added);
    engine.ClearProcFileWatch(&handlers.before);
}

class ThrowingHandler : public CFileWatchEventHandler {
public:
    void OnFileModify(const std::string& /*path*/) override { throw std::runtime_error("handler broke"); }
};

// The throwing handler lies at the lower address and is called first, so the second one hears the
// event only if the loop goes on after the exception. The event is delivered on the calling
// thread, where an escaping exception would be seen.
TEST_F(ProcRouting, AThrowingHandlerNeitherEscapesNorSilencesTheOthers)
{
    struct {
        ThrowingHandler first;
        RecordingHandler second;
    } handlers;
    ASSERT_TRUE(engine.AddProcFileWatch(&handlers.first, 2u));
    ASSERT_TRUE(engine.AddProcFileWatch(&handlers.second, 2u));
    EXPECT_NO_THROW(engine.AddFileEvent(1u, 0UL, 2u, "/srv/a"));
    EXPECT_EQ(handlers.second.Modified(), std::vector<std::string>{"/srv/a"});
    EXPECT_EQ(log.Count("proc file handler failed:handler broke", zul::ZUL_LOG_ERROR), 1u);
    engine.ClearProcFileWatch(&handlers.first);
    engine.ClearProcFileWatch(&handlers.second);
}

// Prefixes are matched against the translated path. Pid 4300 belongs to container c1, whose init
// is 4242, so its "/etc/hosts" becomes "/proc/4242/root/etc/hosts", while "/var/log/x" lands under
// "/proc/4242/root/var" and is dropped.
TEST_F(ProcRouting, ContainerEventsArriveTranslatedAfterTheHold)
{
    fakehost::ScriptedDockerProcessor processor;
    fakehost::ScriptedProcMng procMng;
    processor.AddContainer(4242, "c1");
    procMng.AddProcess(4300, "c1");
    RecordingHandler handler;
    ASSERT_TRUE(engine.AddProcFileWatch(&handler, "/proc/4242/root/etc", 2u));

    engine.AddFileEvent(4242u, 0UL, 0x82u, "/etc/shadow");  // the init process itself
    engine.AddFileEvent(4300u, 0UL, 0x83u, "/etc/hosts");   // another process of the container
    engine.AddFileEvent(4242u, 0UL, 0x82u, "/var/log/x");   // outside the prefix
    engine.ProcessContainerFileEvent();
    EXPECT_TRUE(handler.Modified().empty()) << "delivered before 100 ms had passed";
    // The fake clock moves just past the 100 ms hold, so the case needs no real wait.
    clock.Advance(101);
    engine.ProcessContainerFileEvent();
    EXPECT_EQ(handler.Modified(),
              (std::vector<std::string>{"/proc/4242/root/etc/shadow", "/proc/4242/root/etc/hosts"}));
}

// The log has been capturing since before SetUp, so a count of one also means that starting the
// driver wrote neither line.
TEST_F(ProcRouting, MonitorAllOffWithoutOnStillRunsTheWholeSwitchOff)
{
    engine.SetEnableMonitorAll(false);
    EXPECT_EQ(log.Count("clear watch file path", zul::ZUL_LOG_INFO), 1u);       // the group reset
    EXPECT_EQ(log.Count("clear all watch file rules", zul::ZUL_LOG_INFO), 1u);  // the flush
    EXPECT_FALSE(engine.IsFanotifyLimit());
}

TEST_F(ProcRouting, TheFacadeForwardsRegistrationsToTheEngine)
{
    RecordingHandler handler;  // outlives the engine, which may call it until it stops
    CFileWatch watch;
    EXPECT_FALSE(watch.AddProcFileWatch(&handler, 1));  // no engine yet
    ASSERT_TRUE(watch.Init());
    ASSERT_TRUE(watch.GetPrivate()->InitFanotifyWatcher());
    EXPECT_TRUE(watch.AddProcFileWatch(&handler, "/srv", 1));
    // Sent straight to the engine, so the handler hears it only if the facade passed the
    // registration on.
    watch.GetPrivate()->OnFileEvent(1, 2, "/srv/x");
    EXPECT_EQ(handler.Modified(), std::vector<std::string>{"/srv/x"});
    watch.ClearProcFileWatch(&handler);
    watch.UnInit();
}

}  // namespace
