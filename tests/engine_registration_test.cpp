// Directory registration against the real kernel: what AddFileWatch queues, what the walk
// watches, how IsFileWatched keys its lookup, and the 1000-watch budget.
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/support/EngineFixture.h"

namespace {

using enginetest::EngineTest;
using enginetest::MakeSubdirs;
using enginetest::MustSymlink;
using enginetest::RecordingHandler;

using EngineRegistration = EngineTest;

// A registration needs both a handler and an engine that has its inotify instance. The query
// follows the same rule and answers false rather than failing.
TEST_F(EngineRegistration, RefusesNullHandlerAndEngineWithoutInstance)
{
    EXPECT_FALSE(Engine().AddFileWatch(nullptr, m_dir.Path()));
    RecordingHandler handler;
    // No InitWatcher call is made on this engine, so it has no instance to register with, and both
    // calls on it answer false.
    CFileWatchPrivate bare;
    EXPECT_FALSE(bare.AddFileWatch(&handler, m_dir.Path()));
    EXPECT_FALSE(bare.IsFileWatched(&handler, m_dir.Path()));
    EXPECT_FALSE(Engine().IsFileWatched(nullptr, m_dir.Path()));
}

TEST_F(EngineRegistration, WatchedOnlyAfterTheWalkAndOnlyUnderTheExactString)
{
    testutil::MakeDir(m_dir / "sub");
    RecordingHandler handler;
    RecordingHandler other;
    ASSERT_TRUE(Engine().AddFileWatch(&handler, m_dir.Path()));
    // AddFileWatch puts the directory in a queue; the kernel watches are made by the walk inside
    // the pass. A caller that needs to know when events start must ask IsFileWatched, not rely on
    // the true from AddFileWatch.
    EXPECT_FALSE(Engine().IsFileWatched(&handler, m_dir.Path())) << "nothing is watched before the pass";
    EXPECT_EQ(WatchCount(), 0u);

    Pass();
    EXPECT_TRUE(Engine().IsFileWatched(&handler, m_dir.Path()));
    EXPECT_TRUE(HasWatch(m_dir / "sub"));
    // One watch for the top directory and one for sub: a watch covers a single directory, so each
    // level needs its own.
    EXPECT_EQ(WatchCount(), 2u);
    EXPECT_FALSE(Engine().IsFileWatched(&handler, m_dir.Path() + "/")) << "the registered string must match";
    EXPECT_FALSE(Engine().IsFileWatched(&other, m_dir.Path())) << "never registered";

    Engine().ClearFileWatch(&handler);
    EXPECT_FALSE(Engine().IsFileWatched(&handler, m_dir.Path()));
    EXPECT_EQ(WatchCount(), 2u) << "clearing a registration keeps its watches";
}

TEST_F(EngineRegistration, SecondRegistrationOfTheSameDirectoryWalksAgainAndAddsNothing)
{
    testutil::MakeDir(m_dir / "sub");
    RecordingHandler handler;
    ASSERT_TRUE(Engine().AddFileWatch(&handler, m_dir.Path()));
    ASSERT_TRUE(Engine().AddFileWatch(&handler, m_dir.Path()));
    Pass();
    EXPECT_EQ(WatchCount(), 2u);
    // Each queued entry starts its own walk, and each walk asks the handler about the top. The
    // second walk finds the top already watched and stops there, which is why sub is asked about
    // once.
    EXPECT_EQ(handler.AskCount(m_dir.Path()), 2u) << "the directory was queued twice";
    EXPECT_EQ(handler.AskCount(m_dir / "sub"), 1u) << "an already watched top directory is not descended into";

    // One list entry: one event gives one call.
    testutil::WriteFile(m_dir / "a.php");
    // The write above is still waiting in the kernel queue, since events are read during a pass.
    // Clearing here therefore drops the calls of the registration walks and loses nothing of
    // a.php.
    handler.Clear();
    Pass();
    ASSERT_FALSE(handler.Calls().empty());
    EXPECT_EQ(handler.Calls().front(), (enginetest::Call{enginetest::ADD, m_dir / "a.php"}));
    // Had the second registration made a second list entry, the same three events would have given
    // six calls.
    EXPECT_EQ(handler.Calls().size(), 3u);  // add, modify, modify (close after write)
}

// Two registrations reach the same directory by different names. The watches are kept under the
// resolved path, so both handlers share them, and each event is turned back into the name its
// handler registered.
TEST_F(EngineRegistration, LinkedDirectoryIsWatchedUnderItsTargetAndReportedUnderTheLink)
{
    testutil::MakeDir(m_dir / "real");
    testutil::MakeDir(m_dir / "real/sub");
    const std::string strLink = m_dir / "link";
    MustSymlink("real", strLink);  // relative, as release tools make them
    RecordingHandler viaLink;
    RecordingHandler viaTarget;
    ASSERT_TRUE(Engine().AddFileWatch(&viaLink, strLink));
    ASSERT_TRUE(Engine().AddFileWatch(&viaTarget, m_dir / "real"));
    Pass();
    EXPECT_TRUE(HasWatch(m_dir / "real"));
    EXPECT_FALSE(HasWatch(strLink));
    EXPECT_TRUE(Engine().IsFileWatched(&viaLink, strLink)) << "looked up under the link's target";

    testutil::WriteFile(m_dir / "real/a.php");
    testutil::WriteFile(m_dir / "real/sub/b.php");
    Pass();
    // The link's prefix replaces the target's at every depth: the event in real/sub comes out as
    // link/sub/b.php for this handler and as real/sub/b.php for the other.
    EXPECT_EQ(viaLink.Added(), (std::vector<std::string>{strLink + "/a.php", strLink + "/sub/b.php"}));
    EXPECT_EQ(viaTarget.Added(), (std::vector<std::string>{m_dir / "real/a.php", m_dir / "real/sub/b.php"}));
}

TEST_F(EngineRegistration, RelativeDirectoryIsMadeAbsoluteAtRegistration)
{
    testutil::MakeDir(m_dir / "rel");
    char szCwd[4096];
    ASSERT_NE(getcwd(szCwd, sizeof(szCwd)), nullptr);
    ASSERT_EQ(chdir(m_dir.Path().c_str()), 0);
    RecordingHandler relative;
    // The result is kept and asserted after the chdir back. An ASSERT that fails here would leave
    // the test at once, with the whole process still in the temporary directory.
    const bool bAdded = Engine().AddFileWatch(&relative, "rel");
    // The working directory of the walk and of later queries no longer matters.
    ASSERT_EQ(chdir(szCwd), 0);
    ASSERT_TRUE(bAdded);
    Pass();
    EXPECT_TRUE(Engine().IsFileWatched(&relative, m_dir / "rel"));
    testutil::WriteFile(m_dir / "rel/a.php");
    Pass();
    ASSERT_FALSE(relative.Calls().empty());
    EXPECT_EQ(relative.Calls().front().strPath, m_dir / "rel/a.php");
}

// Registration does not require the directory to exist. The walk is where its absence shows: no
// watch is made and the handler is not asked about it.
TEST_F(EngineRegistration, MissingDirectoryIsAcceptedAndWatchesNothing)
{
    RecordingHandler handler;
    ASSERT_TRUE(Engine().AddFileWatch(&handler, m_dir / "missing"));
    Pass();
    EXPECT_EQ(WatchCount(), 0u);
    EXPECT_FALSE(Engine().IsFileWatched(&handler, m_dir / "missing"));
    EXPECT_TRUE(handler.DirAsks().empty());
}

// ---------------------------------------------------------------------------------------------
// The budget of 1000 watches

struct BudgetCase {
    int nRemaining;  // watches left before the computation
    // Zero or a negative number asks for all that is left, so -1 and 0 both give 100 when 100
    // remain.
    int nWant;
    // The answer is not simply the smaller of the two numbers: with 100 left, 30 wanted gives 30
    // and 60 wanted gives 40, while 100 wanted gives 100.
    int nExpected;
};

// GoogleTest finds this overload by the argument's type and uses it to name the case in a failure
// message; otherwise it would print the struct's raw bytes.
void PrintTo(const BudgetCase& c, std::ostream* pOut)
{
    *pOut << c.nRemaining << " left, " << c.nWant << " wanted";
}

// EngineTest already is a GoogleTest fixture, so the parameter comes from WithParamInterface.
// TestWithParam would bring in the Test base class a second time.
class EngineBudget : public EngineTest, public ::testing::WithParamInterface<BudgetCase> {};

TEST_P(EngineBudget, GetMaxWatchDirs)
{
    const BudgetCase& c = GetParam();
    const int nUsed = 1000 - c.nRemaining;
    RecordingHandler handler;
    // The top directory costs a watch too, hence one subdirectory fewer: 100 left means 900 used,
    // made of the top and 899 below it. With 1000 left nothing may be registered, as even an empty
    // top would use one.
    if (nUsed > 0) {
        MakeSubdirs(m_dir.Path(), nUsed - 1);
        Watch(handler, m_dir.Path());
    }
    ASSERT_EQ(static_cast<int>(WatchCount()), nUsed);
    EXPECT_EQ(Engine().GetMaxWatchDirs(c.nWant), c.nExpected);
    // Read after GetMaxWatchDirs on purpose, since computing the budget also brings this flag up
    // to date.
    EXPECT_EQ(Engine().IsNotifyNodeLimit(), c.nRemaining == 0);
}

INSTANTIATE_TEST_SUITE_P(Table, EngineBudget,
                         ::testing::Values(BudgetCase{100, 60, 40}, BudgetCase{100, 30, 30}, BudgetCase{100, 50, 50},
                                           BudgetCase{100, 100, 100}, BudgetCase{100, -1, 100}, BudgetCase{100, 0, 100},
                                           BudgetCase{1, 1, 1}, BudgetCase{1000, -1, 1000}, BudgetCase{0, -1, 0},
                                           BudgetCase{0, 1, 0}),
                         [](const ::testing::TestParamInfo<BudgetCase>& info) {
                             const BudgetCase& c = info.param;
                             // Test names may hold letters and digits but no minus sign, so -1
                             // becomes "All". Zero keeps its digit, which keeps the names of the
                             // two 100-left cases apart.
                             return "Left" + std::to_string(c.nRemaining) + "Want" +
                                    (c.nWant < 0 ? "All" : std::to_string(c.nWant));
                         });

TEST_F(EngineRegistration, BudgetStopsTheWalkAtOneThousandWatches)
{
    MakeSubdirs(m_dir.Path(), 1005);
    RecordingHandler handler;
    Watch(handler, m_dir.Path());
    EXPECT_EQ(WatchCount(), 1000u);
    EXPECT_EQ(Remaining(), 0);
    EXPECT_TRUE(Engine().IsNotifyNodeLimit());
}

TEST_F(EngineRegistration, SpentBudgetRefusesRegistrationUntilAWatchGoes)
{
    testutil::MakeDir(m_dir / "tree");
    // The top and 999 subdirectories come to exactly 1000, so the tree is fully watched and
    // nothing is left over.
    MakeSubdirs(m_dir / "tree", 999);
    testutil::MakeDir(m_dir / "other");
    RecordingHandler handler;
    Watch(handler, m_dir / "tree");
    ASSERT_EQ(WatchCount(), 1000u);

    EXPECT_FALSE(Engine().AddFileWatch(&handler, m_dir / "other"));
    EXPECT_TRUE(Engine().IsNotifyNodeLimit());
    EXPECT_FALSE(Engine().IsFileWatched(&handler, m_dir / "other")) << "a refused registration records nothing";

    // A new subdirectory finds no budget: no watch, no log line.
    testutil::MakeDir(m_dir / "tree/late");
    m_log.Clear();
    Pass();
    Pass();
    EXPECT_FALSE(HasWatch(m_dir / "tree/late"));
    // The handler is not even asked: the budget is checked before the question, so a handler does
    // not accept a directory that cannot be watched.
    EXPECT_EQ(handler.AskCount(m_dir / "tree/late"), 0u);
    EXPECT_TRUE(m_log.Records().empty());

    // A deleted subdirectory gives its watch back.
    ASSERT_EQ(rmdir((m_dir / "tree/d0").c_str()), 0);
    Pass();
    // The freed watch is not handed out again within this pass. The count of 999 is what lets the
    // registration below succeed.
    EXPECT_EQ(WatchCount(), 999u);
    EXPECT_TRUE(Engine().AddFileWatch(&handler, m_dir / "other"));
    EXPECT_FALSE(Engine().IsNotifyNodeLimit());
    Pass();
    EXPECT_TRUE(Engine().IsFileWatched(&handler, m_dir / "other"));
}

TEST_F(EngineRegistration, QueuedDirectoryWhoseTurnFindsNoBudgetWaitsForIt)
{
    testutil::MakeDir(m_dir / "tree");
    MakeSubdirs(m_dir / "tree", 999);
    testutil::MakeDir(m_dir / "other");
    RecordingHandler handler;
    // Both accepted while the budget is whole; the first walk spends it all.
    ASSERT_TRUE(Engine().AddFileWatch(&handler, m_dir / "tree"));
    // Registration looks at the budget of the moment and reserves nothing for directories already
    // in the queue, so this one is accepted although the first will use up all 1000.
    ASSERT_TRUE(Engine().AddFileWatch(&handler, m_dir / "other"));
    Pass();
    EXPECT_EQ(WatchCount(), 1000u);
    EXPECT_FALSE(HasWatch(m_dir / "other"));
    EXPECT_TRUE(Engine().IsNotifyNodeLimit());
    EXPECT_EQ(Engine().GetBudgetWaitingCount(), 1u);

    // Once a watch comes free, the pass after it walks the directory that waited.
    ASSERT_EQ(rmdir((m_dir / "tree/d0").c_str()), 0);
    // Two passes are needed: the first reads the removal of d0 and frees its watch, the second
    // finds the room and walks the waiting directory.
    Pass();
    Pass();
    EXPECT_TRUE(HasWatch(m_dir / "other"));
    EXPECT_EQ(Engine().GetBudgetWaitingCount(), 0u);
}

// filewatch www www2, a storm of mkdir in www that spends the budget, a directory made in www2
// meanwhile, then the storm removed: the directory of www2 used to stay unwatched for good.
// Everything the budget refused waits, is counted, and is walked oldest first once watches free.
TEST_F(EngineRegistration, DirectoriesRefusedDuringAStormAreWatchedOnceItIsRemoved)
{
    const std::string strWww = m_dir / "www";
    const std::string strWww2 = m_dir / "www2";
    testutil::MakeDir(strWww);
    testutil::MakeDir(strWww2);
    RecordingHandler handler;
    ASSERT_TRUE(Engine().AddFileWatch(&handler, strWww));
    ASSERT_TRUE(Engine().AddFileWatch(&handler, strWww2));
    Pass();
    MakeSubdirs(strWww, 1100);
    // Each pass reads one buffer of events: enough passes for all of them, and their walks.
    auto drain = [&] {
        for (int i = 0; i < 12; ++i)
            Pass();
    };
    drain();
    ASSERT_EQ(WatchCount(), 1000u);
    testutil::MakeDir(strWww2 + "/during");
    testutil::WriteFile(strWww2 + "/during/f.php");
    drain();
    EXPECT_FALSE(HasWatch(strWww2 + "/during"));
    // www and www2 hold two watches, so 998 of the 1100 new directories get one and 102 wait. With
    // www2/during that makes 103.
    EXPECT_EQ(Engine().GetBudgetWaitingCount(), 1100u - 998u + 1u) << "the storm's and www2's";

    for (int i = 0; i < 1100; ++i)
        ASSERT_EQ(rmdir((strWww + "/d" + std::to_string(i)).c_str()), 0);
    drain();
    EXPECT_TRUE(HasWatch(strWww2 + "/during"));
    EXPECT_EQ(Engine().GetBudgetWaitingCount(), 0u);
    // www, www2 and during. The removed directories that were still waiting leave the queue too,
    // without taking a watch.
    EXPECT_EQ(WatchCount(), 3u);
    testutil::WriteFile(strWww2 + "/during/g.php");
    Pass();
    EXPECT_TRUE(handler.Saw(testutil::ADD, strWww2 + "/during/g.php"));
}

// Each tree needs 600 watches, 1200 together, so two walks that each trusted their first
// measurement would overshoot.
TEST_F(EngineRegistration, TwoWalksAtOnceShareTheBudget)
{
    // The worker's walk of one tree pauses; meanwhile an agent thread's pass walks another. Each
    // measured the budget when it began: together they must still stay within 1000 watches.
    testutil::MakeDir(m_dir / "x");
    MakeSubdirs(m_dir / "x", 599);
    testutil::MakeDir(m_dir / "y");
    MakeSubdirs(m_dir / "y", 599);
    RecordingHandler handler;
    ASSERT_TRUE(Engine().AddFileWatch(&handler, m_dir / "x"));
    std::thread other;
    std::atomic<bool> bOtherDone(false);
    std::atomic<bool> bStarted(false);
    m_sleep.SetOnSleep([&](uint64_t nMs) {
        if (nMs != 300 || bStarted) return;
        // Set before the second thread starts, because that thread's own pauses run this same hook
        // and would otherwise start a further walk.
        bStarted = true;  // the first pause of the walk of x
        EXPECT_TRUE(Engine().AddFileWatch(&handler, m_dir / "y"));
        other = std::thread([&] {
            Pass();
            bOtherDone = true;
        });
        // The second walk either finishes meanwhile or waits for this one.
        testutil::WaitFor([&] { return bOtherDone.load(); }, std::chrono::milliseconds(500));
    });
    Pass();
    // The hook refers to local variables of this test, while m_sleep belongs to the fixture and
    // outlives them.
    m_sleep.SetOnSleep(nullptr);
    // This must come before the join: if the hook did not fire, other holds no thread and joining
    // it would throw.
    ASSERT_TRUE(bStarted);
    other.join();
    EXPECT_EQ(WatchCount(), 1000u);
    EXPECT_TRUE(HasWatch(m_dir / "y")) << "the second walk ran, within what the first left";
}

}  // namespace

namespace {

using enginetest::EngineTest;
using EngineWalkReport = EngineTest;

// Taking the reports empties the engine's list, so a test must keep the vector it gets. The check
// is an EXPECT because ASSERT cannot be used in a function that returns a value.
std::vector<stWalkReport> Reports(CFileWatchPrivate& engine)
{
    std::vector<stWalkReport> vecReports;
    EXPECT_EQ(engine.TakeWalkReports(vecReports), 0u);
    return vecReports;
}

TEST_F(EngineWalkReport, WalkThatSpendsTheBudgetSetsTheFlag)
{
    MakeSubdirs(m_dir.Path(), 1005);
    RecordingHandler handler;
    ASSERT_TRUE(Engine().AddFileWatch(&handler, m_dir.Path()));
    // Registering does not set the flag, however large the tree; the walk that runs out of watches
    // does.
    EXPECT_FALSE(Engine().IsNotifyNodeLimit());
    Pass();
    // Asked before anything else computes the budget again.
    EXPECT_TRUE(Engine().IsNotifyNodeLimit());
    EXPECT_EQ(WatchCount(), 1000u);
}

TEST_F(EngineWalkReport, SaysWhatTheBudgetLeftUnwatched)
{
    testutil::MakeDir(m_dir / "tree");
    MakeSubdirs(m_dir / "tree", 1005);
    testutil::MakeDir(m_dir / "other");
    RecordingHandler handler;
    ASSERT_TRUE(Engine().AddFileWatch(&handler, m_dir / "tree"));
    ASSERT_TRUE(Engine().AddFileWatch(&handler, m_dir / "other"));
    Pass();

    const std::vector<stWalkReport> vecReports = Reports(Engine());
    ASSERT_EQ(vecReports.size(), 2u);
    EXPECT_EQ(vecReports[0].strTree, testutil::RealPath(m_dir / "tree"));
    EXPECT_TRUE(vecReports[0].walk.bBudgetSpent);
    EXPECT_FALSE(vecReports[0].bNotWalked);
    EXPECT_EQ(vecReports[0].walk.nAdded, 1000);
    // 1006 directories in the tree less the 1000 added leaves 6.
    EXPECT_EQ(vecReports[0].walk.nLeftByBudget, 6u) << "the top and 999 of its 1005 subdirectories are watched";
    EXPECT_EQ(vecReports[1].strTop, m_dir / "other");
    // The second directory still gets a report of its own, although its turn came when nothing was
    // left and no walk of it began.
    EXPECT_TRUE(vecReports[1].bNotWalked);
    EXPECT_TRUE(Reports(Engine()).empty()) << "taken once";
}

// Four watches out of 1000: a walk that leaves nothing out adds no report, so a normal start gives
// the agent nothing to log.
TEST_F(EngineWalkReport, WalkWithinTheBudgetHasNothingToSay)
{
    MakeSubdirs(m_dir.Path(), 3);
    RecordingHandler handler;
    Watch(handler, m_dir.Path());
    EXPECT_FALSE(Engine().IsNotifyNodeLimit());
    EXPECT_TRUE(Reports(Engine()).empty());
}

}  // namespace
