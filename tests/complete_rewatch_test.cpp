// Complete reporting against the real kernel, through the facade: a registered directory
// replaced at its path, and file systems mounted or unmounted inside a watched tree, are
// watched again within seconds, with no audit asked for.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "filewatch/FileWatch.h"
#include "filewatch/FileWatchPrivate.h"
#include "filewatch/complete/MountWatch.h"
#include "tests/support/KernelUtil.h"
#include "tests/support/RecordingHandler.h"
#include "tests/support/TestUtil.h"

namespace {

[[maybe_unused]] const bool g_bPrivateNamespace = testutil::PrivateMountNamespace();

using std::chrono::seconds;
using testutil::ADD;
using testutil::RecordingHandler;

int Shell(const std::string& strCommand)
{
    return system(strCommand.c_str());
}

std::string Quote(const std::string& s)
{
    return "'" + s + "'";
}

void MakeDirs(const std::string& strPath)
{
    ASSERT_EQ(Shell("mkdir -p " + Quote(strPath)), 0) << strPath;
}

class Rewatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_strBase = testutil::RealPath(m_dir.Path());
        ASSERT_TRUE(m_watch.Init());
    }
    void TearDown() override
    {
        m_watch.ClearFileWatch(&m_handler);
        m_watch.UnInit();
    }
    void Register(const std::string& strDir, bool bComplete = true)
    {
        m_watch.SetCompleteReport(bComplete);
        ASSERT_TRUE(m_watch.AddFileWatch(&m_handler, strDir));
    }
    bool Watched(const std::string& strDir) { return m_watch.GetPrivate()->IsDirWatched(strDir); }
    // A file written now is reported (the watch on its directory exists), within the time given.
    bool WrittenAndReported(const std::string& strFile, seconds timeout = seconds(5))
    {
        testutil::WriteFile(strFile);
        return testutil::WaitFor([&] { return m_handler.Saw(ADD, strFile); }, timeout);
    }

    testutil::TempDir m_dir;
    std::string m_strBase;
    CFileWatch m_watch;
    RecordingHandler m_handler;
};

// How a release replaces the registered directory www with the tree "new", which holds
// sub/index.php.
struct Replacement {
    const char* pszName;
    const char* pszCommand;  // run in the base directory
    bool bWhole;             // the new tree appears whole (by rename), so its file is reported
};

void PrintTo(const Replacement& r, std::ostream* os)
{
    *os << r.pszName;
}

class ReplacedRoot : public Rewatch, public ::testing::WithParamInterface<Replacement> {};

TEST_P(ReplacedRoot, IsWalkedAgainAtOnceWithItsFilesReported)
{
    const std::string strWww = m_strBase + "/www";
    testutil::MakeDir(strWww);
    MakeDirs(m_strBase + "/new/sub");
    testutil::WriteFile(m_strBase + "/new/sub/index.php");
    Register(strWww);
    ASSERT_TRUE(testutil::WaitFor([&] { return Watched(strWww); }));

    ASSERT_EQ(Shell("cd " + Quote(m_strBase) + " && " + GetParam().pszCommand), 0);
    // The audit runs at most every ten minutes on its own: only the parent's watch can see this.
    if (GetParam().bWhole) {
        EXPECT_TRUE(testutil::WaitFor([&] { return m_handler.Saw(ADD, strWww + "/sub/index.php"); }, seconds(5)));
        EXPECT_TRUE(WrittenAndReported(strWww + "/sub/after.php"));
    }
    EXPECT_TRUE(WrittenAndReported(strWww + "/top.php"));
}

INSTANTIATE_TEST_SUITE_P(Releases, ReplacedRoot,
                         ::testing::Values(Replacement{"RenamedOnto", "mv www old && mv new www", true},
                                           Replacement{"DeletedAndCreatedAgain", "rm -r www && mkdir www", false},
                                           Replacement{"DeletedAndCopiedAgain", "rm -r www && cp -r new www", true},
                                           Replacement{"RenamedOverAnEmptyOne", "mv -T new www", true}),
                         [](const ::testing::TestParamInfo<Replacement>& info) { return info.param.pszName; });

TEST_F(Rewatch, ARootMissingAtRegistrationIsWatchedWhenItAppears)
{
    // Two levels are missing: the watch moves down as the path appears.
    const std::string strLater = m_strBase + "/srv/later";
    Register(strLater);
    MakeDirs(m_strBase + "/tree/a");
    testutil::WriteFile(m_strBase + "/tree/a/old.php");
    testutil::MakeDir(m_strBase + "/srv");
    ASSERT_EQ(Shell("cp -r " + Quote(m_strBase + "/tree") + " " + Quote(strLater)), 0);
    EXPECT_TRUE(testutil::WaitFor([&] { return m_handler.Saw(ADD, strLater + "/a/old.php"); }, seconds(5)));
    EXPECT_TRUE(WrittenAndReported(strLater + "/a/new.php"));
}

// ln -s + mv -T, as deploy tools swap "current": the registration names the link, with the
// target spelled relative or absolute.
class SwappedLink : public Rewatch, public ::testing::WithParamInterface<bool> {};

TEST_P(SwappedLink, LetsGoOfTheOldTargetAndReportsTheNewOneUnderTheLink)
{
    const bool bAbsolute = GetParam();
    MakeDirs(m_strBase + "/releases/v1/a");
    MakeDirs(m_strBase + "/releases/v2/b");
    testutil::WriteFile(m_strBase + "/releases/v2/b/shipped.php");
    const std::string strCurrent = m_strBase + "/current";
    const std::string strPrefix = bAbsolute ? m_strBase + "/" : "";
    ASSERT_EQ(symlink((strPrefix + "releases/v1").c_str(), strCurrent.c_str()), 0);
    Register(strCurrent);
    ASSERT_TRUE(testutil::WaitFor([&] { return Watched(m_strBase + "/releases/v1/a"); }));
    testutil::WriteFile(m_strBase + "/releases/v1/a/x.php");
    EXPECT_TRUE(testutil::WaitFor([&] { return m_handler.Saw(ADD, strCurrent + "/a/x.php"); }))
        << "reported under the registered link";

    ASSERT_EQ(Shell("cd " + Quote(m_strBase) + " && ln -s " + Quote(strPrefix + "releases/v2") +
                    " current.new && mv -T current.new current"),
              0);
    EXPECT_TRUE(testutil::WaitFor([&] { return Watched(m_strBase + "/releases/v2/b"); }, seconds(5)));
    EXPECT_TRUE(m_watch.IsFileWatched(&m_handler, strCurrent));
    // The new release's files are listed, and its later writes reported, under the link.
    EXPECT_TRUE(testutil::WaitFor([&] { return m_handler.Saw(ADD, strCurrent + "/b/shipped.php"); }, seconds(5)));
    testutil::WriteFile(m_strBase + "/releases/v2/b/later.php");
    EXPECT_TRUE(testutil::WaitFor([&] { return m_handler.Saw(ADD, strCurrent + "/b/later.php"); }, seconds(5)));
    // The old release holds no budget and reports nothing any more.
    EXPECT_FALSE(Watched(m_strBase + "/releases/v1"));
    EXPECT_FALSE(Watched(m_strBase + "/releases/v1/a"));
    EXPECT_EQ(m_watch.GetPrivate()->GetInotify()->GetWatchCount(), 2u);
    EXPECT_EQ(m_handler.CountContaining(ADD, "/releases/"), 0u) << "no path under the targets' own names";
}

INSTANTIATE_TEST_SUITE_P(Targets, SwappedLink, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "Absolute" : "Relative";
});

// With the mode off, the same replacement stays unwatched until an audit: a file written in
// the new tree is not reported, while one written in a second, untouched root is.
TEST_F(Rewatch, ModeOffLeavesAReplacedRootToTheAudit)
{
    const std::string strWww = m_strBase + "/www";
    const std::string strOther = m_strBase + "/other";
    testutil::MakeDir(strWww);
    testutil::MakeDir(strOther);
    testutil::MakeDir(m_strBase + "/new");
    Register(strWww, false);
    ASSERT_TRUE(m_watch.AddFileWatch(&m_handler, strOther));
    ASSERT_TRUE(testutil::WaitFor([&] { return Watched(strWww) && Watched(strOther); }));
    ASSERT_EQ(Shell("cd " + Quote(m_strBase) + " && mv www old && mv new www"), 0);
    testutil::WriteFile(strWww + "/lost.php");
    ASSERT_TRUE(WrittenAndReported(strOther + "/cookie.php"));
    // Cycles of the worker after the cookie: the root's parent is not watched in this mode.
    ASSERT_TRUE(WrittenAndReported(strOther + "/cookie2.php"));
    EXPECT_FALSE(m_handler.Saw(ADD, strWww + "/lost.php"));
    m_watch.CheckAllFileNotify(true);
    EXPECT_TRUE(WrittenAndReported(strWww + "/found.php"));
}

// The watch above the roots and the mount table are the engine's descriptors: UnInit closes them.
TEST(RewatchDescriptors, UnInitLeavesNoneOpen)
{
    testutil::TempDir dir;
    const int nBefore = testutil::CountOpenFds();
    {
        CFileWatch watch;
        ASSERT_TRUE(watch.Init());
        watch.SetCompleteReport(true);
        RecordingHandler handler;
        ASSERT_TRUE(watch.AddFileWatch(&handler, dir.Path() + "/missing"));
        // Two more than the engine's own inotify instance once the worker has looked.
        ASSERT_TRUE(testutil::WaitFor([&] { return testutil::CountOpenFds() >= nBefore + 3; }));
        watch.ClearFileWatch(&handler);
        watch.UnInit();
        EXPECT_EQ(testutil::CountOpenFds(), nBefore);
    }
}

// Mounts, in the test process's own mount namespace.
class MountRewatch : public Rewatch {
protected:
    void SetUp() override
    {
        REQUIRE_PRIVATE_MOUNT_NAMESPACE();
        Rewatch::SetUp();
    }
};

TEST_F(MountRewatch, ATmpfsMountedAndUnmountedInsideTheTreeIsWatchedEachTime)
{
    const std::string strW = m_strBase + "/w";
    MakeDirs(strW + "/t/under");
    Register(strW);
    ASSERT_TRUE(testutil::WaitFor([&] { return Watched(strW + "/t/under"); }));
    {
        testutil::TmpfsMount tmpfs(strW + "/t");
        EXPECT_TRUE(WrittenAndReported(strW + "/t/on-tmpfs.php"));
        ASSERT_EQ(umount2((strW + "/t").c_str(), 0), 0);
    }
    // What the mount covered is visible and watched again, down to its subdirectories.
    EXPECT_TRUE(WrittenAndReported(strW + "/t/under/after.php"));
    EXPECT_TRUE(WrittenAndReported(strW + "/t/after.php"));
}

TEST_F(MountRewatch, ABindMountOverAWatchedDirectoryIsWatched)
{
    const std::string strW = m_strBase + "/w";
    const std::string strSource = m_strBase + "/source";
    MakeDirs(strW + "/b");
    MakeDirs(strSource + "/deep");
    Register(strW);
    ASSERT_TRUE(testutil::WaitFor([&] { return Watched(strW + "/b"); }));
    ASSERT_EQ(mount(strSource.c_str(), (strW + "/b").c_str(), nullptr, MS_BIND, nullptr), 0);
    EXPECT_TRUE(WrittenAndReported(strW + "/b/deep/x.php"));
    EXPECT_TRUE(WrittenAndReported(strW + "/b/y.php"));
    umount2((strW + "/b").c_str(), MNT_DETACH);
}

TEST_F(MountRewatch, AMountOverTheRootItselfIsWatched)
{
    const std::string strW = m_strBase + "/w";
    testutil::MakeDir(strW);
    Register(strW);
    ASSERT_TRUE(testutil::WaitFor([&] { return Watched(strW); }));
    testutil::TmpfsMount tmpfs(strW);
    EXPECT_TRUE(WrittenAndReported(strW + "/x.php"));
}

}  // namespace

namespace {

// A mount point with a blank or a backslash is written with octal escapes; ids key the lines.
TEST(MountTable, ParsesIdsAndUnescapesMountPoints)
{
    const std::map<std::string, std::string> mapMounts = CMountWatch::Parse(
        "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
        "97 29 0:45 / /srv/web\\040root rw - tmpfs tmpfs rw\n"
        "98 29 0:46 /sub /srv/a\\134b\\011c rw shared:5 - tmpfs tmpfs rw\n"
        "short line\n");
    const std::map<std::string, std::string> mapExpected = {
        {"22", "/proc"}, {"97", "/srv/web root"}, {"98", "/srv/a\\b\tc"}};
    EXPECT_EQ(mapMounts, mapExpected);
}

}  // namespace
