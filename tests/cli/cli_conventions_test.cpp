// The command's conventions end to end: --version, the path filters, --timestamps, --output with
// SIGHUP, --from-file, the standard descriptors it finds closed, a failing output, and the
// service manager's notifications. The built binary on real temporary trees.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "base/UniqueFd.h"
#include "tests/cli/CommandRunner.h"
#include "tests/support/TestUtil.h"

namespace {

using clitest::CommandRunner;
using clitest::RunOptions;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testutil::RealPath;

// The tests start the command with the options under test, and those that watch a tree wait for
// the ready line or the readiness message before they go on, since a change made earlier could be
// missed. Events are then awaited on the runner's streams or in the output file. Through puts sh
// in front of the command to alter its descriptors, and FdTarget looks at them from outside. Where
// a signal ends the run, the exit code must be 0.
bool WaitReady(CommandRunner& run)
{
    return run.WaitForErr([](const std::string& s) { return s.find("ready: ") != std::string::npos; }, seconds(20));
}

// Runs the command through sh, which sets up its descriptors with REDIRECTIONS first.
RunOptions Through(const std::string& strRedirections)
{
    RunOptions opts;
    // exec puts the command in the place of sh, under the same pid, so that Signal and FdTarget
    // reach the command itself. Through(">/dev/full") runs exec "$0" "$@" >/dev/full.
    opts.vecWrapper = {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + strRedirections};
    return opts;
}

// Reads the file afresh at each call, so a waiting loop can repeat it; a missing file gives no
// lines.
std::vector<std::string> FileLines(const std::string& strPath)
{
    std::vector<std::string> vecLines;
    std::ifstream in(strPath);
    for (std::string strLine; std::getline(in, strLine);)
        vecLines.push_back(strLine);
    return vecLines;
}

bool HasLine(const std::vector<std::string>& vecLines, const std::string& strLine)
{
    return std::find(vecLines.begin(), vecLines.end(), strLine) != vecLines.end();
}

std::string FdTarget(pid_t pid, int fd)
{
    char sz[4096];
    const std::string strLink = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    // readlink adds no terminating zero, so the length comes from n. A closed descriptor has no
    // link and gives an empty string.
    ssize_t n = readlink(strLink.c_str(), sz, sizeof(sz));
    return n > 0 ? std::string(sz, static_cast<size_t>(n)) : std::string();
}

// ---------------------------------------------------------------------------------------------

TEST(CommandConventions, VersionPrintsTheProjectVersion)
{
    CommandRunner run({"--version"});
    EXPECT_EQ(run.WaitExit(), 0);
    EXPECT_EQ(run.Out(), std::vector<std::string>{"filewatch " FILEWATCH_VERSION});
}

TEST(CommandConventions, ExcludedDirectoriesAreNotWatchedAndOnlyIncludedPathsReported)
{
    testutil::TempDir tmp;
    const std::string strRoot = RealPath(tmp.Path());
    testutil::MakeDir(strRoot + "/cache");
    testutil::MakeDir(strRoot + "/cache/deep");
    testutil::MakeDir(strRoot + "/app");
    // The exclude pattern matches cache and what lies below it, but not a name such as cached. Of
    // the four directories 2 remain, the root and app, although neither path ends in .php: the
    // include pattern only picks the paths to report.
    CommandRunner run({"--exclude", "/cache(/|$)", "--include", "\\.php$", strRoot});
    ASSERT_TRUE(WaitReady(run)) << run.ErrText();
    // The root and app: the excluded tree cost no watch.
    EXPECT_TRUE(run.WaitForErrText("ready: 2 directories watched", milliseconds(0))) << run.ErrText();

    // x.php matches the include pattern, so only the exclude can keep it out; notes.txt lies in a
    // watched directory, so only the include can.
    testutil::WriteFile(strRoot + "/cache/deep/x.php");
    testutil::WriteFile(strRoot + "/app/notes.txt");
    testutil::WriteFile(strRoot + "/app/index.php");  // the marker: what came before it is in
    ASSERT_TRUE(run.WaitForOutLine("dir add " + strRoot + "/app/index.php")) << run.ErrText();
    for (const std::string& strLine : run.Out()) {
        EXPECT_EQ(strLine.find("/cache/"), std::string::npos) << strLine;
        EXPECT_EQ(strLine.find("notes.txt"), std::string::npos) << strLine;
    }
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitExit(), 0);
}

TEST(CommandConventions, TimestampsPrecedeEachTextLine)
{
    testutil::TempDir tmp;
    const std::string strRoot = RealPath(tmp.Path());
    CommandRunner run({"--timestamps", strRoot});
    ASSERT_TRUE(WaitReady(run)) << run.ErrText();
    testutil::WriteFile(strRoot + "/a.php");
    const std::regex line("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d dir add " + strRoot +
                          "/a\\.php");
    EXPECT_TRUE(run.WaitForOut([&](const std::string& s) { return std::regex_match(s, line); }, seconds(10)))
        << (run.Out().empty() ? std::string("no line") : run.Out()[0]);
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitExit(), 0);
}

TEST(CommandConventions, OutputIsAppendedAndReopenedOnSighup)
{
    testutil::TempDir watched;
    testutil::TempDir logs;
    const std::string strRoot = RealPath(watched.Path());
    // The log has a directory of its own, because in the watched tree its own writes could be
    // reported as events too.
    const std::string strLog = logs / "events.log";
    testutil::WriteFile(strLog, "earlier line\n");
    CommandRunner run({"--output", strLog, strRoot});
    ASSERT_TRUE(WaitReady(run)) << run.ErrText();

    testutil::WriteFile(strRoot + "/before.php");
    ASSERT_TRUE(testutil::WaitFor([&] { return HasLine(FileLines(strLog), "dir add " + strRoot + "/before.php"); },
                                  seconds(10)));
    EXPECT_EQ(FileLines(strLog)[0], "earlier line");
    EXPECT_TRUE(run.Out().empty());

    // What logrotate does: move the file away, then SIGHUP.
    ASSERT_EQ(rename(strLog.c_str(), (strLog + ".1").c_str()), 0);
    run.Signal(SIGHUP);
    // The new file shows that the signal has been acted on. Without this wait, after.php could
    // still be reported into the renamed file, since an open descriptor follows the file and not
    // its name.
    ASSERT_TRUE(testutil::WaitFor([&] { return access(strLog.c_str(), F_OK) == 0; }, seconds(10)));
    testutil::WriteFile(strRoot + "/after.php");
    EXPECT_TRUE(testutil::WaitFor([&] { return HasLine(FileLines(strLog), "dir add " + strRoot + "/after.php"); },
                                  seconds(10)));
    EXPECT_FALSE(HasLine(FileLines(strLog + ".1"), "dir add " + strRoot + "/after.php"));
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitExit(), 0) << run.ErrText();
}

// Without --output there is no file to reopen, and SIGHUP is a stop. Left to its default action,
// the signal would give 128 + 1 = 129 instead of 0.
TEST(CommandConventions, SighupWithoutOutputStopsCleanly)
{
    testutil::TempDir tmp;
    CommandRunner run({tmp.Path()});
    ASSERT_TRUE(WaitReady(run)) << run.ErrText();
    run.Signal(SIGHUP);
    EXPECT_EQ(run.WaitExit(), 0);
}

TEST(CommandConventions, DirectoriesAreReadFromAFileOrStdin)
{
    testutil::TempDir tmp;
    const std::string strRoot = RealPath(tmp.Path());
    testutil::MakeDir(strRoot + "/one");
    testutil::MakeDir(strRoot + "/two");
    const std::string strList = strRoot + "/dirs.txt";
    // The empty line between the two paths must be passed over: the count expected below is 2.
    testutil::WriteFile(strList, strRoot + "/one\n\n" + strRoot + "/two\n");
    for (const bool bStdin : {false, true}) {
        SCOPED_TRACE(bStdin ? "stdin" : "file");
        std::unique_ptr<CommandRunner> pRun;
        if (bStdin) {
            // The runner has put /dev/null on stdin; the redirection in sh comes later and
            // replaces it with the list.
            pRun.reset(new CommandRunner({"--from-file", "-"}, Through("<'" + strList + "'")));
        } else {
            pRun.reset(new CommandRunner({"--from-file", strList}));
        }
        ASSERT_TRUE(WaitReady(*pRun)) << pRun->ErrText();
        EXPECT_TRUE(pRun->WaitForErrText("ready: 2 directories watched", milliseconds(0))) << pRun->ErrText();
        testutil::WriteFile(strRoot + "/two/a.php");
        EXPECT_TRUE(pRun->WaitForOutLine("dir add " + strRoot + "/two/a.php"));
        pRun->Signal(SIGTERM);
        EXPECT_EQ(pRun->WaitExit(), 0);
    }
}

TEST(CommandConventions, ClosedStandardDescriptorsAreOpenedOnDevNull)
{
    testutil::TempDir tmp;
    const std::string strRoot = RealPath(tmp.Path());
    // Closes stdin and stdout but leaves stderr, which carries the ready line. Left closed,
    // numbers 0 and 1 would go to the next files the command opens, and output could end up in one
    // of them.
    CommandRunner run({strRoot}, Through("<&- >&-"));
    ASSERT_TRUE(WaitReady(run)) << run.ErrText();
    EXPECT_EQ(FdTarget(run.Pid(), 0), "/dev/null");
    EXPECT_EQ(FdTarget(run.Pid(), 1), "/dev/null");
    // The lines go nowhere, but the command goes on and still hears its signals.
    testutil::WriteFile(strRoot + "/a.php");
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitExit(), 0) << run.ErrText();
}

TEST(CommandConventions, AFailingOutputIsSaidOnceAndExitsOne)
{
    testutil::TempDir tmp;
    const std::string strRoot = RealPath(tmp.Path());
    // Writes to /dev/full fail with ENOSPC. The ready line goes to stderr, so it still arrives.
    CommandRunner run({strRoot}, Through(">/dev/full"));
    ASSERT_TRUE(WaitReady(run)) << run.ErrText();
    testutil::WriteFile(strRoot + "/a.php");
    EXPECT_EQ(run.WaitExit(seconds(20)), 1) << run.ErrText();
    int nSaid = 0;
    for (const std::string& s : run.Err())
        nSaid += s == "filewatch: cannot write to stdout: No space left on device";
    EXPECT_EQ(nSaid, 1) << run.ErrText();
}

TEST(CommandConventions, TellsTheServiceManagerWhenReadyAndWhenStopping)
{
    testutil::TempDir tmp;
    const std::string strRoot = RealPath(tmp.Path());
    testutil::MakeDir(strRoot + "/tree");
    testutil::MakeDir(strRoot + "/tree/a");
    const std::string strSocket = strRoot + "/notify";
    // Bound before the command starts, so that its first message finds the socket. Each recv on a
    // datagram socket takes one whole message.
    UniqueFd sock(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(sock);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(strSocket.size(), sizeof(addr.sun_path));
    memcpy(addr.sun_path, strSocket.c_str(), strSocket.size());
    ASSERT_EQ(bind(sock.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)), 0) << strerror(errno);
    auto receive = [&]() -> std::string {
        struct pollfd pfd = {sock.get(), POLLIN, 0};
        if (poll(&pfd, 1, 20000) != 1) return "(nothing within 20 s)";
        char sz[256];
        ssize_t n = recv(sock.get(), sz, sizeof(sz), 0);
        return n > 0 ? std::string(sz, static_cast<size_t>(n)) : "(recv failed)";
    };

    setenv("NOTIFY_SOCKET", strSocket.c_str(), 1);
    CommandRunner run({strRoot + "/tree"});
    // The child got its copy of the environment at the fork in the constructor, so the variable
    // can go now, before it reaches a later child.
    unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(receive(), "READY=1");
    // Only once the first walks are over: the ready line was written before, though the reader
    // of the pipe may not have taken it yet.
    EXPECT_TRUE(run.WaitForErrText("ready: 2 directories watched", seconds(10))) << run.ErrText();
    run.Signal(SIGTERM);
    EXPECT_EQ(receive(), "STOPPING=1");
    EXPECT_EQ(run.WaitExit(), 0);
}

}  // namespace
