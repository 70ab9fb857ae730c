// The filewatch command end to end on directory trees: the built binary on a real temporary
// tree, changed by real programs (cp, tar, mv), its output read with bounded waits.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/cli/CommandRunner.h"
#include "tests/support/TestUtil.h"

namespace {

using clitest::CommandRunner;
using clitest::Quote;
using clitest::Shell;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testutil::RealPath;

bool StartsWith(const std::string& s, const std::string& prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

// A tree of nTop directories, each with nSub subdirectories of nFiles files, and nFiles files of
// its own; returns the files' paths relative to the root.
std::vector<std::string> MakeTree(const std::string& strRoot, int nTop, int nSub, int nFiles)
{
    std::vector<std::string> vecFiles;
    testutil::MakeDir(strRoot);
    for (int t = 0; t < nTop; ++t) {
        std::string strTop = "t" + std::to_string(t);
        testutil::MakeDir(strRoot + "/" + strTop);
        for (int f = 0; f < nFiles; ++f) {
            std::string strFile = strTop + "/top" + std::to_string(f) + ".php";
            testutil::WriteFile(strRoot + "/" + strFile, "<?php ?>");
            vecFiles.push_back(strFile);
        }
        for (int s = 0; s < nSub; ++s) {
            std::string strSub = strTop + "/s" + std::to_string(s);
            testutil::MakeDir(strRoot + "/" + strSub);
            for (int f = 0; f < nFiles; ++f) {
                std::string strFile = strSub + "/f" + std::to_string(f) + ".html";
                testutil::WriteFile(strRoot + "/" + strFile, "<html/>");
                vecFiles.push_back(strFile);
            }
        }
    }
    return vecFiles;
}

bool WaitReady(CommandRunner& run, milliseconds timeout = seconds(20))
{
    // On a terminal the line follows the erased progress counter.
    return run.WaitForErr([](const std::string& s) { return s.find("ready: ") != std::string::npos; }, timeout);
}

// ---------------------------------------------------------------------------------------------

TEST(CommandDirectory, ReportsAFileCreatedAndWrittenInTheTree)
{
    testutil::TempDir tmp;
    const std::string strRoot = RealPath(tmp.Path());
    testutil::MakeDir(strRoot + "/sub");
    CommandRunner run({strRoot});
    ASSERT_TRUE(WaitReady(run)) << run.ErrText();
    EXPECT_TRUE(run.WaitForErrText("ready: 2 directories watched in ", milliseconds(0))) << run.ErrText();

    testutil::WriteFile(strRoot + "/sub/a.php", "<?php ?>");
    EXPECT_TRUE(run.WaitForOutLine("dir add " + strRoot + "/sub/a.php"));
    EXPECT_TRUE(run.WaitForOutLine("dir modify " + strRoot + "/sub/a.php"));
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitExit(), 0);
}

struct CopyCase {
    const char* pszName;
    const char* pszCommand;  // %s: source tree, %d: destination
};

void PrintTo(const CopyCase& c, std::ostream* pOut)
{
    *pOut << c.pszName;
}

class CommandNewTree : public ::testing::TestWithParam<CopyCase> {};

// A tree copied into a watched directory is written faster than the walk puts its directories
// under watch: files land in directories that have no watch yet, and must be reported anyway.
TEST_P(CommandNewTree, EveryFileOfATreeCopiedInIsReported)
{
    testutil::TempDir tmp;
    const std::string strBase = RealPath(tmp.Path());
    const std::string strSrc = strBase + "/src";
    const std::string strWatched = strBase + "/www";
    std::vector<std::string> vecFiles = MakeTree(strSrc, 10, 6, 4);  // 71 directories, 270 files
    ASSERT_EQ(Shell("cd " + Quote(strBase) + " && tar cf src.tar src"), 0);
    testutil::MakeDir(strWatched);

    CommandRunner run({strWatched});
    ASSERT_TRUE(WaitReady(run)) << run.ErrText();

    std::string strCommand = GetParam().pszCommand;
    strCommand.replace(strCommand.find("%s"), 2, Quote(strBase));
    strCommand.replace(strCommand.find("%d"), 2, Quote(strWatched));
    ASSERT_EQ(Shell(strCommand), 0) << strCommand;

    std::set<std::string> setExpected;
    for (const std::string& strFile : vecFiles)
        setExpected.insert("dir add " + strWatched + "/src/" + strFile);
    auto missing = [&](const std::vector<std::string>& vecOut) {
        std::set<std::string> setLeft = setExpected;
        for (const std::string& s : vecOut)
            setLeft.erase(s);
        return setLeft;
    };
    bool bAll = run.WaitForAllOut([&](const std::vector<std::string>& v) { return missing(v).empty(); }, seconds(40));
    std::set<std::string> setLeft = missing(run.Out());
    EXPECT_TRUE(bAll) << setLeft.size() << " of " << setExpected.size() << " files not reported, e.g. "
                      << (setLeft.empty() ? "" : *setLeft.begin());

    // Duplicates are tolerated, but each file is listed about once, not once per listing pass.
    std::map<std::string, int> mapAdds;
    for (const std::string& s : run.Out()) {
        if (setExpected.count(s)) ++mapAdds[s];
    }
    int nAdds = 0;
    for (const auto& entry : mapAdds)
        nAdds += entry.second;
    EXPECT_LE(nAdds, static_cast<int>(setExpected.size()) * 3 / 2);
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Programs, CommandNewTree,
                         ::testing::Values(CopyCase{"cp_r", "cp -r %s/src %d/"},
                                           CopyCase{"tar_x", "tar xf %s/src.tar -C %d"}),
                         [](const ::testing::TestParamInfo<CopyCase>& info) {
                             return std::string(info.param.pszName);
                         });

TEST(CommandDirectory, ReadyCountsTheWholeTreeAndShowsProgressOnATerminal)
{
    testutil::TempDir tmp;
    const std::string strRoot = RealPath(tmp.Path()) + "/www";
    MakeTree(strRoot, 20, 4, 1);  // 1 + 20 + 80 = 101 directories: the walk pauses three times
    clitest::RunOptions opts;
    opts.bStderrTty = true;
    CommandRunner run({strRoot}, opts);
    ASSERT_TRUE(WaitReady(run, seconds(30))) << run.ErrRaw();
    EXPECT_TRUE(run.WaitForErrText("ready: 101 directories watched in ", milliseconds(0))) << run.ErrRaw();
    // The live counter is rewritten in place while the walk runs.
    EXPECT_NE(run.ErrRaw().find("\r\033[Kwatching: "), std::string::npos) << run.ErrRaw();

    // Ready means watched: the last directory of the walk reports at once.
    testutil::WriteFile(strRoot + "/t19/s3/late.php");
    EXPECT_TRUE(run.WaitForOutLine("dir add " + strRoot + "/t19/s3/late.php", seconds(5)));
    run.Signal(SIGINT);
    EXPECT_EQ(run.WaitExit(), 0);
}

TEST(CommandDirectory, FileNamesCannotBreakOrForgeALine)
{
    testutil::TempDir tmp;
    const std::string strRoot = RealPath(tmp.Path());
    {
        CommandRunner run({strRoot});
        ASSERT_TRUE(WaitReady(run)) << run.ErrText();
        testutil::WriteFile(strRoot + "/a\ndir add shadow\r");
        EXPECT_TRUE(run.WaitForOutLine("dir add " + strRoot + "/a\\ndir add shadow\\r"));
        run.Signal(SIGTERM);
        EXPECT_EQ(run.WaitExit(), 0);
        for (const std::string& s : run.Out())
            EXPECT_FALSE(StartsWith(s, "dir add shadow")) << s;
    }
    {
        CommandRunner run({"--json", strRoot});
        ASSERT_TRUE(WaitReady(run)) << run.ErrText();
        testutil::WriteFile(strRoot + "/q\"\xff\x01");
        const std::string strPath = "\"path\":\"" + strRoot + "/q\\\"\\udcff\\u0001\"}";
        EXPECT_TRUE(run.WaitForOut(
            [&](const std::string& s) {
                return StartsWith(s, "{\"time_ms\":") &&
                       s.find(",\"source\":\"dir\",\"event\":\"add\",") != std::string::npos &&
                       s.size() > strPath.size() && s.compare(s.size() - strPath.size(), strPath.size(), strPath) == 0;
            },
            seconds(10)))
            << (run.Out().empty() ? "" : run.Out().front());
        run.Signal(SIGTERM);
        EXPECT_EQ(run.WaitExit(), 0);
    }
}

TEST(CommandDirectory, ADirectoryThatDoesNotExistYetIsWatchedWhenItAppears)
{
    testutil::TempDir tmp;
    const std::string strBase = RealPath(tmp.Path());
    const std::string strLater = strBase + "/later";
    std::vector<std::string> vecFiles = MakeTree(strBase + "/src", 2, 2, 2);
    CommandRunner run({strLater});
    ASSERT_TRUE(WaitReady(run)) << run.ErrText();
    EXPECT_TRUE(run.WaitForErrText(strLater + " does not exist yet", milliseconds(0))) << run.ErrText();
    EXPECT_TRUE(run.WaitForErrText("ready: 0 directories watched", milliseconds(0))) << run.ErrText();

    // It appears already full, as a deployed tree does.
    ASSERT_EQ(Shell("cp -r " + Quote(strBase + "/src") + " " + Quote(strLater)), 0);
    EXPECT_TRUE(run.WaitForErrText(strLater + " appeared: now watched")) << run.ErrText();
    for (const std::string& strFile : vecFiles) {
        EXPECT_TRUE(run.WaitForOutLine("dir add " + strLater + "/" + strFile, seconds(5))) << strFile;
    }
    testutil::WriteFile(strLater + "/t1/s1/new.php");
    EXPECT_TRUE(run.WaitForOutLine("dir add " + strLater + "/t1/s1/new.php"));
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitExit(), 0);
}

// How many times the command's thread of this name has been put on a CPU (the third figure of
// its schedstat), or -1 when there is no such thread.
long long ThreadRuns(pid_t pid, const std::string& strName)
{
    const std::string strTask = testutil::TaskNamed(strName, "/proc/" + std::to_string(pid));
    if (strTask.empty()) return -1;
    std::ifstream stat(strTask + "/schedstat");
    long long nRunNs = 0;
    long long nWaitNs = 0;
    long long nRuns = -1;
    stat >> nRunNs >> nWaitNs >> nRuns;
    return nRuns;
}

// Idle, the control thread sleeps until the library has news, rather than look every second;
// the worker's cycle is the only wake. What it would have said at its look is still said.
TEST(CommandDirectory, IdleOnlyTheWorkerWakesAndARemovedDirIsStillTold)
{
    testutil::TempDir tmp;
    const std::string strWww = RealPath(tmp.Path()) + "/www";
    MakeTree(strWww, 2, 2, 1);
    CommandRunner run({strWww});
    ASSERT_TRUE(WaitReady(run)) << run.ErrText();
    // The worker's cycles are the clock: 30 of them take the first look after the walk, and 60
    // more (3 s at least) would see three of a look every second.
    auto waitCycles = [&](long long nCycles) {
        const long long nFrom = ThreadRuns(run.Pid(), "file_watch");
        return nFrom >= 0 &&
               testutil::WaitFor([&] { return ThreadRuns(run.Pid(), "file_watch") >= nFrom + nCycles; }, seconds(30));
    };
    ASSERT_TRUE(waitCycles(30));
    const long long nControlBefore = ThreadRuns(run.Pid(), "fw_control");
    ASSERT_GE(nControlBefore, 0);
    ASSERT_TRUE(waitCycles(60));
    EXPECT_LE(ThreadRuns(run.Pid(), "fw_control") - nControlBefore, 1) << "the control thread woke while idle";

    ASSERT_EQ(Shell("rm -rf " + Quote(strWww)), 0);
    EXPECT_TRUE(run.WaitForErrText(strWww + " was removed: it will be watched again when it reappears", seconds(5)))
        << run.ErrText();
    testutil::MakeDir(strWww);
    EXPECT_TRUE(run.WaitForErrText(strWww + " appeared: now watched", seconds(5))) << run.ErrText();
    testutil::WriteFile(strWww + "/back.php");
    EXPECT_TRUE(run.WaitForOutLine("dir add " + strWww + "/back.php"));
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitExit(), 0);
}

TEST(CommandDirectory, TheAuditWatchesADirectoryReplacedByRename)
{
    testutil::TempDir tmp;
    const std::string strBase = RealPath(tmp.Path());
    const std::string strWww = strBase + "/www";
    testutil::MakeDir(strWww);
    testutil::MakeDir(strBase + "/release");
    testutil::WriteFile(strBase + "/release/index.php");
    CommandRunner run({"--audit-interval", "1", strWww});
    ASSERT_TRUE(WaitReady(run)) << run.ErrText();

    // The watch follows the old directory to its new name; only the audit sees the swap.
    ASSERT_EQ(rename(strWww.c_str(), (strBase + "/www.old").c_str()), 0);
    ASSERT_EQ(rename((strBase + "/release").c_str(), strWww.c_str()), 0);
    EXPECT_TRUE(run.WaitForOutLine("dir add " + strWww + "/index.php", seconds(5)));
    testutil::WriteFile(strWww + "/after.php");
    EXPECT_TRUE(run.WaitForOutLine("dir add " + strWww + "/after.php", seconds(5)));
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitExit(), 0);
}

// A deploy tree: DIR is the link "current", given relative, swapped release after release with
// ln -s + mv -T. Every release's files come under DIR's own name, never the release's.
TEST(CommandDirectory, ALinkedDirFollowsEachReleaseSwapUnderItsOwnName)
{
    testutil::TempDir tmp;
    const std::string strBase = RealPath(tmp.Path());
    const std::string strCurrent = strBase + "/current";
    const int kReleases = 4;
    for (int n = 1; n <= kReleases; ++n) {
        const std::string strRelease = strBase + "/releases/" + std::to_string(n);
        ASSERT_EQ(Shell("mkdir -p " + Quote(strRelease + "/app")), 0);
        testutil::WriteFile(strRelease + "/app/r" + std::to_string(n) + ".php");
    }
    ASSERT_EQ(symlink("releases/1", strCurrent.c_str()), 0);
    clitest::RunOptions opts;
    opts.vecWrapper = {"/usr/bin/env", "-C", strBase};
    CommandRunner run({"current"}, opts);
    ASSERT_TRUE(WaitReady(run)) << run.ErrText();
    testutil::WriteFile(strBase + "/releases/1/app/a.php");
    EXPECT_TRUE(run.WaitForOutLine("dir add " + strCurrent + "/app/a.php", seconds(5)));

    for (int n = 2; n <= kReleases; ++n) {
        const std::string strN = std::to_string(n);
        ASSERT_EQ(
            Shell("cd " + Quote(strBase) + " && ln -s releases/" + strN + " current.new && mv -T current.new current"),
            0);
        EXPECT_TRUE(run.WaitForOutLine("dir add " + strCurrent + "/app/r" + strN + ".php", seconds(5))) << strN;
        testutil::WriteFile(strBase + "/releases/" + strN + "/app/w" + strN + ".php");
        EXPECT_TRUE(run.WaitForOutLine("dir add " + strCurrent + "/app/w" + strN + ".php", seconds(5))) << strN;
    }
    // The old releases hold no watch: a write there is not reported.
    testutil::WriteFile(strBase + "/releases/1/app/old.php");
    testutil::WriteFile(strBase + "/releases/" + std::to_string(kReleases) + "/app/cookie.php");
    EXPECT_TRUE(run.WaitForOutLine("dir add " + strCurrent + "/app/cookie.php", seconds(5)));
    for (const std::string& strLine : run.Out())
        EXPECT_EQ(strLine.find("/releases/"), std::string::npos) << strLine;
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitExit(), 0);
}

// The kernel's watch limit is lowered in a user namespace of the command's own, where it touches
// nothing else on the machine.
TEST(CommandDirectory, AReachedInotifyLimitNamesTheSysctlToRaise)
{
    if (Shell("unshare -U -r true 2>/dev/null") != 0) GTEST_SKIP() << "needs user namespaces (unshare -U)";
    testutil::TempDir tmp;
    const std::string strRoot = RealPath(tmp.Path()) + "/www";
    MakeTree(strRoot, 30, 0, 0);  // 31 directories
    clitest::RunOptions opts;
    opts.vecWrapper = {"/usr/bin/unshare", "-U", "-r",
                       "/bin/sh",          "-c", "echo 10 > /proc/sys/user/max_inotify_watches && exec \"$0\" \"$@\""};
    CommandRunner run({strRoot}, opts);
    ASSERT_TRUE(WaitReady(run)) << run.ErrText();
    EXPECT_TRUE(run.WaitForErrText("ready: 10 directories watched", milliseconds(0))) << run.ErrText();
    EXPECT_TRUE(run.WaitForErrText("21 directories are not watched, among them ", milliseconds(0))) << run.ErrText();
    EXPECT_TRUE(run.WaitForErrText("sysctl user.max_inotify_watches=", milliseconds(0))) << run.ErrText();
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitExit(), 0);
}

TEST(CommandDirectory, NoInotifyInstanceMeansNothingStartedWithTheRemedy)
{
    if (Shell("unshare -U -r true 2>/dev/null") != 0) GTEST_SKIP() << "needs user namespaces (unshare -U)";
    testutil::TempDir tmp;
    clitest::RunOptions opts;
    opts.vecWrapper = {"/usr/bin/unshare", "-U", "-r",
                       "/bin/sh",          "-c", "echo 0 > /proc/sys/user/max_inotify_instances && exec \"$0\" \"$@\""};
    CommandRunner run({tmp.Path()}, opts);
    EXPECT_EQ(run.WaitExit(), 1);
    EXPECT_TRUE(run.WaitForErrText("sysctl user.max_inotify_instances=", milliseconds(0))) << run.ErrText();
    EXPECT_TRUE(run.WaitForErrText("filewatch: nothing could be started", milliseconds(0))) << run.ErrText();
}

// ---------------------------------------------------------------------------------------------

class CommandStop : public ::testing::TestWithParam<int> {};

TEST_P(CommandStop, ASignalStopsItCleanlyEvenDuringTheFirstWalk)
{
    testutil::TempDir tmp;
    const std::string strRoot = RealPath(tmp.Path()) + "/www";
    MakeTree(strRoot, 30, 10, 0);  // 331 directories: the walk alone takes seconds
    CommandRunner run({strRoot});
    std::this_thread::sleep_for(milliseconds(300));  // let the walk begin; any moment will do
    auto start = std::chrono::steady_clock::now();
    run.Signal(GetParam());
    EXPECT_EQ(run.WaitExit(seconds(5)), 0) << run.ErrText();
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(2));
}

INSTANTIATE_TEST_SUITE_P(Signals, CommandStop, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

TEST(CommandStop, AReaderThatStopsReadingDoesNotHoldUpTheStop)
{
    testutil::TempDir tmp;
    const std::string strBase = RealPath(tmp.Path());
    const std::string strWatched = strBase + "/www";
    testutil::MakeDir(strWatched);
    testutil::MakeDir(strBase + "/src");
    // Far more than a pipe holds: the listing of the copied directory waits on a full pipe.
    const std::string strLong(200, 'n');
    for (int i = 0; i < 600; ++i)
        testutil::WriteFile(strBase + "/src/" + strLong + std::to_string(i));
    clitest::RunOptions opts;
    opts.bStdoutUnread = true;
    CommandRunner run({strWatched}, opts);
    ASSERT_TRUE(WaitReady(run)) << run.ErrText();
    ASSERT_EQ(Shell("cp -r " + Quote(strBase + "/src") + " " + Quote(strWatched)), 0);
    std::this_thread::sleep_for(milliseconds(500));  // let it fill the pipe; any moment will do
    auto start = std::chrono::steady_clock::now();
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitExit(seconds(5)), 0) << run.ErrText();
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(2));
}

TEST(CommandStop, DurationEndsTheRun)
{
    testutil::TempDir tmp;
    auto start = std::chrono::steady_clock::now();
    CommandRunner run({"--duration", "1", tmp.Path()});
    EXPECT_EQ(run.WaitExit(seconds(5)), 0) << run.ErrText();
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(1000));
}

TEST(CommandStop, AReaderThatGoesAwayEndsTheRun)
{
    testutil::TempDir tmp;
    testutil::TempDir side;
    const std::string strRoot = RealPath(tmp.Path());
    const std::string strStatus = side / "status";
    // stdout is a pipe read by head: once head has its line and is gone, the next write fails.
    // (--duration only bounds the test should the stop not come.)
    ASSERT_EQ(Shell("( " + Quote(FILEWATCH_COMMAND) + " --duration 20 " + Quote(strRoot) + " 2>/dev/null; echo $? > " +
                    Quote(strStatus) + " ) | head -n 1 > /dev/null & for i in $(seq 40); do sleep 0.05; : > " +
                    Quote(strRoot) + "/f$i; done; wait"),
              0);
    FILE* pFile = fopen(strStatus.c_str(), "r");
    ASSERT_NE(pFile, nullptr);
    int nExit = -1;
    EXPECT_EQ(fscanf(pFile, "%d", &nExit), 1);
    fclose(pFile);
    EXPECT_EQ(nExit, 0);
}

// ---------------------------------------------------------------------------------------------

TEST(CommandUsage, ErrorsExitTwoWithOneLine)
{
    const std::vector<std::vector<std::string>> cases = {
        {"--frobnicate", "/tmp"},    {"--duration", "soon", "/tmp"}, {}, {"--log-level"}, {""},
        {"--mark", "/nowhere:bogus"}};
    for (const auto& vecArgs : cases) {
        CommandRunner run(vecArgs);
        EXPECT_EQ(run.WaitExit(), 2);
        ASSERT_EQ(run.Err().size(), 1u) << run.ErrText();
        EXPECT_TRUE(StartsWith(run.Err()[0], "filewatch: ")) << run.Err()[0];
        EXPECT_TRUE(run.Out().empty());
    }
}

TEST(CommandUsage, HelpExitsZero)
{
    CommandRunner run({"--help"});
    EXPECT_EQ(run.WaitExit(), 0);
    ASSERT_FALSE(run.Out().empty());
    EXPECT_EQ(run.Out()[0], "usage: filewatch [options] [DIR...]");
}

TEST(CommandUsage, AFileGivenAsDirIsRefused)
{
    testutil::TempDir tmp;
    testutil::WriteFile(tmp / "file");
    {
        CommandRunner run({tmp / "file"});
        EXPECT_EQ(run.WaitExit(), 1);
        EXPECT_TRUE(run.WaitForErrText("is not a directory: refused", milliseconds(0))) << run.ErrText();
    }
    {
        // The other directories are watched all the same.
        CommandRunner run({tmp / "file", tmp.Path()});
        ASSERT_TRUE(WaitReady(run)) << run.ErrText();
        EXPECT_TRUE(run.WaitForErrText("is not a directory: refused", milliseconds(0))) << run.ErrText();
        run.Signal(SIGTERM);
        EXPECT_EQ(run.WaitExit(), 0);
    }
}

}  // namespace
