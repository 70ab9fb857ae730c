// The filewatch command end to end with its fanotify options: marks, monitor-all, containers, and
// what happens without CAP_SYS_ADMIN. The test process (and so the command it runs) lives in a
// private mount namespace, so the tmpfs mounts and every mark vanish with it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "tests/cli/CommandRunner.h"
#include "tests/cli/ProcessProbe.h"
#include "tests/support/KernelUtil.h"
#include "tests/support/TestUtil.h"

namespace {

using clitest::CommandRunner;
using clitest::Quote;
using clitest::Shell;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testutil::RealPath;

// Before main, while the process has a single thread.
[[maybe_unused]] const bool g_bPrivateNamespace = testutil::PrivateMountNamespace();

bool WaitReady(CommandRunner& run)
{
    return run.WaitForErr([](const std::string& s) { return s.compare(0, 7, "ready: ") == 0; }, seconds(20));
}

// This process's own name, as the command reads it for the events this process causes.
std::string OwnComm()
{
    std::string strName;
    std::ifstream("/proc/self/comm") >> strName;
    return strName;
}

std::string FileLine(const char* pszEvent, const std::string& strPath)
{
    return std::string("file ") + pszEvent + " " + strPath + " pid=" + std::to_string(getpid()) + " comm=" + OwnComm();
}

size_t Count(const std::vector<std::string>& vecLines, const std::string& strLine)
{
    return static_cast<size_t>(std::count(vecLines.begin(), vecLines.end(), strLine));
}

void ReadOnce(const std::string& strPath)
{
    int fd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strPath;
    close(fd);
}

void Append(const std::string& strPath)
{
    int fd = open(strPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strPath;
    ASSERT_EQ(write(fd, "x", 1), 1);
    close(fd);
}

struct MarkCase {
    const char* pszName;
    const char* pszSuffix;
    bool bOpen;
    bool bModify;
};

void PrintTo(const MarkCase& c, std::ostream* pOut)
{
    *pOut << c.pszName;
}

class CommandMark : public ::testing::TestWithParam<MarkCase> {};

// The process that acts is named with its pid: here it is this test process itself, which stays
// alive, so its name can be read when the event arrives.
TEST_P(CommandMark, ReportsTheEventTypesAskedForWithTheActingProcess)
{
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    const MarkCase& c = GetParam();
    testutil::TempDir dir;
    testutil::TmpfsMount mount(dir.Path());
    const std::string strFile = RealPath(dir.Path()) + "/config.php";
    testutil::WriteFile(strFile, "a");
    const std::string strMarker = RealPath(dir.Path()) + "/marker";
    testutil::WriteFile(strMarker);
    CommandRunner run({"--mark", strFile + c.pszSuffix, "--mark", strMarker + ":open"});
    ASSERT_TRUE(WaitReady(run)) << run.ErrText();

    ReadOnce(strFile);
    Append(strFile);
    // Events are read in order: once the marker's is there, those of the file would be too.
    ReadOnce(strMarker);
    ASSERT_TRUE(run.WaitForOutLine(FileLine("open", strMarker))) << run.ErrText();
    std::vector<std::string> vecOut = run.Out();
    EXPECT_EQ(Count(vecOut, FileLine("open", strFile)) > 0, c.bOpen);
    EXPECT_EQ(Count(vecOut, FileLine("modify", strFile)) > 0, c.bModify);
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Types, CommandMark,
                         ::testing::Values(MarkCase{"both", "", true, true}, MarkCase{"open", ":open", true, false},
                                           MarkCase{"modify", ":modify", false, true}),
                         [](const ::testing::TestParamInfo<MarkCase>& info) {
                             return std::string(info.param.pszName);
                         });

// sed -i and editors write a new file and rename it over the old one; a mark sits on the old
// inode. The file must go on being reported under its path.
TEST(CommandMarkReplaced, AFileReplacedByRenameIsStillReported)
{
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    testutil::TempDir dir;
    testutil::TmpfsMount mount(dir.Path());
    const std::string strDir = RealPath(dir.Path());
    const std::string strFile = strDir + "/index.php";
    testutil::WriteFile(strFile, "old");
    CommandRunner run({"--mark", strFile + ":open"});
    ASSERT_TRUE(WaitReady(run)) << run.ErrText();
    const std::string strLine = FileLine("open", strFile);
    ReadOnce(strFile);
    ASSERT_TRUE(run.WaitForOutLine(strLine)) << run.ErrText();

    const std::vector<std::string> replacements = {
        "sed -i s/old/new/ " + Quote(strFile),
        "echo other > " + Quote(strDir + "/upload.tmp") + " && mv " + Quote(strDir + "/upload.tmp") + " " +
            Quote(strFile),
        "rm " + Quote(strFile) + " && echo again > " + Quote(strFile),
    };
    size_t nExpected = 1;
    for (const std::string& strReplace : replacements) {
        ASSERT_EQ(Shell(strReplace), 0) << strReplace;
        ++nExpected;
        // The new file is marked a moment after it appears: read until the mark shows.
        EXPECT_TRUE(testutil::WaitFor(
            [&] {
                ReadOnce(strFile);
                return run.WaitForAllOut(
                    [&](const std::vector<std::string>& v) { return Count(v, strLine) >= nExpected; },
                    milliseconds(100));
            },
            seconds(5)))
            << "not reported after: " << strReplace;
        nExpected = Count(run.Out(), strLine);
    }
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitExit(), 0);
}

// ln -s over a marked file: stderr says so, and the file the name leads to now is reported
// under the name; a link into /proc is said and not followed.
TEST(CommandMarkReplaced, ANameReplacedByALinkIsSaidAndReportedUnderTheName)
{
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    testutil::TempDir dir;
    testutil::TmpfsMount mount(dir.Path());
    const std::string strDir = RealPath(dir.Path());
    const std::string strFile = strDir + "/config.php";
    const std::string strAway = strDir + "/away.php";
    testutil::WriteFile(strFile, "a");
    testutil::WriteFile(strAway, "b");
    CommandRunner run({"--mark", strFile + ":open"});
    ASSERT_TRUE(WaitReady(run)) << run.ErrText();

    ASSERT_EQ(Shell("cd " + Quote(strDir) + " && ln -sf away.php config.php"), 0);
    ASSERT_TRUE(run.WaitForErrText(strFile + " was replaced by a link to " + strAway +
                                   ": that is marked now, and reported as " + strFile))
        << run.ErrText();
    const std::string strLine = FileLine("open", strFile);
    const int kReads = 5;
    for (int i = 0; i < kReads; ++i) {
        ReadOnce(strFile);
        EXPECT_TRUE(run.WaitForAllOut(
            [&](const std::vector<std::string>& v) { return Count(v, strLine) > static_cast<size_t>(i); }, seconds(5)))
            << "read " << i;
    }
    EXPECT_EQ(Count(run.Out(), FileLine("open", strAway)), 0u);

    ASSERT_EQ(Shell("ln -sf /proc/version " + Quote(strFile)), 0);
    EXPECT_TRUE(run.WaitForErrText(strFile +
                                   " was replaced by a link to /proc/version, which is not followed (it leads into a "
                                   "proc file system): " +
                                   strFile + " is not watched until it is a file again"))
        << run.ErrText();
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitExit(), 0);
}

TEST(CommandMonitorAll, RoutesModificationsOnEveryMountByPrefix)
{
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    testutil::TempDir dir;
    const std::string strBase = RealPath(dir.Path());
    testutil::MakeDir(strBase + "/www");
    testutil::MakeDir(strBase + "/other");
    testutil::TmpfsMount mountWww(strBase + "/www");
    testutil::TmpfsMount mountOther(strBase + "/other");
    CommandRunner run({"--monitor-all", "--proc", strBase + "/www/"});
    ASSERT_TRUE(WaitReady(run)) << run.ErrText();

    testutil::WriteFile(strBase + "/other/skip.php");
    testutil::WriteFile(strBase + "/www/shell.php");
    EXPECT_TRUE(run.WaitForOutLine("proc modify " + strBase + "/www/shell.php")) << run.ErrText();
    EXPECT_EQ(Count(run.Out(), "proc modify " + strBase + "/other/skip.php"), 0u);
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitExit(), 0);
}

// The event records the command's "Fanotify" threads have read so far (24 bytes each; they read
// nothing else without --mark).
uint64_t FanotifyRecordsRead(pid_t pid)
{
    return clitest::ThreadBytesRead(pid, "Fanotify") / 24;
}

// The command's lines go to a file on a mount --monitor-all marks: writing them costs no event,
// before and after SIGHUP reopens the file (logrotate), while a write by another process beside it
// is still reported. The lines come from a directory on an unmarked ramfs.
TEST(CommandMonitorAll, ItsOwnOutputOnAMarkedMountCostsNoEvent)
{
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    testutil::TempDir dir;
    const std::string strBase = RealPath(dir.Path());
    testutil::MakeDir(strBase + "/log");
    testutil::MakeDir(strBase + "/www");
    testutil::TmpfsMount mountLog(strBase + "/log");
    clitest::RamfsMount mountWww(strBase + "/www");
    const std::string strOutput = strBase + "/log/lines";
    CommandRunner run({"--monitor-all", "--output", strOutput, strBase + "/www"});
    ASSERT_TRUE(WaitReady(run)) << run.ErrText();

    const int kFiles = 64;
    size_t nLines = clitest::LinesIn(strOutput);
    for (int nRound = 0; nRound < 2; ++nRound) {
        const uint64_t nRead = FanotifyRecordsRead(run.Pid());
        for (int i = 0; i < kFiles; ++i)
            testutil::WriteFile(strBase + "/www/" + std::to_string(nRound) + "-" + std::to_string(i) + ".php");
        ASSERT_TRUE(testutil::WaitFor([&] { return clitest::LinesIn(strOutput) >= nLines + kFiles; }, seconds(20)))
            << "round " << nRound << ": " << clitest::LinesIn(strOutput) << " lines";
        // Events are read in order: once the sibling's line is written, every line before it was
        // read by the fanotify thread if it made an event.
        const std::string strSibling = strBase + "/log/sibling-" + std::to_string(nRound);
        ASSERT_EQ(Shell("echo x > " + Quote(strSibling)), 0);
        ASSERT_TRUE(testutil::WaitFor([&] {
            std::ifstream in(strOutput);
            std::string strLine;
            while (std::getline(in, strLine)) {
                if (strLine == "proc modify " + strSibling) return true;
            }
            return false;
        })) << "round "
            << nRound;
        EXPECT_LE(FanotifyRecordsRead(run.Pid()) - nRead, 2u)
            << "round " << nRound << ": the sibling's events and none of the " << kFiles << " lines'";

        ASSERT_NO_FATAL_FAILURE(clitest::RotateOutput(run, strOutput));
        nLines = 0;
    }
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitExit(), 0);
}

// A container as any runtime makes one (new mount and pid namespaces, its own tmpfs): a file
// written inside is reported under the host path that leads to it.
TEST(CommandContainers, AFileWrittenInsideAContainerIsReportedUnderItsHostPath)
{
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    testutil::TempDir dir;
    const std::string strData = RealPath(dir.Path()) + "/data";
    testutil::MakeDir(strData);
    CommandRunner run({"--containers"});
    ASSERT_TRUE(WaitReady(run)) << run.ErrText();

    // The container writes until it is told to stop: its mounts are marked a few seconds after it starts.
    const std::string strStop = RealPath(dir.Path()) + "/stop";
    testutil::ScriptProcess container(testutil::ContainerArgs(
        "mount -t tmpfs tmpfs " + strData,
        "while [ ! -e " + strStop + " ]; do echo x >> " + strData + "/inside.txt; sleep 0.2; done"));
    unsigned int nInit = 0;
    ASSERT_TRUE(testutil::WaitFor([&] { return (nInit = testutil::ContainerInitOf(container.Pid())) != 0; }));
    const std::string strLine = "proc modify /proc/" + std::to_string(nInit) + "/root" + strData + "/inside.txt";
    EXPECT_TRUE(run.WaitForOutLine(strLine, seconds(20))) << run.ErrText();
    testutil::WriteFile(strStop);
    container.CloseInput();
    EXPECT_EQ(container.Wait(), 0);
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitExit(), 0);
}

// A container whose init writes a probe file until the test creates "go" (so the test knows its
// mounts are marked), then runs strAfter.
std::vector<std::string> ProbingContainer(const std::string& strDir, const std::string& strAfter)
{
    const std::string strData = strDir + "/data";
    return testutil::ContainerArgs(
        "mount -t tmpfs tmpfs " + strData,
        "while [ ! -e " + strDir + "/go ]; do echo x >> " + strData + "/probe; sleep 0.1; done; " + strAfter);
}

// Twenty writers in a container, each its own process that exits at once: all are reported
// under their host paths, though none lives until its event is handled.
TEST(CommandContainers, EveryShortLivedWriterInsideIsReported)
{
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    testutil::TempDir dir;
    const std::string strDir = RealPath(dir.Path());
    testutil::MakeDir(strDir + "/data");
    CommandRunner run({"--monitor-all", "--containers", "--proc", "/proc/"});
    ASSERT_TRUE(WaitReady(run)) << run.ErrText();
    testutil::ScriptProcess container(ProbingContainer(
        strDir, "for i in $(seq 1 20); do /bin/sh -c \"echo x >> " + strDir + "/data/w$i\"; done; read a; true"));
    unsigned int nInit = 0;
    ASSERT_TRUE(testutil::WaitFor([&] { return (nInit = testutil::ContainerInitOf(container.Pid())) != 0; }));
    const std::string strRoot = "/proc/" + std::to_string(nInit) + "/root" + strDir + "/data";
    ASSERT_TRUE(run.WaitForOutLine("proc modify " + strRoot + "/probe", seconds(20))) << run.ErrText();
    testutil::WriteFile(strDir + "/go");
    auto missing = [&](const std::vector<std::string>& vecOut) {
        size_t nMissing = 0;
        for (int i = 1; i <= 20; ++i)
            nMissing += Count(vecOut, "proc modify " + strRoot + "/w" + std::to_string(i)) == 0 ? 1 : 0;
        return nMissing;
    };
    EXPECT_TRUE(
        run.WaitForAllOut([&](const std::vector<std::string>& vecOut) { return missing(vecOut) == 0; }, seconds(20)))
        << missing(run.Out()) << " of 20 not reported; " << run.ErrText();
    container.CloseInput();
    EXPECT_EQ(container.Wait(), 0);
    run.Signal(SIGTERM);
    // A sanitizer's report in the command shows only in its stderr (tsan exits with 66).
    EXPECT_EQ(run.WaitExit(), 0) << run.ErrText();
}

// The container's init writes once more and exits at once, long after its last event was
// resolved: by the time the write is handled no container is known for it, and the command says
// so, once, with the count and the reason.
TEST(CommandContainers, AWriteJustBeforeTheExitIsDeliveredUnderThePathItHad)
{
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    testutil::TempDir dir;
    const std::string strDir = RealPath(dir.Path());
    testutil::MakeDir(strDir + "/data");
    CommandRunner run({"--containers"});
    ASSERT_TRUE(WaitReady(run)) << run.ErrText();
    testutil::ScriptProcess container(ProbingContainer(strDir, "sleep 0.6; echo x > " + strDir + "/data/last"));
    unsigned int nInit = 0;
    ASSERT_TRUE(testutil::WaitFor([&] { return (nInit = testutil::ContainerInitOf(container.Pid())) != 0; }));
    const std::string strRoot = "/proc/" + std::to_string(nInit) + "/root" + strDir + "/data";
    ASSERT_TRUE(run.WaitForOutLine("proc modify " + strRoot + "/probe", seconds(20))) << run.ErrText();
    testutil::WriteFile(strDir + "/go");
    EXPECT_EQ(container.Wait(), 0);
    EXPECT_TRUE(run.WaitForOutLine("proc modify " + strRoot + "/last", seconds(20))) << run.ErrText();
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitExit(), 0);
    EXPECT_EQ(run.ErrText().find("container events dropped: "), std::string::npos) << run.ErrText();
}

TEST(CommandWithoutCapSysAdmin, FanotifyOptionsSayToRunAsRootAndDirectoriesStillWork)
{
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    testutil::TempDir dir;
    const std::string strDir = RealPath(dir.Path());
    testutil::WriteFile(strDir + "/marked");
    clitest::RunOptions opts;
    opts.bDropSysAdmin = true;
    {
        CommandRunner run({"--mark", strDir + "/marked", "--monitor-all", strDir}, opts);
        ASSERT_TRUE(WaitReady(run)) << run.ErrText();
        std::vector<std::string> vecErr = run.Err();
        ASSERT_EQ(vecErr.size(), 2u) << run.ErrText();  // the reason, then "ready"
        EXPECT_NE(vecErr[0].find("CAP_SYS_ADMIN: run as root"), std::string::npos) << vecErr[0];
        EXPECT_NE(vecErr[0].find("directories are still watched"), std::string::npos) << vecErr[0];
        testutil::WriteFile(strDir + "/new.php");
        EXPECT_TRUE(run.WaitForOutLine("dir add " + strDir + "/new.php"));
        run.Signal(SIGTERM);
        EXPECT_EQ(run.WaitExit(), 0);
    }
    {
        CommandRunner run({"--mark", strDir + "/marked"}, opts);
        EXPECT_EQ(run.WaitExit(), 1);
        EXPECT_NE(run.ErrText().find("run as root"), std::string::npos) << run.ErrText();
    }
}

}  // namespace
