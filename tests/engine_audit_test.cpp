// The directory inode audit: when it runs, what it notices and what it puts back under watch.
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/EngineFixture.h"

namespace {

using enginetest::ADD;
using enginetest::Call;
using enginetest::EngineTest;
using enginetest::MustRename;
using enginetest::RecordingHandler;

// The interval in the clock's unit of milliseconds: 600000 / 1000 / 60 gives ten minutes. An
// unforced audit needs strictly more than this, so 600000 elapsed does not run it and 600001 does.
const uint64_t kInterval = 600000;

// Reads the audit's decisions from the log, where a registered path whose inode differs from the
// recorded one leaves a warning. The tests call Pass and CheckAllFileNotify themselves, and the
// order of the two matters: a removal read by a pass first is logged differently from one the
// audit meets first.
class EngineAudit : public EngineTest {
protected:
    size_t ChangeLogs(const std::string& path)
    {
        return m_log.Count("web file inode change:" + path, zul::ZUL_LOG_WARN);
    }
    // Counts the lines for whatever path, so a zero here also rules out a line about a directory
    // the test did not name.
    size_t AllChangeLogs() { return m_log.CountContaining("web file inode change:"); }
};

// The audit notices a registered directory that went away; whether it runs shows in the log.
struct IntervalCase {
    const char* pszLabel;
    // Milliseconds the test clock moves between the registration and the audit.
    uint64_t nAdvance;
    bool bForce;
    bool bRuns;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label for a failing
// case instead of the raw bytes of the struct.
void PrintTo(const IntervalCase& c, std::ostream* pOut)
{
    *pOut << c.pszLabel;
}

class EngineAuditInterval : public EngineAudit, public ::testing::WithParamInterface<IntervalCase> {};

TEST_P(EngineAuditInterval, RunsAtMostEveryTenMinutesUnlessForced)
{
    const IntervalCase& c = GetParam();
    testutil::MakeDir(m_dir / "www");
    RecordingHandler handler;
    Watch(handler, m_dir / "www");
    // The removal leaves the recorded inode stale, which is what the audit logs. No pass may come
    // between this and the audit: it would record the ended watch as dropped, and the missing
    // directory would then look unchanged in every case.
    ASSERT_EQ(rmdir((m_dir / "www").c_str()), 0);
    m_clock.Advance(c.nAdvance);
    Engine().CheckAllFileNotify(c.bForce);
    EXPECT_EQ(ChangeLogs(m_dir / "www"), c.bRuns ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, EngineAuditInterval,
                         ::testing::Values(IntervalCase{"RightAfterConstruction", 0, false, false},
                                           IntervalCase{"ExactlyTenMinutes", kInterval, false, false},
                                           IntervalCase{"JustOverTenMinutes", kInterval + 1, false, true},
                                           IntervalCase{"ForcedAtOnce", 0, true, true},
                                           IntervalCase{"ForcedLater", kInterval * 3, true, true}),
                         [](const ::testing::TestParamInfo<IntervalCase>& info) {
                             // The label becomes part of the test's name, so each must be unique
                             // and hold only letters, digits and underscores.
                             return std::string(info.param.pszLabel);
                         });

// On the test clock the forced audit falls at 1200000. At 1800000 exactly 600000 have passed and
// nothing runs; at 1800001 the audit does. Had the forced run not restarted the interval, the
// audit at 1800000 would already have logged the removal.
TEST_F(EngineAudit, ForcedAuditRestartsTheInterval)
{
    testutil::MakeDir(m_dir / "a");
    testutil::MakeDir(m_dir / "b");
    RecordingHandler handler;
    Watch(handler, m_dir / "a");
    Watch(handler, m_dir / "b");
    m_clock.Advance(kInterval * 2);
    Engine().CheckAllFileNotify(true);
    // Removed only after the forced audit, so that one finds both directories unchanged.
    ASSERT_EQ(rmdir((m_dir / "a").c_str()), 0);
    m_clock.Advance(kInterval);
    Engine().CheckAllFileNotify(false);
    EXPECT_EQ(AllChangeLogs(), 0u) << "ten minutes since the forced audit, not more";
    m_clock.Advance(1);
    Engine().CheckAllFileNotify(false);
    EXPECT_EQ(ChangeLogs(m_dir / "a"), 1u);
    // The total equals the count for a, so b, still in place, was not logged.
    EXPECT_EQ(AllChangeLogs(), 1u);
}

TEST_F(EngineAudit, DirectoryReplacedByRenameIsLoggedOnceAndWalkedAgain)
{
    const std::string www = m_dir / "www";
    testutil::MakeDir(www);
    testutil::TempDir staging;
    testutil::MakeDir(staging / "new");
    testutil::MakeDir(staging / "new/sub");
    RecordingHandler handler;
    RecordingHandler other;
    Watch(handler, www);
    // This handler registers another path, one that is never created, yet it is expected to be
    // asked about the directories under www as well.
    ASSERT_TRUE(Engine().AddFileWatch(&other, m_dir / "elsewhere"));
    Pass();
    // Drops what the first walk asked, so the comparison below sees the audit's walk alone.
    handler.Clear();
    other.Clear();

    // A rename can replace an existing directory only while that one is empty, so www gets no
    // content before this.
    MustRename(staging / "new", www);
    Pass();  // the old inode's watch ends (IN_IGNORED) and is removed
    Engine().CheckAllFileNotify(true);
    EXPECT_EQ(ChangeLogs(www), 1u);
    for (RecordingHandler* h : {&handler, &other}) {
        // Compared as a vector, so order and number count: the parent comes before its
        // subdirectory, and each is asked about once.
        const std::vector<std::pair<std::string, bool>> expected = {{www, false}, {www + "/sub", false}};
        EXPECT_EQ(h->DirAsks(), expected);
    }
    EXPECT_TRUE(Engine().IsFileWatched(&handler, www));

    testutil::WriteFile(www + "/sub/a.php");
    Pass();
    // Stops the test here when nothing was reported, since front() on an empty vector is
    // undefined.
    ASSERT_FALSE(handler.Calls().empty());
    EXPECT_EQ(handler.Calls().front(), (Call{ADD, www + "/sub/a.php"}));

    m_log.Clear();
    Engine().CheckAllFileNotify(true);
    EXPECT_EQ(AllChangeLogs(), 0u) << "the new inode is recorded";
}

// Without complete reporting nothing watches the directory above a registered link: the audit
// follows its swap (ln -s + mv -T), and the old release's watches go.
TEST_F(EngineAudit, RegisteredLinkSwappedIsFollowedByTheAudit)
{
    const std::string strCurrent = m_dir / "current";
    testutil::MakeDir(m_dir / "v1");
    testutil::MakeDir(m_dir / "v1/a");
    testutil::MakeDir(m_dir / "v2");
    testutil::MakeDir(m_dir / "v2/b");
    enginetest::MustSymlink("v1", strCurrent);
    RecordingHandler handler;
    Watch(handler, strCurrent);
    ASSERT_TRUE(HasWatch(m_dir / "v1/a"));

    enginetest::MustSymlink("v2", m_dir / "current.new");
    // Renaming replaces the link itself, not the directory it points to, so v1 stays on disk and
    // only its watches have to go.
    MustRename(m_dir / "current.new", strCurrent);
    Engine().CheckAllFileNotify(true);
    EXPECT_EQ(ChangeLogs(strCurrent), 1u);
    EXPECT_TRUE(HasWatch(m_dir / "v2/b"));
    EXPECT_FALSE(HasWatch(m_dir / "v1")) << "the old release holds no budget";
    EXPECT_FALSE(HasWatch(m_dir / "v1/a"));
    // The two are v2 and v2/b.
    EXPECT_EQ(WatchCount(), 2u);
    testutil::WriteFile(m_dir / "v2/b/x.php");
    Pass();
    ASSERT_FALSE(handler.Calls().empty());
    // The file is written through v2 but reported under the registered link's path.
    EXPECT_EQ(handler.Calls().front(), (Call{ADD, strCurrent + "/b/x.php"}));
}

TEST_F(EngineAudit, AuditBeforeTheOldWatchEndedWatchesTheNewDirectory)
{
    // The audit may see the new directory while the old inode's watch still holds the path; that
    // watch goes, and its end, read by a later pass, must not take the new watch with it.
    const std::string www = m_dir / "www";
    testutil::MakeDir(www);
    testutil::TempDir staging;
    testutil::MakeDir(staging / "new");
    RecordingHandler handler;
    Watch(handler, www);
    MustRename(staging / "new", www);

    // No pass has run since the rename, so the end of the old watch is still unread when the audit
    // compares inodes.
    Engine().CheckAllFileNotify(true);
    EXPECT_EQ(ChangeLogs(www), 1u);
    EXPECT_TRUE(Engine().IsFileWatched(&handler, www));
    Pass();
    EXPECT_TRUE(Engine().IsFileWatched(&handler, www));
    testutil::WriteFile(www + "/a.php");
    Pass();
    ASSERT_FALSE(handler.Calls().empty());
    EXPECT_EQ(handler.Calls().front(), (Call{ADD, www + "/a.php"}));

    // The audit removed the old watch itself, so its end is no dropped directory for later.
    EXPECT_EQ(m_log.CountContaining("IN_IGNORED"), 0u);
    Engine().CheckAllFileNotify(true);
    // The log was not cleared, so this is still the line from the first audit. Had the old watch's
    // end been recorded as a drop, the inode would have become 0 and this audit would have logged
    // a second line.
    EXPECT_EQ(ChangeLogs(www), 1u);
    EXPECT_TRUE(Engine().IsFileWatched(&handler, www));
}

TEST_F(EngineAudit, DeletedDirectoryIsLoggedOnceAndWalkedWhenItReturns)
{
    const std::string www = m_dir / "www";
    testutil::MakeDir(www);
    RecordingHandler handler;
    Watch(handler, www);
    ASSERT_EQ(rmdir(www.c_str()), 0);
    handler.Clear();

    Engine().CheckAllFileNotify(true);
    EXPECT_EQ(ChangeLogs(www), 1u);
    EXPECT_TRUE(handler.DirAsks().empty()) << "nothing to walk";
    Pass();
    Engine().CheckAllFileNotify(true);
    EXPECT_EQ(ChangeLogs(www), 1u) << "gone is recorded under inode 0";

    testutil::MakeDir(www);
    Engine().CheckAllFileNotify(true);
    // The recorded 0 against the new directory's inode is a second change, added to the line for
    // the removal.
    EXPECT_EQ(ChangeLogs(www), 2u);
    EXPECT_EQ(handler.DirAsks(), (std::vector<std::pair<std::string, bool>>{{www, false}}));
    EXPECT_TRUE(Engine().IsFileWatched(&handler, www));
}

TEST_F(EngineAudit, DeletionSeenByThePassIsLoggedOnlyWhenTheDirectoryReturns)
{
    // The pass records the ended watch as dropped, which the audit turns into inode 0 before it
    // compares: a directory still missing then looks unchanged.
    const std::string www = m_dir / "www";
    testutil::MakeDir(www);
    RecordingHandler handler;
    Watch(handler, www);
    ASSERT_EQ(rmdir(www.c_str()), 0);
    Pass();
    Engine().CheckAllFileNotify(true);
    EXPECT_EQ(AllChangeLogs(), 0u);

    testutil::MakeDir(www);
    Engine().CheckAllFileNotify(true);
    // The inode goes from 0 to that of the new directory, which gives the only line; the removal
    // itself never got one.
    EXPECT_EQ(ChangeLogs(www), 1u);
    EXPECT_TRUE(Engine().IsFileWatched(&handler, www));
}

TEST_F(EngineAudit, DirectoryRegisteredBeforeItExistedIsWatchedOnceItDoes)
{
    const std::string www = m_dir / "www";
    RecordingHandler handler;
    Watch(handler, www);
    Engine().CheckAllFileNotify(true);
    EXPECT_EQ(AllChangeLogs(), 0u) << "still missing: inode 0 both times";

    testutil::MakeDir(www);
    Engine().CheckAllFileNotify(true);
    // Registering a missing path records inode 0, so its first appearance counts as a change and
    // leads to the walk that watches it.
    EXPECT_EQ(ChangeLogs(www), 1u);
    EXPECT_TRUE(Engine().IsFileWatched(&handler, www));
}

TEST_F(EngineAudit, ClearedCacheForgetsEveryDirectory)
{
    const std::string www = m_dir / "www";
    testutil::MakeDir(www);
    RecordingHandler handler;
    Watch(handler, www);
    ASSERT_EQ(rmdir(www.c_str()), 0);
    Pass();
    // Without this call the steps match the test of a deletion seen by the pass, where the return
    // is logged and watched again. With the records gone the audit has nothing to compare, so the
    // path stays unwatched.
    Engine().ClearWatchNodeCache();
    Engine().CheckAllFileNotify(true);
    testutil::MakeDir(www);
    Engine().CheckAllFileNotify(true);
    EXPECT_EQ(AllChangeLogs(), 0u);
    EXPECT_FALSE(Engine().IsFileWatched(&handler, www));
}

TEST_F(EngineAudit, PathRecordedTwiceUnderOneInodeIsHeldOnce)
{
    const std::string www = m_dir / "www";
    testutil::MakeDir(www);
    RecordingHandler handler;
    ASSERT_TRUE(Engine().AddFileWatch(&handler, www));
    // Both registrations are made before the pass, for the same path and the same inode. Held
    // twice, the path would be logged twice by the audit below.
    ASSERT_TRUE(Engine().AddFileWatch(&handler, www));
    Pass();
    ASSERT_EQ(rmdir(www.c_str()), 0);
    Engine().CheckAllFileNotify(true);
    EXPECT_EQ(ChangeLogs(www), 1u);
}

}  // namespace
