// The command under faults and hostile input: a lost inotify queue is told on stderr, and no
// file name can break or forge a line of its text or JSON output.
#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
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
using testutil::WriteNumber;

bool WaitReady(CommandRunner& run)
{
    return run.WaitForErr([](const std::string& s) { return s.find("ready: ") != std::string::npos; }, seconds(20));
}

const char* const kQueueLimit = "/proc/sys/fs/inotify/max_queued_events";

// The descriptors of process pid include an inotify instance.
bool HasInotifyInstance(pid_t pid)
{
    const std::string strFds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* pDir = opendir(strFds.c_str());
    if (pDir == nullptr) return false;
    bool bFound = false;
    while (struct dirent* pEntry = readdir(pDir)) {
        if (pEntry->d_name[0] == '.') continue;
        char buf[64];
        const std::string strLink = strFds + "/" + pEntry->d_name;
        const ssize_t n = readlink(strLink.c_str(), buf, sizeof(buf));
        if (n > 0 && std::string(buf, static_cast<size_t>(n)) == "anon_inode:inotify") {
            bFound = true;
            break;
        }
    }
    closedir(pDir);
    return bFound;
}

// The pass takes 16 events per 200 ms, and an overflow shows only when the pass reaches it at
// the end of the queue: with the kernel's usual 16384 that is minutes away. The queue's size is
// fixed when an instance is made and the limit is machine-wide, so it is lowered only until the
// command's instance exists (other instances made in that moment get a small queue too: this
// test runs serially), and restored even when the test fails. Empty, with the reason in
// strWhyNot, when the limit cannot be lowered.
std::unique_ptr<CommandRunner> StartWithSmallQueue(const std::string& strRoot, std::string& strWhyNot)
{
    // A run of these tests in another build tree may hold the limit low for a moment: restoring
    // what it holds then would leave the machine with a 32-event queue.
    if (!testutil::WaitFor([] { return Inotify::GetCapability(IN_CAP_MAX_QUEUED_EVENTS) >= 1024; }, seconds(30))) {
        strWhyNot = "max_queued_events stays below 1024";
        return nullptr;
    }
    const uint32_t nOld = Inotify::GetCapability(IN_CAP_MAX_QUEUED_EVENTS);
    if (!WriteNumber(kQueueLimit, 32)) {
        strWhyNot = std::string("needs root (cannot write ") + kQueueLimit + ")";
        return nullptr;
    }
    struct Restore {
        uint32_t nValue;
        ~Restore() { EXPECT_TRUE(WriteNumber(kQueueLimit, nValue)) << "could not restore " << kQueueLimit; }
    } restore{nOld};
    std::unique_ptr<CommandRunner> pRun(new CommandRunner({strRoot}));
    EXPECT_TRUE(testutil::WaitFor([&] { return HasInotifyInstance(pRun->Pid()); }, seconds(20)))
        << "the command made no inotify instance";
    return pRun;
}

TEST(CommandFaults, QueueOverflowIsToldOnStderrAndTheCommandStillStopsAtOnce)
{
    testutil::TempDir tmp;
    const std::string strRoot = RealPath(tmp.Path());
    std::string strWhyNot;
    std::unique_ptr<CommandRunner> pRun = StartWithSmallQueue(strRoot, strWhyNot);
    if (!pRun) GTEST_SKIP() << strWhyNot;
    CommandRunner& run = *pRun;
    ASSERT_TRUE(WaitReady(run)) << run.ErrText();

    // Modify and close-write alternate, so no event merges with the one before it.
    const std::string strFile = strRoot + "/flood.log";
    for (int i = 0; i < 200; ++i) {
        int fd = open(strFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "x", 1), 1);
        close(fd);
    }
    EXPECT_TRUE(run.WaitForErrText("inotify queue overflow: events were lost (", seconds(20))) << run.ErrText();
    // Later events still come.
    testutil::WriteFile(strRoot + "/after.php");
    EXPECT_TRUE(run.WaitForOutLine("dir add " + strRoot + "/after.php", seconds(20)));
    const auto start = std::chrono::steady_clock::now();
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitExit(seconds(10)), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5)) << "the stop waited for the pass";
}

// The same small queue: files written while it overflows lose their events, and the rescan that
// follows the overflow reports them; stderr says that it runs and when it is done.
TEST(CommandFaults, AfterAnOverflowARescanReportsWhatChangedAndSaysWhenItIsDone)
{
    testutil::TempDir tmp;
    const std::string strRoot = RealPath(tmp.Path());
    testutil::MakeDir(strRoot + "/sub");
    std::string strWhyNot;
    std::unique_ptr<CommandRunner> pRun = StartWithSmallQueue(strRoot, strWhyNot);
    if (!pRun) GTEST_SKIP() << strWhyNot;
    CommandRunner& run = *pRun;
    ASSERT_TRUE(WaitReady(run)) << run.ErrText();

    std::vector<std::string> vecWritten;
    for (int i = 0; i < 200; ++i) {
        testutil::WriteFile(strRoot + "/flood.log", std::to_string(i));
        if (i % 10 == 0) {
            vecWritten.push_back(strRoot + (i % 20 == 0 ? "/sub/w" : "/w") + std::to_string(i) + ".php");
            testutil::WriteFile(vecWritten.back());
        }
    }
    EXPECT_TRUE(run.WaitForErrText("the watched trees are rescanned", seconds(20))) << run.ErrText();
    EXPECT_TRUE(run.WaitForErrText("the rescan of the watched trees is done", seconds(30))) << run.ErrText();
    for (const std::string& strPath : vecWritten) {
        EXPECT_TRUE(run.WaitForOut(
            [&](const std::string& s) { return s == "dir add " + strPath || s == "dir modify " + strPath; },
            seconds(10)))
            << strPath;
    }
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
