// The command says what its walks leave unwatched: a later DIR that finds the budget spent, links
// that are not followed, directories the kernel refuses. The built binary on real trees.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/cli/CommandRunner.h"
#include "tests/support/DeepTree.h"
#include "tests/support/TestUtil.h"

namespace {

using clitest::CommandRunner;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testutil::RealPath;

bool WaitReady(CommandRunner& run, milliseconds timeout)
{
    return run.WaitForErr([](const std::string& s) { return s.find("ready: ") != std::string::npos; }, timeout);
}

void MakeSubdirs(const std::string& strDir, int n)
{
    testutil::MakeDir(strDir);
    for (int i = 0; i < n; ++i)
        testutil::MakeDir(strDir + "/d" + std::to_string(i));
}

// A first DIR that spends the whole budget used to leave the command waiting forever for the
// walk of the second: no "ready" and no event line at all.
TEST(CommandWalk, LaterDirOverTheBudgetStillReachesReadyAndSaysSo)
{
    testutil::TempDir tmp;
    const std::string strRoot = RealPath(tmp.Path());
    MakeSubdirs(strRoot + "/a", 999);  // with its top, exactly the budget
    MakeSubdirs(strRoot + "/b", 2);
    CommandRunner run({strRoot + "/a", strRoot + "/b"});
    // The walk of 1000 directories takes about 13 s of its own pauses.
    ASSERT_TRUE(WaitReady(run, seconds(90))) << run.ErrText();
    EXPECT_TRUE(run.WaitForErrText(strRoot + "/b is not watched: the budget of 1000 watched directories is spent",
                                   milliseconds(0)))
        << run.ErrText();
    EXPECT_TRUE(run.WaitForErrText("ready: 1000 directories watched", milliseconds(0))) << run.ErrText();

    testutil::WriteFile(strRoot + "/a/d7/shell.php");
    EXPECT_TRUE(run.WaitForOutLine("dir add " + strRoot + "/a/d7/shell.php"));
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitExit(), 0);
}

TEST(CommandWalk, LinkNotFollowedIsSaidOnStderr)
{
    testutil::TempDir tmp;
    const std::string strRoot = RealPath(tmp.Path());
    testutil::MakeDir(strRoot + "/www");
    MakeSubdirs(strRoot + "/elsewhere", 3);
    CommandRunner run({strRoot + "/www"});
    ASSERT_TRUE(WaitReady(run, seconds(20))) << run.ErrText();
    testutil::MakeDir(strRoot + "/www/x2");
    ASSERT_EQ(symlink((strRoot + "/elsewhere").c_str(), (strRoot + "/www/x2/y").c_str()), 0);
    ASSERT_EQ(rename((strRoot + "/www/x2").c_str(), (strRoot + "/www/x3").c_str()), 0);
    EXPECT_TRUE(run.WaitForErrText(strRoot + "/www/x3/y -> " + strRoot +
                                   "/elsewhere is not followed: it leads out of the watched trees"))
        << run.ErrText();
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitExit(), 0);
}

// A link planted before the start is followed only after the tree itself is watched, and stderr
// says how many directories it took.
TEST(CommandWalk, ALinkPlantedBeforeTheStartIsSaidWithWhatItTook)
{
    testutil::TempDir tmp;
    const std::string strRoot = RealPath(tmp.Path());
    MakeSubdirs(strRoot + "/www", 3);
    MakeSubdirs(strRoot + "/shared", 2);
    ASSERT_EQ(symlink((strRoot + "/shared").c_str(), (strRoot + "/www/0shared").c_str()), 0);
    CommandRunner run({strRoot + "/www"});
    ASSERT_TRUE(WaitReady(run, seconds(20))) << run.ErrText();
    EXPECT_TRUE(run.WaitForErrText("followed the link " + strRoot + "/www/0shared -> " + strRoot + "/shared in " +
                                       strRoot + "/www: 3 directories watched there, after the tree's own",
                                   milliseconds(0)))
        << run.ErrText();
    EXPECT_TRUE(run.WaitForErrText("ready: 7 directories watched", milliseconds(0))) << run.ErrText();
    testutil::WriteFile(strRoot + "/shared/d1/x.php");
    EXPECT_TRUE(run.WaitForOutLine("dir add " + strRoot + "/www/0shared/d1/x.php")) << "under the tree's name";
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitExit(), 0);
}

// A tree deeper than a path can be long used to end at "ready" with no word of what it skipped.
TEST(CommandWalk, DirectoriesTooDeepForAPathAreSaid)
{
    testutil::TempDir tmp;
    const std::string strRoot = RealPath(tmp.Path());
    testutil::MakeDir(strRoot + "/www");
    testutil::DeepChain chain(strRoot + "/www", 300, 100);
    CommandRunner run({strRoot + "/www"});
    ASSERT_TRUE(WaitReady(run, seconds(30))) << run.ErrText();
    EXPECT_TRUE(run.WaitForErrText("1 directory under " + strRoot + "/www could not be watched: path too long",
                                   milliseconds(0)))
        << run.ErrText();
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitExit(), 0);
}

}  // namespace
