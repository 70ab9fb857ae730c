// The command's output descriptor against real pipes, sockets and files: a lagging reader holds
// the writer back without a line lost or cut, a stop is seen while it stalls, and the file
// description the command was given keeps its flags.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "agent/cli/OutputChannel.h"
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

}  // namespace
