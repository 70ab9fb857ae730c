// The command's output descriptor against real pipes, sockets and files: a lagging reader holds
// the writer back without a line lost or cut, a stop is seen while it stalls, and the file
// description the command was given keeps its flags. The library worker's lines wait for its
// pause, and nothing overtakes them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "agent/cli/EventWriter.h"
#include "agent/cli/OutputChannel.h"
#include "agent/cli/Sleeper.h"
#include "tests/support/TestUtil.h"

namespace {

using cli::OutputChannel;
using std::chrono::milliseconds;
using std::chrono::seconds;

enum class Kind { kPipe, kSocket };

const char* KindName(Kind kind)
{
    return kind == Kind::kPipe ? "Pipe" : "Socket";
}

void PrintTo(Kind kind, std::ostream* pOut)
{
    *pOut << KindName(kind);
}

// A pipe or a socket pair with as little room as the kernel allows, so a few lines fill it.
struct Ends {
    explicit Ends(Kind kind)
    {
        int fds[2];
        if (kind == Kind::kPipe) {
            EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
            fcntl(fds[1], F_SETPIPE_SZ, 4096);
        } else {
            EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
            int nSize = 4096;
            setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &nSize, sizeof(nSize));
            setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &nSize, sizeof(nSize));
        }
        nRead = fds[0];
        nWrite = fds[1];
    }
    ~Ends()
    {
        if (nRead >= 0) close(nRead);
        close(nWrite);
    }
    int nRead;
    int nWrite;
};

std::string Line(int i)
{
    std::string strLine = "dir add /srv/www/" + std::to_string(i) + "/";
    strLine.append(100, 'x');
    return strLine + "\n";
}

class OutputLag : public ::testing::TestWithParam<Kind> {};

TEST_P(OutputLag, ALaggingReaderHoldsTheWriterBackAndGetsEveryLineWhole)
{
    const int nLines = 2000;  // about 240 KB, far beyond the room the ends have
    Ends ends(GetParam());
    const int nFlags = fcntl(ends.nWrite, F_GETFL);
    std::atomic<int> nWritten(0);
    std::atomic<bool> bDone(false);
    std::thread writer([&] {
        OutputChannel channel(ends.nWrite);
        std::atomic<bool> bStopping(false);
        for (int i = 0; i < nLines; ++i) {
            const std::string strLine = Line(i);
            if (channel.Write(strLine.data(), strLine.size(), bStopping) != OutputChannel::Result::kWritten) break;
            ++nWritten;
        }
        bDone = true;
    });
    ASSERT_TRUE(testutil::WaitFor([&] { return nWritten > 0; }));
    EXPECT_FALSE(bDone) << "the writer cannot be through while nobody reads";
    // The descriptor the writer was given is shared with whoever else holds it: untouched.
    EXPECT_EQ(fcntl(ends.nWrite, F_GETFL), nFlags);

    std::string strAll;
    char szBuf[65536];
    std::string strExpected;
    for (int i = 0; i < nLines; ++i)
        strExpected += Line(i);
    while (strAll.size() < strExpected.size()) {
        const ssize_t n = read(ends.nRead, szBuf, sizeof(szBuf));
        if (n <= 0) break;
        strAll.append(szBuf, static_cast<size_t>(n));
    }
    writer.join();
    EXPECT_EQ(nWritten, nLines);
    EXPECT_TRUE(strAll == strExpected) << "lines lost, cut or out of order";
    EXPECT_EQ(fcntl(ends.nWrite, F_GETFL), nFlags);
}

TEST_P(OutputLag, AStopIsSeenWhileTheReaderStalls)
{
    Ends ends(GetParam());
    std::atomic<bool> bStopping(false);
    std::atomic<int> nWritten(0);
    std::atomic<bool> bDone(false);
    OutputChannel::Result result = OutputChannel::Result::kWritten;
    std::thread writer([&] {
        OutputChannel channel(ends.nWrite);
        const std::string strLine = Line(0);
        while ((result = channel.Write(strLine.data(), strLine.size(), bStopping)) == OutputChannel::Result::kWritten)
            ++nWritten;
        bDone = true;
    });
    ASSERT_TRUE(testutil::WaitFor([&] { return nWritten > 0; }));
    EXPECT_FALSE(bDone);
    const auto start = std::chrono::steady_clock::now();
    bStopping = true;
    EXPECT_TRUE(testutil::WaitFor([&] { return bDone.load(); }, seconds(5)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(2));
    writer.join();
    EXPECT_EQ(result, OutputChannel::Result::kDropped);
}

TEST_P(OutputLag, AReaderThatWentAwayFailsTheWrite)
{
    signal(SIGPIPE, SIG_IGN);  // as the command does
    Ends ends(GetParam());
    close(ends.nRead);
    ends.nRead = -1;
    OutputChannel channel(ends.nWrite);
    std::atomic<bool> bStopping(false);
    const std::string strLine = Line(0);
    EXPECT_EQ(channel.Write(strLine.data(), strLine.size(), bStopping), OutputChannel::Result::kFailed);
}

INSTANTIATE_TEST_SUITE_P(Ends, OutputLag, ::testing::Values(Kind::kPipe, Kind::kSocket),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(KindName(info.param)); });

TEST(OutputFile, ARegularFileIsAppendedToThroughTheDescriptorGiven)
{
    // Opened anew, the file would be written from offset 0 over what it holds.
    testutil::TempDir tmp;
    const std::string strPath = tmp / "out.log";
    testutil::WriteFile(strPath, "before\n");
    const int fd = open(strPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        OutputChannel channel(fd);
        std::atomic<bool> bStopping(false);
        EXPECT_EQ(channel.Write("line\n", 5, bStopping), OutputChannel::Result::kWritten);
    }
    EXPECT_EQ(write(fd, "after\n", 6), 6);
    close(fd);
    std::ifstream in(strPath);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "before\nline\nafter\n");
}

// What the read end holds now (it never waits).
std::string Available(int fd)
{
    std::string strAll;
    char szBuf[65536];
    ssize_t n;
    while ((n = read(fd, szBuf, sizeof(szBuf))) > 0)
        strAll.append(szBuf, static_cast<size_t>(n));
    return strAll;
}

// Runs fn on a thread named as the library names its worker.
void OnWorker(const std::function<void()>& fn)
{
    std::thread worker([&] {
        pthread_setname_np(pthread_self(), "file_watch");
        fn();
    });
    worker.join();
}

TEST(WorkerLines, WaitForTheWorkersPauseAndAreNeverOvertaken)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    FILE* pOut = fdopen(fds[1], "w");
    ASSERT_NE(pOut, nullptr);
    {
        cli::EventWriter writer(pOut, false);
        cli::InterruptibleSleeper sleeper([&] { writer.FlushHeld(); });

        OnWorker([&] {
            writer.Write("dir", "add", "/w/a");
            writer.Write("dir", "modify", "/w/a");
        });
        EXPECT_EQ(Available(fds[0]), "") << "the worker's run is written at its pause";
        // Another thread's line goes out at once, behind the ones that waited.
        writer.Write("proc", "modify", "/p/x");
        EXPECT_EQ(Available(fds[0]), "dir add /w/a\ndir modify /w/a\nproc modify /p/x\n");

        OnWorker([&] {
            writer.Write("dir", "add", "/w/b");
            sleeper.Sleep(1);
            EXPECT_EQ(Available(fds[0]), "dir add /w/b\n") << "a pause writes out what waits";
            sleeper.Interrupt();
            writer.Write("dir", "add", "/w/c");
            sleeper.Sleep(1000);  // returns at once, but not before the line is out
            EXPECT_EQ(Available(fds[0]), "dir add /w/c\n");
        });

        // A long run is not held past one pipe write's worth.
        std::string strWritten;
        OnWorker([&] {
            for (int i = 0; strWritten.empty() && i < 1000; ++i) {
                writer.Write("dir", "add", "/w/" + std::string(100, 'x') + std::to_string(i));
                strWritten = Available(fds[0]);
            }
        });
        EXPECT_GE(strWritten.size(), 4000u);
        EXPECT_LE(strWritten.size(), 4096u + 200u);
        EXPECT_EQ(strWritten.back(), '\n');
        writer.FlushHeld();
        const std::string strAll = strWritten + Available(fds[0]);
        EXPECT_EQ(writer.LineCount(), 5u + static_cast<uint64_t>(std::count(strAll.begin(), strAll.end(), '\n')));
    }
    fclose(pOut);
    close(fds[0]);
}

}  // namespace
