// filewatch --unbounded: the built command on trees far over the inotify budget, each on a file
// system of its own in a private mount namespace (root); and an overlay that refuses the mark.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/UniqueFd.h"
#include "tests/cli/CommandRunner.h"
#include "tests/cli/ProcessProbe.h"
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

// The command's lines go to a file inside the tree it watches whole: writing them costs its
// "fanotify_tree" thread no record, before and after SIGHUP reopens the file (logrotate). The
// lines come from a directory on a ramfs (watched with inotify); the thread's reads are compared
// with those for one write beside the output file alone. Without the ignore, the paced lines (16
// files, then 200 ms) would cost a record each run.
TEST(CommandUnboundedOutput, ItsOwnOutputInsideTheTreeCostsTheReaderNoRecord)
{
    if (!g_bNamespace) GTEST_SKIP() << "needs CAP_SYS_ADMIN (private mount namespace)";
    testutil::TempDir tmp;
    const std::string strLines = tmp / "lines";
    const std::string strTree = tmp / "tree";
    testutil::MakeDir(strLines);
    testutil::MakeDir(strTree);
    clitest::RamfsMount ramfs(strLines);
    testutil::TmpfsMount tmpfs(strTree, "size=4m");
    const std::string strOutput = strTree + "/out";
    const std::string strSibling = strTree + "/sib";
    testutil::WriteFile(strSibling);
    UniqueFd sibling(open(strSibling.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(sibling);
    CommandRunner run({"--unbounded", "--output", strOutput, strLines, strTree});
    ASSERT_TRUE(run.WaitForErrText("and 1 tree whole through file-system marks, in ", seconds(20))) << run.ErrText();

    const std::string strSiblingLine = "dir modify " + strSibling + " pid=" + std::to_string(getpid()) + " ";
    size_t nSiblingLines = 0;
    // The bytes the reader reads for what fnLines makes the command write, then one write to the
    // sibling: once its line is out, every record before it has been read.
    auto ReadFor = [&](const std::function<void()>& fnLines) {
        const uint64_t nBefore = clitest::ThreadBytesRead(run.Pid(), "fanotify_tree");
        fnLines();
        EXPECT_EQ(write(sibling.get(), "x", 1), 1);
        ++nSiblingLines;
        EXPECT_TRUE(testutil::WaitFor(
            [&] { return clitest::LinesStartingWith(strOutput, strSiblingLine) >= nSiblingLines; }, seconds(10)))
            << nSiblingLines;
        return clitest::ThreadBytesRead(run.Pid(), "fanotify_tree") - nBefore;
    };
    ReadFor([] {});  // whatever came before
    const uint64_t nSiblingAlone = ReadFor([] {});
    EXPECT_GT(nSiblingAlone, 0u);
    const int kFiles = 64;
    for (int nRound = 0; nRound < 2; ++nRound) {
        const uint64_t nRead = ReadFor([&] {
            const size_t nLines = clitest::LinesIn(strOutput);
            for (int i = 0; i < kFiles; ++i)
                testutil::WriteFile(strLines + "/" + std::to_string(nRound) + "-" + std::to_string(i));
            EXPECT_TRUE(testutil::WaitFor([&] { return clitest::LinesIn(strOutput) >= nLines + kFiles; }, seconds(20)))
                << "round " << nRound;
        });
        EXPECT_EQ(nRead, nSiblingAlone) << "round " << nRound << ": the sibling's record and none for the lines";

        ASSERT_NO_FATAL_FAILURE(clitest::RotateOutput(run, strOutput));
        nSiblingLines = 0;
        ReadFor([] {});  // the rename and the new file's creation
    }
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitExit(), 0);
}

}  // namespace
