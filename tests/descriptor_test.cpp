// Descriptor hygiene: nothing the library opens reaches a program the agent starts, and floods
// on both sides leave the process with the descriptors it had before them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>

#include <atomic>
#include <list>
#include <mutex>
#include <sstream>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/UniqueFd.h"
#include "fanotify/FanotifyHost.h"
#include "fanotify/FanotifyUtil.h"
#include "filewatch/FileWatch.h"
#include "filewatch/FileWatchEventHandler.h"
#include "filewatch/FileWatchPrivate.h"
#include "host/System.h"
#include "tests/support/Child.h"
#include "tests/support/FakeHost.h"
#include "tests/support/TestUtil.h"

extern char** environ;

namespace {

// Starts a program that lists the descriptors it was given ("N target" a line) and returns
// the lines for descriptors other than stdin, stdout, stderr and the listing's own.
std::vector<std::string> InheritedDescriptors()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {"pipe failed"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);  // dup2 clears close-on-exec
    char arg0[] = "find", arg1[] = "/proc/self/fd/", arg2[] = "-mindepth", arg3[] = "1", arg4[] = "-printf",
         arg5[] = "%f %l\\n";
    char* argv[] = {arg0, arg1, arg2, arg3, arg4, arg5, nullptr};
    pid_t pid = 0;
    int nErr = posix_spawnp(&pid, "find", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (nErr != 0) {
        close(fds[0]);
        return {"cannot start find"};
    }
    std::string strOut;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0)
        strOut.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int nStatus = 0;
    waitpid(pid, &nStatus, 0);
    std::vector<std::string> vecLines;
    std::istringstream lines(strOut);
    std::string strLine;
    while (std::getline(lines, strLine)) {
        int fd = atoi(strLine.c_str());
        if (fd <= 2 || strLine.find(" /proc/") != std::string::npos) continue;  // find's own directory
        vecLines.push_back(strLine);
    }
    return vecLines;
}

// The agent's services may hold a descriptor for a moment (reading /proc): a count is taken
// once it has held still for a while.
int SettledFdCount()
{
    int nLast = -1;
    int nSame = 0;
    for (int i = 0; i < 400 && nSame < 5; ++i) {
        int n = testutil::CountOpenFds();
        nSame = n == nLast ? nSame + 1 : 0;
        nLast = n;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return nLast;
}

std::string Listing()
{
    std::string strOut;
    for (int fd = 0; fd < 1024; ++fd) {
        std::string strTarget = testutil::FdTarget(fd);
        if (!strTarget.empty()) strOut += std::to_string(fd) + " " + strTarget + "\n";
    }
    return strOut;
}

class CountingHandler : public CFileWatchEventHandler {
public:
    void OnFileAdd(const std::string& path) override { Note(path); }
    void OnFileModify(const std::string& path) override { Note(path); }
    void AddFileEvent(unsigned int, unsigned long, unsigned int, const std::string& path) override { Note(path); }
    bool Seen(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_strLast == path;
    }

private:
    void Note(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_strLast = path;
    }
    std::mutex m_mutex;
    std::string m_strLast;
};

// The agent's CPU monitor never asking for relief: the stand-in measures this process, which a
// flood keeps busy, and would drop the events the test waits for. It stays for the rest of the
// process: the drivers' threads, which outlive the test, read it.
class CalmMonitor : public CMonitor {
public:
    static void Install()
    {
        static CalmMonitor* s_pMonitor = new CalmMonitor();  // registers itself as the monitor
        (void)s_pMonitor;
    }
    bool IsCpuNeedLimit(int) override { return false; }
};

TEST(DescriptorHygiene, NothingOfTheLibraryReachesAStartedProgramAndFloodsLeaveNoneBehind)
{
    fakehost::FakeSleep sleep(20);  // the passes' pauses shortened: the floods drain quickly
    CalmMonitor::Install();
    testutil::TempDir dir;
    // What this process was itself given to pass on (by the test runner), before the library runs.
    const std::vector<std::string> vecBefore = InheritedDescriptors();
    CountingHandler handler;  // outlives the engine, which may call it until it stops
    CFileWatch watch;
    ASSERT_TRUE(watch.Init());
    CFileWatchPrivate* pEngine = watch.GetPrivate();
    const bool bFanotify = pEngine->InitFanotifyWatcher();
    if (bFanotify) pEngine->InitContainerRule();
    ASSERT_TRUE(watch.AddFileWatch(&handler, dir.Path()));
    ASSERT_TRUE(testutil::WaitFor([&] { return watch.IsFileWatched(&handler, dir.Path()); }));
    testutil::MakeDir(dir / "proc");
    if (bFanotify) {
        std::list<stProcFileNode> rules(1);
        rules.front().strPath = dir / "proc";
        rules.front().nEventMask = 3;
        int nErrno = 0;
        ASSERT_TRUE(CSingleton<CFanotifyHost>::GetInstance()->SetFileNotify(&handler, rules, nErrno, true));
    }

    EXPECT_EQ(InheritedDescriptors(), vecBefore);
    const int nBaseline = SettledFdCount();

    // Floods on both sides, each ended by a marker whose report proves it was read.
    for (int i = 0; i < 3000; ++i)
        testutil::WriteFile(dir / ("f" + std::to_string(i % 300)));
    testutil::WriteFile(dir / "dir-marker");
    ASSERT_TRUE(testutil::WaitFor([&] { return handler.Seen(dir / "dir-marker"); }, std::chrono::seconds(60)));
    if (bFanotify) {
        for (int i = 0; i < 3000; ++i)
            testutil::WriteFile(dir / ("proc/p" + std::to_string(i % 300)));
        testutil::WriteFile(dir / "proc/marker");
        ASSERT_TRUE(testutil::WaitFor([&] { return handler.Seen(dir / "proc/marker"); }, std::chrono::seconds(60)));
    }
    EXPECT_TRUE(testutil::WaitFor([&] { return SettledFdCount() == nBaseline; })) << Listing();
    EXPECT_EQ(InheritedDescriptors(), vecBefore);

    watch.ClearFileWatch(&handler);
    if (bFanotify) CSingleton<CFanotifyHost>::GetInstance()->RemoveFileNotify(&handler);
    watch.UnInit();
    // The inotify instance is gone; the drivers stay.
    EXPECT_TRUE(testutil::WaitFor([&] { return SettledFdCount() == nBaseline - 1; })) << Listing();
    if (!bFanotify) GTEST_SKIP() << "fanotify side not covered: needs CAP_SYS_ADMIN";
}

// The descriptors of the records still waiting in a read buffer are open while a handler runs
// for an earlier record: a program the agent starts then must not inherit them either.
TEST(DescriptorHygiene, EventDescriptorsAreCloseOnExec)
{
    CalmMonitor::Install();
    testutil::TempDir dir;
    CFanotify fan;
    if (!fan.Init()) GTEST_SKIP() << "needs CAP_SYS_ADMIN (fanotify_init refused)";
    std::atomic<int> nPendingSeen(0);
    std::atomic<int> nInheritable(0);
    class Inspector : public CFileWatchEventHandler {
    public:
        Inspector(const std::string& dir, std::atomic<int>& seen, std::atomic<int>& inheritable)
            : m_strDir(dir), m_nSeen(seen), m_nInheritable(inheritable)
        {
        }
        void AddFileEvent(unsigned int, unsigned long, unsigned int, const std::string&) override
        {
            // Every descriptor of this process open on a file of the test directory belongs to
            // a record not handled yet.
            for (int fd = 3; fd < 1024; ++fd) {
                if (testutil::FdTarget(fd).compare(0, m_strDir.size() + 1, m_strDir + "/") != 0) continue;
                ++m_nSeen;
                if ((fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) ++m_nInheritable;
            }
        }

    private:
        std::string m_strDir;
        std::atomic<int>& m_nSeen;
        std::atomic<int>& m_nInheritable;
    } inspector(dir.Path(), nPendingSeen, nInheritable);
    for (int i = 0; i < 8; ++i)
        testutil::WriteFile(dir / ("f" + std::to_string(i)));
    std::list<stProcFileNode> rules(1);
    rules.front().strPath = dir.Path();
    rules.front().nEventMask = 1;
    int nErrno = 0;
    ASSERT_TRUE(fan.SetFileNotify(&inspector, rules, nErrno, false));
    // Bursts of opens, until one read carried several records.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (nPendingSeen == 0 && std::chrono::steady_clock::now() < deadline) {
        std::vector<int> vecFds;
        for (int i = 0; i < 8; ++i)
            vecFds.push_back(open((dir / ("f" + std::to_string(i))).c_str(), O_RDONLY | O_CLOEXEC));
        for (int fd : vecFds)
            close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    fan.RemoveFileNotify(&inspector);
    ASSERT_GT(nPendingSeen, 0) << "no read ever carried more than one record";
    EXPECT_EQ(nInheritable, 0) << "of " << nPendingSeen << " pending event descriptors";
}

// The library's descriptor owner: one close, wherever ownership goes.
static_assert(!std::is_copy_constructible<UniqueFd>::value && !std::is_copy_assignable<UniqueFd>::value, "move-only");
static_assert(std::is_nothrow_move_constructible<UniqueFd>::value && std::is_nothrow_move_assignable<UniqueFd>::value,
              "moves cannot throw");

bool IsOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

int OpenNull()
{
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

TEST(UniqueFd, ClosesOnceWhereverOwnershipGoes)
{
    int fd = -1;
    {
        UniqueFd owner(OpenNull());
        fd = owner.get();
        ASSERT_TRUE(IsOpen(fd));
        UniqueFd moved(std::move(owner));
        EXPECT_FALSE(owner) << "a moved-from holder is empty";
        EXPECT_EQ(moved.get(), fd);
        moved.reset(fd);
        EXPECT_TRUE(IsOpen(fd)) << "resetting to the held descriptor keeps it";
    }
    EXPECT_FALSE(IsOpen(fd)) << "closed when its last holder ends";

    UniqueFd target(OpenNull());
    const int nOld = target.get();
    target = UniqueFd(OpenNull());
    EXPECT_FALSE(IsOpen(nOld)) << "assignment closes what the target held";
    EXPECT_TRUE(IsOpen(target.get()));

    const int nReleased = target.release();
    EXPECT_FALSE(target);
    EXPECT_TRUE(IsOpen(nReleased)) << "release gives up without closing";
    close(nReleased);
}

TEST(UniqueFd, StreamOwnersCloseTheirStreams)
{
    const int nFds = testutil::CountOpenFds();
    {
        UniqueDir pDir(opendir("/"));
        UniqueFile pFile(fopen("/dev/null", "re"));
        UniqueDir pStream = OpenDirStream("/");
        ASSERT_TRUE(pDir && pFile && pStream);
        EXPECT_GE(fcntl(dirfd(pStream.get()), F_GETFD), 0);
        EXPECT_EQ(testutil::CountOpenFds(), nFds + 3);
        EXPECT_EQ(OpenDirStream("/dev/null"), nullptr) << "not a directory";
        EXPECT_EQ(OpenDirStream("/nonexistent"), nullptr);
        EXPECT_EQ(testutil::CountOpenFds(), nFds + 3) << "a failed open leaves nothing open";
    }
    EXPECT_EQ(testutil::CountOpenFds(), nFds);
}

}  // namespace
