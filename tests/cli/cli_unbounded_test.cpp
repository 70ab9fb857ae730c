// filewatch --unbounded: the built command on trees far over the inotify budget, each on a file
// system of its own in a private mount namespace (root); and an overlay that refuses the mark.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "tests/cli/CommandRunner.h"
#include "tests/support/FileSystems.h"
#include "tests/support/KernelUtil.h"
#include "tests/support/TestUtil.h"

namespace {

using clitest::CommandRunner;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testutil::RunShell;

const bool g_bNamespace = testutil::PrivateMountNamespace();

struct TreeCase {
    const char* pszName;
    bool bExt4;
    int nPerBranch;  // directories in each of the 50 branches
};

// The line "dir add PATH pid=N comm=NAME" is there; NAME is "?" when the writer had ended before
// its event was read, which a shell that writes and exits often has.
bool SawAdd(CommandRunner& run, const std::string& strPath, pid_t nPid, milliseconds timeout)
{
    const std::string strStart = "dir add " + strPath + " pid=" + std::to_string(nPid) + " comm=";
    return run.WaitForOut(
        [&](const std::string& s) {
            return s.compare(0, strStart.size(), strStart) == 0 &&
                   (s.compare(strStart.size(), std::string::npos, "sh") == 0 ||
                    s.compare(strStart.size(), std::string::npos, "?") == 0);
        },
        timeout);
}

// The seconds of "ready: ... in T s", or a negative number when the line is not there.
double ReadySeconds(CommandRunner& run)
{
    for (const std::string& strLine : run.Err()) {
        const size_t nIn = strLine.rfind(" in ");
        if (strLine.compare(0, 7, "ready: ") == 0 && nIn != std::string::npos) return atof(strLine.c_str() + nIn + 4);
    }
    return -1;
}

class CommandUnbounded : public ::testing::TestWithParam<TreeCase> {};

TEST_P(CommandUnbounded, WholeTreeReadyAtOnceWithEveryWriter)
{
    if (!g_bNamespace) GTEST_SKIP() << "needs CAP_SYS_ADMIN (private mount namespace)";
    testutil::TempDir tmp;
    const std::string strMount = tmp / "fs";
    testutil::MakeDir(strMount);
    std::unique_ptr<testutil::TmpfsMount> pTmpfs;
    std::unique_ptr<testutil::Ext4Mount> pExt4;
    if (GetParam().bExt4) {
        pExt4.reset(new testutil::Ext4Mount(tmp / "ext4.img", strMount));
    } else {
        pTmpfs.reset(new testutil::TmpfsMount(strMount, "size=64m"));
    }
    const std::string strTree = strMount + "/www";
    testutil::MakeDir(strTree);
    testutil::MakeDir(strMount + "/other");
    // The tree: 50 branches, each with its directories, and one existing directory ten deep.
    for (int b = 0; b < 50; ++b) {
        const std::string strBranch = strTree + "/b" + std::to_string(b);
        testutil::MakeDir(strBranch);
        for (int c = 0; c < GetParam().nPerBranch; ++c)
            testutil::MakeDir(strBranch + "/c" + std::to_string(c));
    }
    std::string strDeep = strTree + "/old";
    for (int i = 0; i < 10; ++i)
        strDeep += "/d" + std::to_string(i);
    ASSERT_GT(RunShell("mkdir -p " + strDeep), 0);

    CommandRunner run({"--unbounded", strTree});
    ASSERT_TRUE(run.WaitForErr([](const std::string& s) { return s.compare(0, 7, "ready: ") == 0; }, seconds(20)))
        << run.ErrText();
    EXPECT_TRUE(run.WaitForErrText("ready: 0 directories watched, and 1 tree whole through file-system marks, in ",
                                   milliseconds(0)))
        << run.ErrText();
    const double dReady = ReadySeconds(run);
    EXPECT_GE(dReady, 0.0);
    EXPECT_LT(dReady, 3.0);

    std::map<std::string, pid_t> mapWriters;
    for (int i = 0; i < 30; ++i) {
        std::string strDir = strTree + "/new" + std::to_string(i);
        for (int l = 1; l <= 10; ++l)
            strDir += "/l" + std::to_string(l);
        const std::string strFile = strDir + "/shell.php";
        const pid_t pid = RunShell("mkdir -p " + strDir + " && echo x > " + strFile);
        ASSERT_GT(pid, 0);
        mapWriters[strFile] = pid;
    }
    const pid_t nDeepWriter = RunShell("echo x > " + strDeep + "/index.php");
    ASSERT_GT(RunShell("echo x > " + strMount + "/other/outside.php"), 0);
    const pid_t nLast = RunShell("echo x > " + strTree + "/last.php");
    ASSERT_GT(nLast, 0);
    ASSERT_TRUE(SawAdd(run, strTree + "/last.php", nLast, seconds(10))) << run.ErrText();
    int nSeen = 0;
    for (const auto& entry : mapWriters) {
        const bool bSeen = SawAdd(run, entry.first, entry.second, milliseconds(0));
        nSeen += bSeen ? 1 : 0;
        EXPECT_TRUE(bSeen) << entry.first;
    }
    EXPECT_EQ(nSeen, 30);
    EXPECT_TRUE(SawAdd(run, strDeep + "/index.php", nDeepWriter, milliseconds(0)));
    for (const std::string& strLine : run.Out())
        EXPECT_EQ(strLine.find("outside.php"), std::string::npos) << strLine;
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Trees, CommandUnbounded,
                         ::testing::Values(TreeCase{"tmpfs_50550", false, 1010}, TreeCase{"ext4_5050", true, 100}),
                         [](const ::testing::TestParamInfo<TreeCase>& info) { return info.param.pszName; });

TEST(CommandUnboundedFallback, OverlayWithoutHandlesIsWatchedWithInotifyAndSaysWhy)
{
    if (!g_bNamespace) GTEST_SKIP() << "needs CAP_SYS_ADMIN (private mount namespace)";
    testutil::TempDir tmp;
    const std::string strMount = tmp / "fs";
    testutil::MakeDir(strMount);
    testutil::TmpfsMount tmpfs(strMount, "size=4m");
    testutil::MakeDir(strMount + "/layers");
    testutil::MakeDir(strMount + "/www");
    testutil::OverlayMount overlay(strMount + "/layers", strMount + "/www");
    CommandRunner run({"--unbounded", strMount + "/www"});
    ASSERT_TRUE(run.WaitForErrText("ready: 1 directory watched in ", seconds(20))) << run.ErrText();
    EXPECT_TRUE(run.WaitForErrText(strMount +
                                       "/www is watched with inotify, within the budget of 1000 directories: "
                                       "the file-system mark on " +
                                       strMount + "/www was refused: the file system gives no file handles",
                                   milliseconds(0)))
        << run.ErrText();
    ASSERT_GT(RunShell("echo x > " + strMount + "/www/a.php"), 0);
    EXPECT_TRUE(run.WaitForOutLine("dir add " + strMount + "/www/a.php")) << run.ErrText();
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitExit(), 0);
}

}  // namespace
