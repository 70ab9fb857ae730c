// The command under faults and hostile input: a lost inotify queue is told on stderr at once and
// caught up, and no
// file name can break or forge a line of its text or JSON output.
#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/cli/Escape.h"
#include "inotify/InotifyUtil.h"
#include "tests/cli/CommandRunner.h"
#include "tests/support/TestUtil.h"

namespace {

using clitest::CommandRunner;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testutil::RealPath;

bool WaitReady(CommandRunner& run)
{
    return run.WaitForErr([](const std::string& s) { return s.find("ready: ") != std::string::npos; }, seconds(20));
}

// The command stopped (SIGSTOP) while more files are created than the kernel's queue holds
// (each gives IN_CREATE and IN_CLOSE_WRITE), then continued: the machine's limit stays as it is.
// Returns the files and sets tContinued to the moment of SIGCONT; empty when the queue is too
// long to overflow in a test.
std::vector<std::string> OverflowWhileStopped(CommandRunner& run, const std::string& strDir,
                                              std::chrono::steady_clock::time_point& tContinued)
{
    const uint32_t nQueue = Inotify::GetCapability(IN_CAP_MAX_QUEUED_EVENTS);
    std::vector<std::string> vecPaths;
    if (nQueue > 100000) return vecPaths;
    run.Signal(SIGSTOP);
    for (uint32_t i = 0; i < nQueue / 2 + 500; ++i) {
        vecPaths.push_back(strDir + "/f" + std::to_string(i) + ".php");
        const int fd = open(vecPaths.back().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
    }
    tContinued = std::chrono::steady_clock::now();
    run.Signal(SIGCONT);
    return vecPaths;
}

TEST(CommandFaults, QueueOverflowIsToldOnStderrWithinASecondAndTheCommandStillStopsAtOnce)
{
    testutil::TempDir tmp;
    const std::string strRoot = RealPath(tmp.Path());
    CommandRunner run({strRoot});
    ASSERT_TRUE(WaitReady(run)) << run.ErrText();
    std::chrono::steady_clock::time_point tContinued;
    if (OverflowWhileStopped(run, strRoot, tContinued).empty()) GTEST_SKIP() << "max_queued_events is too large";
    ASSERT_TRUE(run.WaitForErrText("inotify queue overflow: events were lost (", seconds(20))) << run.ErrText();
    EXPECT_LT(std::chrono::steady_clock::now() - tContinued, milliseconds(1000))
        << "said when the first drain after the stop met it, not when the paced delivery got there";
    // Later events still come.
    testutil::WriteFile(strRoot + "/after.php");
    EXPECT_TRUE(run.WaitForOut(
        [&](const std::string& s) {
            return s == "dir add " + strRoot + "/after.php" || s == "dir modify " + strRoot + "/after.php";
        },
        seconds(20)));
    const auto start = std::chrono::steady_clock::now();
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitExit(seconds(10)), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5)) << "the stop waited for the pass";
}

// After the overflow the rescan reports every file once; what the drain read for them before is
// not replayed. stderr says that it runs and when it is done.
TEST(CommandFaults, AfterAnOverflowARescanReportsEveryFileOnceAndSaysWhenItIsDone)
{
    testutil::TempDir tmp;
    const std::string strRoot = RealPath(tmp.Path());
    testutil::MakeDir(strRoot + "/sub");
    CommandRunner run({strRoot});
    ASSERT_TRUE(WaitReady(run)) << run.ErrText();
    std::chrono::steady_clock::time_point tContinued;
    const std::vector<std::string> vecPaths = OverflowWhileStopped(run, strRoot + "/sub", tContinued);
    if (vecPaths.empty()) GTEST_SKIP() << "max_queued_events is too large";
    EXPECT_TRUE(run.WaitForErrText("the watched trees are rescanned", seconds(20))) << run.ErrText();
    EXPECT_TRUE(run.WaitForErrText("the rescan of the watched trees is done", seconds(60))) << run.ErrText();
    const std::set<std::string> setWanted(vecPaths.begin(), vecPaths.end());
    auto reported = [&](const std::string& s, std::string& strPath) {
        for (const char* pszKind : {"dir add ", "dir modify "}) {
            if (s.compare(0, strlen(pszKind), pszKind) == 0) {
                strPath = s.substr(strlen(pszKind));
                return setWanted.count(strPath) != 0;
            }
        }
        return false;
    };
    auto allSeen = [&] {
        std::set<std::string> setSeen;
        std::string strPath;
        for (const std::string& s : run.Out()) {
            if (reported(s, strPath)) setSeen.insert(strPath);
        }
        return setSeen.size() == setWanted.size();
    };
    EXPECT_TRUE(testutil::WaitFor(allSeen, seconds(60), milliseconds(250))) << "not every file was reported";
    // The paced delivery would now have replayed what the drain read, had it been kept.
    testutil::WriteFile(strRoot + "/marker.php");
    EXPECT_TRUE(run.WaitForOutLine("dir add " + strRoot + "/marker.php", seconds(20)));
    std::map<std::string, int> mapLines;
    std::string strPath;
    for (const std::string& s : run.Out()) {
        if (reported(s, strPath)) ++mapLines[strPath];
    }
    size_t nOverTwo = 0;
    for (const auto& entry : mapLines)
        nOverTwo += entry.second > 2 ? 1 : 0;
    EXPECT_EQ(nOverTwo, 0u) << "files reported more than twice";
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitExit(seconds(10)), 0);
}

const std::vector<std::string> kHostileNames = {
    "line\nbreak.php",
    "x\ndir add etc-passwd",
    "\r\x1b[2K\x1b[31mred\x07\x7f\t.php",
    "bad\xff\xfe\xc3(\xed\xa0\x80.php",
    "\xc2\x85next-line-c1",
    "--help",
    "-rf",
    " \"quoted\" 'single' ",
    "back\\slash\\n.php",
    "\",\"path\":\"forged\"}\n{\"time_ms\":0",
    std::string(NAME_MAX, 'n'),
};

class CommandHostileNames : public ::testing::TestWithParam<bool> {};

TEST_P(CommandHostileNames, EveryNameIsOneWholeLine)
{
    const bool bJson = GetParam();
    testutil::TempDir tmp;
    const std::string strRoot = RealPath(tmp.Path());
    std::vector<std::string> vecArgs;
    if (bJson) vecArgs.push_back("--json");
    vecArgs.push_back(strRoot);
    CommandRunner run(vecArgs);
    ASSERT_TRUE(WaitReady(run)) << run.ErrText();
    for (const std::string& strName : kHostileNames)
        testutil::WriteFile(strRoot + "/" + strName, "");
    for (const std::string& strName : kHostileNames) {
        const std::string strPath = strRoot + "/" + strName;
        if (bJson) {
            const std::string strTail = ",\"path\":" + cli::JsonString(strPath) + "}";
            EXPECT_TRUE(run.WaitForOut(
                [&](const std::string& s) {
                    return s.find("\"event\":\"add\"") != std::string::npos && s.size() >= strTail.size() &&
                           s.compare(s.size() - strTail.size(), strTail.size(), strTail) == 0;
                },
                seconds(20)))
                << cli::JsonString(strPath);
        } else {
            EXPECT_TRUE(run.WaitForOutLine("dir add " + cli::EscapeText(strPath), seconds(20)))
                << cli::EscapeText(strPath);
        }
    }
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitExit(), 0);
    // Every line is an event line of the command's own, and holds no control byte.
    for (const std::string& s : run.Out()) {
        if (bJson) {
            EXPECT_TRUE(s.compare(0, 11, "{\"time_ms\":") == 0 && s.back() == '}') << s;
        } else {
            EXPECT_EQ(s.compare(0, 4, "dir "), 0) << s;
            EXPECT_NE(s.find(" " + strRoot + "/"), std::string::npos) << s;
        }
        for (unsigned char c : s)
            EXPECT_TRUE(c >= 0x20 && c != 0x7f) << "control byte in: " << s;
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, CommandHostileNames, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Json" : "Text"; });

}  // namespace
