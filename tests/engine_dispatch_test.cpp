// The inotify pass: which kernel events reach which handlers as which callbacks, new
// subdirectories, watches the kernel ends, the switch, and the pauses of a batch.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "filewatch/InotifyOutcome.h"
#include "tests/support/EngineFixture.h"

namespace {

using enginetest::ADD;
using enginetest::Call;
using enginetest::DELETE;
using enginetest::EngineTest;
using enginetest::MODIFY;
using enginetest::MustRename;
using enginetest::MustSymlink;
using enginetest::Record;
using enginetest::RecordingHandler;

using EngineDispatch = EngineTest;

// A regular file written in one go produces IN_CREATE, IN_MODIFY and IN_CLOSE_WRITE, and the last
// two both map to the modify callback. The two MODIFY entries stay separate because they come from
// different kernel events, so a handler has to accept a second report for the same content.
TEST_F(EngineDispatch, WriteGivesAddThenModifyForTheWriteAndTheClose)
{
    RecordingHandler handler;
    Watch(handler, m_dir.Path());
    testutil::WriteFile(m_dir / "a.php", "<?php");
    Pass();
    const std::vector<Call> expected = {{ADD, m_dir / "a.php"}, {MODIFY, m_dir / "a.php"}, {MODIFY, m_dir / "a.php"}};
    EXPECT_EQ(handler.Calls(), expected);
}

// Covers the default setting, in which deletions are not reported. IN_MOVED_TO maps to modify, so
// a file that arrives complete by rename is not announced as an add, while IN_DELETE and
// IN_MOVED_FROM reach no callback at all.
TEST_F(EngineDispatch, MoveInGivesModifyAndDeleteOrMoveOutGivesNothing)
{
    testutil::TempDir outside;
    testutil::WriteFile(outside / "in.php");
    // These two files must exist before the watch does. Created later, they would add their own
    // create and write events to the list compared at the end.
    testutil::WriteFile(m_dir / "gone.php");
    testutil::WriteFile(m_dir / "out.php");
    RecordingHandler handler;
    Watch(handler, m_dir.Path());

    MustRename(outside / "in.php", m_dir / "in.php");
    ASSERT_EQ(unlink((m_dir / "gone.php").c_str()), 0);
    MustRename(m_dir / "out.php", outside / "out.php");
    Pass();
    const std::vector<Call> expected = {{MODIFY, m_dir / "in.php"}};
    EXPECT_EQ(handler.Calls(), expected);
}

// With the switch on, a rename inside the tree splits into a DELETE of the old name and a MODIFY
// of the new one. A moved directory gives one DELETE for itself and nothing for sub/inner.php, so
// a handler has to treat everything below that path as gone.
TEST_F(EngineDispatch, WithDeletesOnDeletionsAndMovesOutGiveDelete)
{
    testutil::TempDir outside;
    testutil::WriteFile(m_dir / "gone.php");
    testutil::WriteFile(m_dir / "out.php");
    testutil::WriteFile(m_dir / "old.php");
    testutil::MakeDir(m_dir / "sub");
    testutil::WriteFile(m_dir / "sub/inner.php");
    testutil::MakeDir(m_dir / "empty");
    RecordingHandler handler;
    RecordingHandler elsewhere;
    Watch(handler, m_dir.Path());
    // Registration only queues the directory; the walk that places its watch comes with the next
    // pass, after the renames below. The arrivals in outside therefore raise no event there, and
    // the paths that are reported all lie under m_dir, which this handler's directory does not
    // prefix.
    ASSERT_TRUE(Engine().AddFileWatch(&elsewhere, outside.Path()));
    Engine().SetReportDeletes(true);

    ASSERT_EQ(unlink((m_dir / "gone.php").c_str()), 0);
    MustRename(m_dir / "out.php", outside / "out.php");
    MustRename(m_dir / "old.php", m_dir / "new.php");
    MustRename(m_dir / "sub", outside / "sub");
    ASSERT_EQ(rmdir((m_dir / "empty").c_str()), 0);
    Pass();
    const std::vector<Call> expected = {{DELETE, m_dir / "gone.php"},
                                        {DELETE, m_dir / "out.php"},
                                        {DELETE, m_dir / "old.php"},
                                        {MODIFY, m_dir / "new.php"},
                                        {DELETE, m_dir / "sub"}};
    EXPECT_EQ(handler.Calls(), expected) << "a directory deleted was empty: its IN_IGNORED follows, no callback";
    EXPECT_TRUE(elsewhere.Calls().empty()) << "matched like every other event";
    EXPECT_FALSE(HasWatch(m_dir / "sub")) << "a directory moved out loses its watch as before";

    Engine().SetReportDeletes(false);
    // The file is created and its events delivered and cleared first, so the unlink is the only
    // event left for the last pass. An empty call list then speaks about the deletion alone.
    testutil::WriteFile(m_dir / "later.php");
    Pass();
    handler.Clear();
    ASSERT_EQ(unlink((m_dir / "later.php").c_str()), 0);
    Pass();
    EXPECT_TRUE(handler.Calls().empty()) << "switched off again";
}

// A new directory takes two passes: the first reads its event and queues the path, the second
// walks it, asks the handlers with the flag set to true and places the watches. Files can only be
// reported from inside it after that second pass.
TEST_F(EngineDispatch, NewSubdirectoryIsAskedWithNewDirTrueInTheNextPass)
{
    testutil::TempDir outside;
    testutil::MakeDir(outside / "moved");
    testutil::MakeDir(outside / "moved/deep");
    RecordingHandler first;
    RecordingHandler second;
    Watch(first, m_dir.Path());
    ASSERT_TRUE(Engine().AddFileWatch(&second, m_dir.Path()));
    // The second registration is still queued at this point. This pass settles it, and the clears
    // drop the asks it causes, so the ask lists below hold only the directories that appear later.
    Pass();
    first.Clear();
    second.Clear();

    testutil::MakeDir(m_dir / "new");
    MustRename(outside / "moved", m_dir / "moved");
    Pass();
    EXPECT_TRUE(first.Calls().empty()) << "a new directory gives no file callback";
    EXPECT_TRUE(first.DirAsks().empty()) << "it is walked in the next pass, not this one";

    // Made while "new" is queued but not yet watched, so the kernel sends no event for "inner".
    // Only the recursive walk can find it, just as it finds moved/deep, which arrived with its
    // parent and had no event of its own.
    testutil::MakeDir(m_dir / "new/inner");
    Pass();
    for (RecordingHandler* h : {&first, &second}) {
        std::vector<std::pair<std::string, bool>> asks = h->DirAsks();
        // Sorting makes the comparison independent of the order in which the walk lists directory
        // entries.
        std::sort(asks.begin(), asks.end());
        const std::vector<std::pair<std::string, bool>> expected = {
            {m_dir / "moved", true}, {m_dir / "moved/deep", true}, {m_dir / "new", true}, {m_dir / "new/inner", true}};
        EXPECT_EQ(asks, expected);
    }
    testutil::WriteFile(m_dir / "new/inner/a.php");
    testutil::WriteFile(m_dir / "moved/deep/b.php");
    first.Clear();
    Pass();
    const std::vector<Call> calls = first.Calls();
    // A search is used instead of a full comparison because writing a regular file also gives
    // modify calls, and the order between the two directories is not what is being checked.
    EXPECT_NE(std::find(calls.begin(), calls.end(), Call{ADD, m_dir / "new/inner/a.php"}), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), Call{ADD, m_dir / "moved/deep/b.php"}), calls.end());
}

// Matching compares the registered path with the start of the event path byte by byte, with no
// check for a separator. For www2/a.php this selects "www" as well as "www2"; for www/sub/b.php it
// selects "www" but not "www2". A handler with several matching registrations is still called once
// per event.
TEST_F(EngineDispatch, ByteprefixDecidesWhoIsCalledAndEachHandlerOnce)
{
    testutil::MakeDir(m_dir / "www");
    testutil::MakeDir(m_dir / "www/sub");
    testutil::MakeDir(m_dir / "www2");
    RecordingHandler www;
    RecordingHandler www2;
    RecordingHandler both;  // two registered directories that prefix the same path
    Watch(www, m_dir / "www");
    Watch(www2, m_dir / "www2");
    ASSERT_TRUE(Engine().AddFileWatch(&both, m_dir / "www"));
    ASSERT_TRUE(Engine().AddFileWatch(&both, m_dir / "www/sub"));
    Pass();

    // The link target does not have to exist. A symbolic link gives a single IN_CREATE with no
    // write or close, which keeps each expected list down to one ADD per path.
    MustSymlink("x", m_dir / "www2/a.php");
    MustSymlink("x", m_dir / "www/sub/b.php");
    Pass();
    EXPECT_EQ(www.Calls(), (std::vector<Call>{{ADD, m_dir / "www2/a.php"}, {ADD, m_dir / "www/sub/b.php"}}))
        << "/x/www is a byte prefix of /x/www2/a.php";
    EXPECT_EQ(www2.Calls(), (std::vector<Call>{{ADD, m_dir / "www2/a.php"}}));
    EXPECT_EQ(both.Calls(), (std::vector<Call>{{ADD, m_dir / "www2/a.php"}, {ADD, m_dir / "www/sub/b.php"}}));
}

// A directory is watched only if no handler refuses it in OnDirAdd. The refusal also stops the
// walk from going deeper, so cache/deep is never offered to anyone, including the handler that
// would have accepted it.
TEST_F(EngineDispatch, OneVetoKeepsADirectoryUnwatchedForEveryHandler)
{
    testutil::MakeDir(m_dir / "cache");
    testutil::MakeDir(m_dir / "cache/deep");
    testutil::MakeDir(m_dir / "ok");
    RecordingHandler refuser;
    RecordingHandler accepter;
    refuser.Veto(m_dir / "cache");
    ASSERT_TRUE(Engine().AddFileWatch(&refuser, m_dir.Path()));
    ASSERT_TRUE(Engine().AddFileWatch(&accepter, m_dir.Path()));
    Pass();
    EXPECT_FALSE(HasWatch(m_dir / "cache"));
    EXPECT_FALSE(HasWatch(m_dir / "cache/deep")) << "the subtree of a vetoed directory is not scanned";
    EXPECT_TRUE(HasWatch(m_dir / "ok"));
    // The check is for at least one ask, since both handlers registered the same directory and the
    // test does not fix how many times that makes the walk visit it.
    EXPECT_GE(accepter.AskCount(m_dir / "cache"), 1u) << "every handler is asked, even after a refusal";
    EXPECT_EQ(accepter.AskCount(m_dir / "cache/deep"), 0u);

    accepter.Clear();
    // An inotify watch covers the direct entries of one directory and not those of its
    // subdirectories. With no watch on cache, the watch on its parent says nothing about this
    // file.
    testutil::WriteFile(m_dir / "cache/a.php");
    Pass();
    EXPECT_TRUE(accepter.Calls().empty());
}

// Removing a watched directory produces events on two watches: IN_DELETE with IN_ISDIR on the
// parent, which is ignored here, and IN_IGNORED on the directory's own watch. Only the second is
// logged and releases the watch, hence exactly one line and a count that falls from 2 to 1.
TEST_F(EngineDispatch, DeletedSubdirectoryIsLoggedOnceAndGivesItsWatchBack)
{
    testutil::MakeDir(m_dir / "sub");
    RecordingHandler handler;
    Watch(handler, m_dir.Path());
    ASSERT_EQ(WatchCount(), 2u);
    m_log.Clear();
    ASSERT_EQ(rmdir((m_dir / "sub").c_str()), 0);
    Pass();
    EXPECT_EQ(m_log.Count("IN_IGNORED -->:" + (m_dir / "sub"), zul::ZUL_LOG_INFO), 1u);
    EXPECT_EQ(m_log.CountContaining("IN_IGNORED"), 1u);
    EXPECT_EQ(WatchCount(), 1u);
    EXPECT_FALSE(HasWatch(m_dir / "sub"));
    EXPECT_TRUE(handler.Calls().empty()) << "the deletion itself gives no callback";

    // The same name can be watched again as a new directory.
    testutil::MakeDir(m_dir / "sub");
    // The first pass reads the creation and queues the path, and the second walks it and places
    // the watch. A leftover entry for the earlier directory of this name would get in the way of
    // the new watch.
    Pass();
    Pass();
    EXPECT_TRUE(HasWatch(m_dir / "sub"));
}

// The switch suspends the whole pass, including the walk of queued directories, the reading of
// events and the pauses. Nothing is discarded meanwhile: the queued directory is walked and the
// unread events are delivered by the first pass after the switch is turned on again.
TEST_F(EngineDispatch, DisabledPassDoesNothingAndEnablingDeliversWhatWaited)
{
    testutil::MakeDir(m_dir / "sub");
    RecordingHandler handler;
    ASSERT_TRUE(Engine().AddFileWatch(&handler, m_dir.Path()));
    Engine().SetEnable(false);
    Pass();
    EXPECT_TRUE(handler.DirAsks().empty()) << "not even the walk of queued directories";
    EXPECT_EQ(WatchCount(), 0u);
    EXPECT_TRUE(m_sleep.Calls().empty());

    Engine().SetEnable(true);
    Pass();
    ASSERT_TRUE(HasWatch(m_dir / "sub"));

    Engine().SetEnable(false);
    testutil::WriteFile(m_dir / "a.php");
    m_sleep.Clear();
    Pass();
    EXPECT_TRUE(handler.Calls().empty());
    EXPECT_TRUE(m_sleep.Calls().empty());
    Engine().SetEnable(true);
    Pass();
    // The three calls are the create, the write and the close of a.php, all made while passes were
    // disabled.
    EXPECT_EQ(handler.CallCount(), 3u) << "the events waited in the kernel";
}

// An inotify watch belongs to the directory itself and not to its name, so after a rename the old
// watches would go on delivering events under the old path. The engine drops the whole subtree on
// IN_MOVED_FROM and queues the new name on IN_MOVED_TO, so the path has to be walked again before
// it is watched.
TEST_F(EngineDispatch, SubdirectoryMovedWithinTheTreeIsReportedUnderItsNewName)
{
    testutil::MakeDir(m_dir / "a");
    testutil::MakeDir(m_dir / "a/inner");
    RecordingHandler handler;
    Watch(handler, m_dir.Path());
    ASSERT_EQ(WatchCount(), 3u);
    handler.Clear();

    MustRename(m_dir / "a", m_dir / "b");
    Pass();  // the old names go, the new name is queued
    EXPECT_FALSE(HasWatch(m_dir / "a"));
    EXPECT_FALSE(HasWatch(m_dir / "a/inner"));
    Pass();  // and walked as a directory that appeared
    EXPECT_EQ(handler.DirAsks(),
              (std::vector<std::pair<std::string, bool>>{{m_dir / "b", true}, {m_dir / "b/inner", true}}));
    // Root, b and b/inner: the same three as before the move, which shows that the watches for the
    // old names were replaced and not added to.
    EXPECT_EQ(WatchCount(), 3u);

    MustSymlink("x", m_dir / "b/inner/c.php");
    Pass();
    EXPECT_EQ(handler.Calls(), (std::vector<Call>{{ADD, m_dir / "b/inner/c.php"}}));
}

// The kernel keeps reporting on a directory moved out of the tree until its watches are removed,
// so the engine has to remove them for the directory and everything below it. The match must end
// at a path separator: of the four watches, a and a/inner go, while the root and a2 stay.
TEST_F(EngineDispatch, SubdirectoryMovedOutGivesItsWatchesBackAndIsNoLongerReported)
{
    testutil::TempDir outside;
    testutil::MakeDir(m_dir / "a");
    testutil::MakeDir(m_dir / "a/inner");
    testutil::MakeDir(m_dir / "a2");  // a sibling whose name begins with the moved one's
    RecordingHandler handler;
    Watch(handler, m_dir.Path());
    ASSERT_EQ(WatchCount(), 4u);

    MustRename(m_dir / "a", outside / "a");
    Pass();
    EXPECT_EQ(WatchCount(), 2u);
    EXPECT_TRUE(HasWatch(m_dir / "a2"));
    // This link is made inside the directory that was moved away. If a watch on a/inner had been
    // left behind, it would show up as an ADD under the old path.
    MustSymlink("x", outside / "a/inner/c.php");
    MustSymlink("x", m_dir / "a2/d.php");
    Pass();
    EXPECT_EQ(handler.Calls(), (std::vector<Call>{{ADD, m_dir / "a2/d.php"}}));
    // Removing a watch makes the kernel send IN_IGNORED for it. Those records refer to watches the
    // engine has already given up and must not be logged as if a directory had been deleted.
    EXPECT_EQ(m_log.CountContaining("IN_IGNORED"), 0u) << "the removed watches' ends are not dropped directories";
}

// A handler that clears a registration (its own or another's) from inside its callbacks. The
// engine's lock is recursive, so the clear happens in the middle of the engine's loop.
class ClearingHandler : public RecordingHandler {
public:
    // The flag chooses the callback that does the clearing, so one class can change the
    // registrations either during the walk (OnDirAdd) or during event dispatch (OnFileAdd), which
    // are separate loops.
    ClearingHandler(CFileWatchPrivate& engine, bool bInDirAdd) : m_engine(engine), m_bInDirAdd(bInDirAdd) {}
    // By default a handler clears itself. The tests point it at another handler, or at null when
    // this one should leave the registrations alone.
    CFileWatchEventHandler* m_pVictim = this;

    // The call is recorded before the registration is cleared, so it is counted even though the
    // handler is no longer registered when it returns.
    bool OnDirAdd(const std::string& path, bool bNewDir) override
    {
        bool bResult = RecordingHandler::OnDirAdd(path, bNewDir);
        if (m_bInDirAdd) m_engine.ClearFileWatch(m_pVictim);
        return bResult;
    }
    void OnFileAdd(const std::string& path) override
    {
        RecordingHandler::OnFileAdd(path);
        if (!m_bInDirAdd) m_engine.ClearFileWatch(m_pVictim);
    }

private:
    CFileWatchPrivate& m_engine;
    bool m_bInDirAdd;
};

// Each of the four handlers removes its own registration while the engine is going through them.
// The loop must not skip the next handler, call one twice or use an entry that has gone, so
// exactly one recorded call each is expected, in the walk and in the dispatch alike.
TEST_F(EngineDispatch, HandlersClearingThemselvesInsideACallbackAreEachCalledOnce)
{
    for (bool bInDirAdd : {false, true}) {
        SCOPED_TRACE(bInDirAdd ? "in OnDirAdd" : "in OnFileAdd");
        testutil::TempDir dir;
        std::vector<std::unique_ptr<ClearingHandler>> vecHandlers;
        for (int i = 0; i < 4; ++i) {
            vecHandlers.emplace_back(new ClearingHandler(Engine(), bInDirAdd));
            ASSERT_TRUE(Engine().AddFileWatch(vecHandlers.back().get(), dir.Path()));
        }
        Pass();
        // In the OnDirAdd variant every handler has already cleared itself during the walk, so
        // there is nobody left to receive a file event. Only the other variant needs one.
        if (!bInDirAdd) {
            MustSymlink("x", dir / "a.php");
            Pass();
        }
        for (auto& h : vecHandlers) {
            EXPECT_EQ(bInDirAdd ? h->DirAsks().size() : h->Calls().size(), 1u);
            EXPECT_FALSE(Engine().IsFileWatched(h.get(), dir.Path()));
        }
    }
}

// The set of handlers for an event must be checked again as it is worked through: one that loses
// its registration during an earlier callback of the same event must not be called, as its owner
// may have destroyed it by then.
TEST_F(EngineDispatch, HandlerClearedByAnotherInsideACallbackIsNotCalled)
{
    ClearingHandler first(Engine(), false);
    ClearingHandler second(Engine(), false);
    // The test relies on the engine calling handlers in ascending address order. Where the two
    // objects land on the stack is not fixed, so the roles are assigned by address and not by
    // declaration.
    ClearingHandler* pLow = &first < &second ? &first : &second;
    ClearingHandler* pHigh = pLow == &first ? &second : &first;
    pLow->m_pVictim = pHigh;  // called first, it clears the one after it
    pHigh->m_pVictim = nullptr;
    Watch(*pLow, m_dir.Path());
    ASSERT_TRUE(Engine().AddFileWatch(pHigh, m_dir.Path()));
    MustSymlink("x", m_dir / "a.php");
    Pass();
    EXPECT_EQ(pLow->Calls().size(), 1u);
    EXPECT_TRUE(pHigh->Calls().empty());
}

// Throws an int, which a catch clause for std::exception does not match; only a catch-all does.
// The call is recorded first, and paths without "throw" in them go through normally.
class ThrowingHandler : public RecordingHandler {
public:
    void OnFileAdd(const std::string& path) override
    {
        RecordingHandler::OnFileAdd(path);
        if (path.find("throw") != std::string::npos) throw 42;
    }
};

TEST(EngineWorker, HandlerThrowingAnythingDoesNotEndTheWorker)
{
    fakehost::CapturingLog log;
    fakehost::FakeSleep sleep(10);  // pauses a tenth as long, so the worker really runs
    testutil::TempDir dir;
    CFileWatchPrivate engine;
    ThrowingHandler handler;
    ASSERT_TRUE(engine.StartWatch());
    ASSERT_TRUE(engine.AddFileWatch(&handler, dir.Path()));
    // The directory must be watched before the link is made. A link created earlier would raise no
    // event, and the handler would never get to throw.
    ASSERT_TRUE(testutil::WaitFor([&] { return engine.IsFileWatched(&handler, dir.Path()); }));
    MustSymlink("x", dir / "throw.php");
    ASSERT_TRUE(testutil::WaitFor([&] { return log.Contains("inotify pass failed: unknown exception"); }));
    for (const fakehost::LogRecord& record : log.Records()) {
        if (record.strText == "inotify pass failed: unknown exception") {
            EXPECT_EQ(record.strSource, "FileWatchPrivate_linux.cpp") << "the engine's one source name";
        }
    }
    // The second link can only be reported by a worker that has survived the exception and gone on
    // to another pass.
    MustSymlink("x", dir / "after.php");
    EXPECT_TRUE(testutil::WaitFor([&] {
        const std::vector<Call> calls = handler.Calls();
        return std::find(calls.begin(), calls.end(), Call{ADD, dir / "after.php"}) != calls.end();
    }));
    // The handler is declared after the engine and is therefore destroyed first. The worker has to
    // be stopped before that, or it could call a handler that no longer exists.
    engine.StopWatch();
}

// A stop waits for the worker's cycle; a walk or a batch in progress must not make it sit out
// every pause left in them. The pauses here last as long as they would for the agent.
long long StopMilliseconds(CFileWatchPrivate& engine)
{
    // The steady clock is not affected by changes to the system time, which could otherwise
    // distort the measured interval.
    const auto t0 = std::chrono::steady_clock::now();
    engine.StopWatch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// The stop is issued only once a 100 or 300 ms pause shows that the walk is under way. With about
// 13 s of pauses in it, a stop that waited for the walk to finish would far exceed the 2 s limit,
// while one noticed at the next step stays well below it.
TEST(EngineWorker, StopDuringAWalkEndsItAtItsNextStep)
{
    fakehost::CapturingLog log;
    fakehost::FakeSleep sleep(1);
    std::atomic<bool> bWalking(false);
    sleep.SetOnSleep([&](uint64_t nMs) {
        if (nMs == 100 || nMs == 300) bWalking = true;
    });
    testutil::TempDir dir;
    enginetest::MakeSubdirs(dir.Path(), 999);  // about 13 s of pauses in all
    CFileWatchPrivate engine;
    CFileWatchEventHandler handler;
    ASSERT_TRUE(engine.StartWatch());
    ASSERT_TRUE(engine.AddFileWatch(&handler, dir.Path()));
    ASSERT_TRUE(testutil::WaitFor([&] { return bWalking.load(); }, std::chrono::seconds(10)));
    EXPECT_LT(StopMilliseconds(engine), 2000);
    // The hook refers to bWalking, which is destroyed before the sleep object, so it is removed
    // while both still exist. The same holds for bBatching in the next test.
    sleep.SetOnSleep(nullptr);
}

// A pause before every 16th event makes 400 / 16 = 25 pauses of 200 ms, or 5 s, for the links
// below. Stopping during one of them must give up the undelivered events, which is why the handler
// ends with fewer than 400 calls.
TEST(EngineWorker, StopDuringABatchDropsTheRestOfIt)
{
    fakehost::CapturingLog log;
    fakehost::FakeSleep sleep(1);
    testutil::TempDir dir;
    CFileWatchPrivate engine;
    RecordingHandler handler;
    ASSERT_TRUE(engine.StartWatch());
    ASSERT_TRUE(engine.AddFileWatch(&handler, dir.Path()));
    ASSERT_TRUE(testutil::WaitFor([&] { return engine.IsFileWatched(&handler, dir.Path()); }));
    std::atomic<bool> bBatching(false);
    sleep.SetOnSleep([&](uint64_t nMs) {
        if (nMs == 200) bBatching = true;
    });
    for (int i = 0; i < 400; ++i)
        MustSymlink("x", dir / ("l" + std::to_string(i)));  // pauses of 5 s
    ASSERT_TRUE(testutil::WaitFor([&] { return bBatching.load(); }, std::chrono::seconds(10)));
    EXPECT_LT(StopMilliseconds(engine), 2000);
    EXPECT_LT(handler.CallCount(), 400u);
    sleep.SetOnSleep(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Pauses of a batch: 200 ms before every 16th event and after every non-empty batch.

struct PauseCase {
    int nEvents;
    // The size of the list is the number of pauses. For 17 events it is {15, 17}: the first pause
    // comes before the 16th event, when 15 callbacks are done, and the second after the batch.
    std::vector<size_t> vecCallsAtPause;  // callbacks made when each 200 ms pause began
};

void PrintTo(const PauseCase& c, std::ostream* pOut)
{
    *pOut << c.nEvents << " events";
}

class EnginePauses : public EngineTest, public ::testing::WithParamInterface<PauseCase> {};

TEST_P(EnginePauses, CountedWithTheFakeSleep)
{
    const PauseCase& c = GetParam();
    RecordingHandler handler;
    Watch(handler, m_dir.Path());
    // A symbolic link gives exactly one IN_CREATE, so one event is one callback.
    for (int i = 0; i < c.nEvents; ++i)
        MustSymlink("x", m_dir / ("l" + std::to_string(i)));
    std::vector<size_t> vecAtPause;
    // Setting up the watch may have paused as well. Clearing here lets the final size check cover
    // this one pass only.
    m_sleep.Clear();
    m_sleep.SetOnSleep([&](uint64_t nMs) {
        if (nMs == 200) vecAtPause.push_back(handler.CallCount());
    });
    Pass();
    m_sleep.SetOnSleep(nullptr);
    EXPECT_EQ(handler.CallCount(), static_cast<size_t>(c.nEvents));
    EXPECT_EQ(vecAtPause, c.vecCallsAtPause);
    EXPECT_EQ(m_sleep.Calls().size(), c.vecCallsAtPause.size()) << "no other pause";
}

// The counts sit around the multiples of 16. With 15 events only the closing pause occurs; 16 adds
// the one before the 16th event, giving {15, 16}; 32 adds another before the 32nd, giving {15, 31,
// 32}. An empty batch does not pause at all.
INSTANTIATE_TEST_SUITE_P(Table, EnginePauses,
                         ::testing::Values(PauseCase{0, {}}, PauseCase{1, {1}}, PauseCase{15, {15}},
                                           PauseCase{16, {15, 16}}, PauseCase{17, {15, 17}},
                                           PauseCase{32, {15, 31, 32}}),
                         [](const ::testing::TestParamInfo<PauseCase>& info) {
                             return std::to_string(info.param.nEvents) + "Events";
                         });

// ---------------------------------------------------------------------------------------------
// Each branch of the dispatch fed with synthetic kernel records, masks the kernel does and does
// not send alike: the order of the tests decides an event with several bits.

enum Outcome { NOTHING, FILE_ADD, FILE_MODIFY, NEW_DIR };

// The outcome is what can be observed from outside with deletion reports off. Deletions, moves out
// and unhandled masks therefore all count as NOTHING here, and the classification table further
// down tells them apart.
struct MaskCase {
    const char* pszLabel;
    uint32_t uMask;
    Outcome outcome;
};

void PrintTo(const MaskCase& c, std::ostream* pOut)
{
    *pOut << c.pszLabel;
}

class EngineSyntheticDispatch : public EngineTest, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(EngineSyntheticDispatch, Branch)
{
    const MaskCase& c = GetParam();
    // "entry" exists as an unwatched directory, so a branch that queues it shows in the next walk.
    testutil::MakeDir(m_dir / "entry");
    RecordingHandler handler;
    // The veto keeps the first walk from watching "entry". It is lifted right afterwards, so that
    // a later walk of the directory would be accepted and leave both an ask and a watch as
    // evidence.
    handler.Veto(m_dir / "entry");
    Watch(handler, m_dir.Path());
    ASSERT_FALSE(HasWatch(m_dir / "entry"));
    handler.ClearVeto();
    handler.Clear();
    m_log.Clear();

    const int32_t nWd = Engine().GetInotify()->FindWatch(m_dir.Path())->GetDescriptor();
    // The record carries the real descriptor of the watched directory, so the engine resolves it
    // to m_dir and reports the event as m_dir/entry, whatever the mask says.
    std::vector<unsigned char> vec = Record(nWd, c.uMask, "entry");
    Engine().GetInotify()->ParseEventBuffer(vec.data(), vec.size());
    Pass();
    Pass();  // walks whatever the first pass queued

    std::vector<Call> expectedCalls;
    if (c.outcome == FILE_ADD) expectedCalls.push_back({ADD, m_dir / "entry"});
    if (c.outcome == FILE_MODIFY) expectedCalls.push_back({MODIFY, m_dir / "entry"});
    EXPECT_EQ(handler.Calls(), expectedCalls);
    std::vector<std::pair<std::string, bool>> expectedAsks;
    if (c.outcome == NEW_DIR) expectedAsks.emplace_back(m_dir / "entry", true);
    EXPECT_EQ(handler.DirAsks(), expectedAsks);
    // The watch is checked in both directions: it must appear for the masks that queue a directory
    // and must be absent for all the others.
    EXPECT_EQ(HasWatch(m_dir / "entry"), c.outcome == NEW_DIR);
    EXPECT_EQ(m_log.CountContaining("IN_IGNORED"), 0u);
}

// Masks with two bits show which test comes first: create with delete gives nothing because the
// delete wins, and create with modify gives an add. IN_ISDIR turns a create or a move in into a
// new directory, but leaves a modify as it is.
INSTANTIATE_TEST_SUITE_P(
    Masks, EngineSyntheticDispatch,
    ::testing::Values(
        MaskCase{"Create", IN_CREATE, FILE_ADD}, MaskCase{"Modify", IN_MODIFY, FILE_MODIFY},
        MaskCase{"CloseWrite", IN_CLOSE_WRITE, FILE_MODIFY}, MaskCase{"MovedTo", IN_MOVED_TO, FILE_MODIFY},
        MaskCase{"CreateDir", IN_CREATE | IN_ISDIR, NEW_DIR}, MaskCase{"MovedToDir", IN_MOVED_TO | IN_ISDIR, NEW_DIR},
        MaskCase{"Delete", IN_DELETE, NOTHING}, MaskCase{"DeleteDir", IN_DELETE | IN_ISDIR, NOTHING},
        MaskCase{"MovedFrom", IN_MOVED_FROM, NOTHING}, MaskCase{"MovedFromDir", IN_MOVED_FROM | IN_ISDIR, NOTHING},
        MaskCase{"CreateAndDelete", IN_CREATE | IN_DELETE, NOTHING},
        MaskCase{"MovedToAndMovedFrom", IN_MOVED_TO | IN_MOVED_FROM, NOTHING},
        MaskCase{"CreateAndModify", IN_CREATE | IN_MODIFY, FILE_ADD},
        MaskCase{"ModifyDir", IN_MODIFY | IN_ISDIR, FILE_MODIFY}, MaskCase{"Attrib", IN_ATTRIB, NOTHING},
        MaskCase{"Open", IN_OPEN, NOTHING}, MaskCase{"CloseNoWrite", IN_CLOSE_NOWRITE, NOTHING},
        MaskCase{"IsDirAlone", IN_ISDIR, NOTHING}, MaskCase{"NoBits", 0, NOTHING}),
    [](const ::testing::TestParamInfo<MaskCase>& info) { return std::string(info.param.pszLabel); });

// The classification alone, on masks the engine test above cannot tell apart (an ended watch, a
// directory moved out) and on combinations where the order of the tests decides.
struct ClassifyCase {
    const char* pszLabel;
    uint32_t uMask;
    // Finer than the outcome of the engine table: a deletion, a removed tree and an ended watch
    // each have their own value here, though none of them makes a callback by default.
    InotifyOutcome outcome;
};

void PrintTo(const ClassifyCase& c, std::ostream* pOut)
{
    *pOut << c.pszLabel;
}

// The classification depends on the mask alone, so this suite needs no engine, directory or log.
class ClassifyInotifyMaskTable : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyInotifyMaskTable, Outcome)
{
    EXPECT_EQ(ClassifyInotifyMask(GetParam().uMask), GetParam().outcome);
}

// A failed comparison names the outcomes rather than printing their bytes.
TEST(InotifyOutcomePrint, NamesEachOutcome)
{
    // The last entry casts a number that matches no enumerator, to check that the printer falls
    // back to showing the value instead of a name.
    const std::vector<std::pair<InotifyOutcome, std::string>> vecCases = {
        {InotifyOutcome::kNothing, "kNothing"},       {InotifyOutcome::kDelete, "kDelete"},
        {InotifyOutcome::kRemoveTree, "kRemoveTree"}, {InotifyOutcome::kIgnored, "kIgnored"},
        {InotifyOutcome::kNewDir, "kNewDir"},         {InotifyOutcome::kAdd, "kAdd"},
        {InotifyOutcome::kModify, "kModify"},         {static_cast<InotifyOutcome>(42), "InotifyOutcome(42)"},
    };
    for (const auto& c : vecCases)
        EXPECT_EQ(::testing::PrintToString(c.first), c.second);
}

// The combined masks fix the precedence. A moved-out directory beats a delete and a move in; a
// file delete beats an ended watch and a create; an ended watch beats a new directory; a new
// directory beats a modify; and an add beats a modify or a move in. Reordering the tests inside
// the function would break one of these rows.
INSTANTIATE_TEST_SUITE_P(
    Masks, ClassifyInotifyMaskTable,
    ::testing::Values(
        ClassifyCase{"NoBits", 0, InotifyOutcome::kNothing},
        ClassifyCase{"Access", IN_ACCESS, InotifyOutcome::kNothing},
        ClassifyCase{"AttribDir", IN_ATTRIB | IN_ISDIR, InotifyOutcome::kNothing},
        ClassifyCase{"CloseNoWrite", IN_CLOSE_NOWRITE, InotifyOutcome::kNothing},
        ClassifyCase{"DeleteSelf", IN_DELETE_SELF, InotifyOutcome::kNothing},
        ClassifyCase{"MoveSelf", IN_MOVE_SELF, InotifyOutcome::kNothing},
        ClassifyCase{"Unmount", IN_UNMOUNT, InotifyOutcome::kNothing},
        ClassifyCase{"Delete", IN_DELETE, InotifyOutcome::kDelete},
        ClassifyCase{"DeleteDir", IN_DELETE | IN_ISDIR, InotifyOutcome::kNothing},
        ClassifyCase{"MovedFrom", IN_MOVED_FROM, InotifyOutcome::kDelete},
        ClassifyCase{"MovedFromDir", IN_MOVED_FROM | IN_ISDIR, InotifyOutcome::kRemoveTree},
        ClassifyCase{"DeleteAndMovedFromDir", IN_DELETE | IN_MOVED_FROM | IN_ISDIR, InotifyOutcome::kRemoveTree},
        ClassifyCase{"MovedFromAndMovedToDir", IN_MOVED_FROM | IN_MOVED_TO | IN_ISDIR, InotifyOutcome::kRemoveTree},
        ClassifyCase{"Ignored", IN_IGNORED, InotifyOutcome::kIgnored},
        ClassifyCase{"IgnoredAndDelete", IN_IGNORED | IN_DELETE, InotifyOutcome::kDelete},
        ClassifyCase{"IgnoredAndCreateDir", IN_IGNORED | IN_CREATE | IN_ISDIR, InotifyOutcome::kIgnored},
        ClassifyCase{"Create", IN_CREATE, InotifyOutcome::kAdd},
        ClassifyCase{"CreateAndModify", IN_CREATE | IN_MODIFY, InotifyOutcome::kAdd},
        ClassifyCase{"CreateAndMovedTo", IN_CREATE | IN_MOVED_TO, InotifyOutcome::kAdd},
        ClassifyCase{"CreateAndDelete", IN_CREATE | IN_DELETE, InotifyOutcome::kDelete},
        ClassifyCase{"CreateDir", IN_CREATE | IN_ISDIR, InotifyOutcome::kNewDir},
        ClassifyCase{"MovedToDir", IN_MOVED_TO | IN_ISDIR, InotifyOutcome::kNewDir},
        ClassifyCase{"CreateAndModifyDir", IN_CREATE | IN_MODIFY | IN_ISDIR, InotifyOutcome::kNewDir},
        ClassifyCase{"MovedTo", IN_MOVED_TO, InotifyOutcome::kModify},
        ClassifyCase{"Modify", IN_MODIFY, InotifyOutcome::kModify},
        ClassifyCase{"CloseWrite", IN_CLOSE_WRITE, InotifyOutcome::kModify},
        ClassifyCase{"ModifyAndAttrib", IN_MODIFY | IN_ATTRIB, InotifyOutcome::kModify},
        ClassifyCase{"ModifyDir", IN_MODIFY | IN_ISDIR, InotifyOutcome::kModify},
        ClassifyCase{"CloseWriteDir", IN_CLOSE_WRITE | IN_ISDIR, InotifyOutcome::kModify}),
    [](const ::testing::TestParamInfo<ClassifyCase>& info) { return std::string(info.param.pszLabel); });

TEST_F(EngineDispatch, SyntheticIgnoredRecordsTheDroppedDirectoryAndRemovesTheWatch)
{
    testutil::MakeDir(m_dir / "sub");
    RecordingHandler handler;
    Watch(handler, m_dir.Path());
    m_log.Clear();
    const int32_t nWd = Engine().GetInotify()->FindWatch(m_dir / "sub")->GetDescriptor();
    // IN_IGNORED concerns the watch itself and not an entry in it, so the record has no name and
    // the logged path is that of the watch.
    std::vector<unsigned char> vec = Record(nWd, IN_IGNORED, "");
    Engine().GetInotify()->ParseEventBuffer(vec.data(), vec.size());
    Pass();
    EXPECT_EQ(m_log.Count("IN_IGNORED -->:" + (m_dir / "sub"), zul::ZUL_LOG_INFO), 1u)
        << "the watch path and '/' in their absolute form";
    EXPECT_FALSE(HasWatch(m_dir / "sub"));
    EXPECT_TRUE(handler.Calls().empty());
}

// Both records are fed before the first pass, which adds them up into one warning with a total of
// 2. The second pass sees no new loss and must stay silent instead of repeating the running total.
TEST_F(EngineDispatch, OverflowIsWarnedOncePerPassThatSawIt)
{
    RecordingHandler handler;
    Watch(handler, m_dir.Path());
    m_log.Clear();
    // Inotify reports an overflow with descriptor -1, as it belongs to no watch. The engine has to
    // recognise it before looking up a watch.
    std::vector<unsigned char> vec = Record(-1, IN_Q_OVERFLOW, "");
    Engine().GetInotify()->ParseEventBuffer(vec.data(), vec.size());
    Engine().GetInotify()->ParseEventBuffer(vec.data(), vec.size());
    Pass();
    Pass();
    EXPECT_EQ(m_log.Count("inotify queue overflow, events lost, total 2", zul::ZUL_LOG_WARN), 1u);
    EXPECT_EQ(m_log.CountContaining("inotify queue overflow"), 1u);
    EXPECT_TRUE(m_sleep.Calls().empty()) << "the overflow record is not an event of the batch";
}

// After a loss the engine cannot know which directories appeared, so it looks for directories on
// disk that have no watch and queues them as new. The first pass after the overflow record does
// the queueing and the next one the walk.
TEST_F(EngineDispatch, OverflowQueuesTheNewDirectoriesWhoseEventsWereLost)
{
    testutil::MakeDir(m_dir / "a");
    testutil::MakeDir(m_dir / "vetoed");
    RecordingHandler handler;
    handler.Veto(m_dir / "vetoed");
    Watch(handler, m_dir.Path());
    // Directories appear, and the kernel loses their events: read here and thrown away.
    testutil::MakeDir(m_dir / "new");
    testutil::MakeDir(m_dir / "new/deep");
    testutil::MakeDir(m_dir / "a/new2");
    {
        Inotify* pInotify = Engine().GetInotify();
        // The lock is held across the read and the draining loop, and the enclosing block releases
        // it before the engine runs its own pass.
        zul::CMutexLockUtil lock(pInotify->GetMutex());
        pInotify->WaitForEvents(false);
        InotifyEvent evt;
        while (pInotify->GetEvent(&evt)) {
        }
    }
    Pass();
    EXPECT_FALSE(HasWatch(m_dir / "new")) << "without the overflow record nothing is known to be lost";

    std::vector<unsigned char> vec = Record(-1, IN_Q_OVERFLOW, "");
    Engine().GetInotify()->ParseEventBuffer(vec.data(), vec.size());
    handler.Clear();
    Pass();
    Pass();
    EXPECT_TRUE(HasWatch(m_dir / "new"));
    EXPECT_TRUE(HasWatch(m_dir / "new/deep"));
    EXPECT_TRUE(HasWatch(m_dir / "a/new2"));
    EXPECT_FALSE(HasWatch(m_dir / "vetoed"));
    std::vector<std::pair<std::string, bool>> asks = handler.DirAsks();
    std::sort(asks.begin(), asks.end());
    const std::vector<std::pair<std::string, bool>> expected = {
        {m_dir / "a/new2", true}, {m_dir / "new", true}, {m_dir / "new/deep", true}, {m_dir / "vetoed", true}};
    // The directory vetoed earlier is asked about again, since it has no watch and looks just like
    // a new one; its handler has to refuse it each time. Directory a is still watched and is not
    // asked about.
    EXPECT_EQ(asks, expected) << "each unwatched directory asked once, as one that appeared";
    // The root, a, new, new/deep and a/new2.
    EXPECT_EQ(WatchCount(), 5u);
}

TEST_F(EngineDispatch, EventsOfARemovedWatchStillCarryItsPath)
{
    // A record for the watch and its IN_IGNORED in one read: the watch is removed while the
    // earlier event is still to be dispatched, which must not reach the deleted watch.
    testutil::MakeDir(m_dir / "sub");
    RecordingHandler handler;
    Watch(handler, m_dir.Path());
    const int32_t nWd = Engine().GetInotify()->FindWatch(m_dir / "sub")->GetDescriptor();
    std::vector<unsigned char> vec = Record(nWd, IN_IGNORED, "");
    std::vector<unsigned char> before = Record(nWd, IN_CREATE, "a.php");
    // The create comes first and the end of the watch second, both in one buffer. Parsing the
    // second removes the watch while the first is still waiting, so an event has to keep the path
    // itself and not look it up through the watch on delivery.
    before.insert(before.end(), vec.begin(), vec.end());
    Engine().GetInotify()->ParseEventBuffer(before.data(), before.size());
    Pass();
    EXPECT_EQ(handler.Calls(), (std::vector<Call>{{ADD, m_dir / "sub/a.php"}}));
    EXPECT_FALSE(HasWatch(m_dir / "sub"));
}

// A handler that runs a pass of its own from inside its first callback, as an agent calling
// ParseEvent there would: the nested pass takes other events while the outer one is mid-batch.
class NestedPassHandler : public RecordingHandler {
public:
    std::function<void()> m_fnFirstCall;
    void OnFileAdd(const std::string& path) override
    {
        RecordingHandler::OnFileAdd(path);
        // The member is emptied before the stored function runs, so an OnFileAdd reached from
        // within it finds nothing to call and cannot start another round. The function itself
        // stays alive in the temporary until it returns.
        if (m_fnFirstCall) std::exchange(m_fnFirstCall, nullptr)();
    }
};

TEST_F(EngineDispatch, APassRunFromACallbackLeavesTheOuterBatchIntact)
{
    NestedPassHandler handler;
    Watch(handler, m_dir.Path());
    Inotify* pInotify = Engine().GetInotify();
    const int32_t nWd = pInotify->FindWatch(m_dir.Path())->GetDescriptor();
    // Puts all the names into one buffer, so they reach the engine as a single read and are taken
    // together as one batch.
    auto feed = [&](const std::vector<std::string>& vecNames) {
        std::vector<unsigned char> vec;
        for (const std::string& name : vecNames) {
            std::vector<unsigned char> record = Record(nWd, IN_CREATE, name);
            vec.insert(vec.end(), record.begin(), record.end());
        }
        pInotify->ParseEventBuffer(vec.data(), vec.size());
    };
    handler.m_fnFirstCall = [&] {
        feed({"inner-one.php", "inner-two.php"});
        Pass();
    };
    feed({"outer-one.php", "outer-two.php", "outer-three.php"});
    // This is the only pass the test body asks for directly. It delivers the first outer file,
    // whose callback feeds two more and asks for a pass; the two remaining outer files still come
    // next, and the inner ones follow before this call returns.
    Pass();
    // The pass asked for from the callback runs once the outer one has dispatched its batch.
    EXPECT_EQ(handler.Calls(), (std::vector<Call>{{ADD, m_dir / "outer-one.php"},
                                                  {ADD, m_dir / "outer-two.php"},
                                                  {ADD, m_dir / "outer-three.php"},
                                                  {ADD, m_dir / "inner-one.php"},
                                                  {ADD, m_dir / "inner-two.php"}}));
}

}  // namespace
