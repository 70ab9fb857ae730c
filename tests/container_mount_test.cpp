// How the container engine names and opens a container's mount points: the paths it takes
// apart, and the two ways of opening a path below a root directory (openat2, and the walk for
// kernels without it), neither of which may ever reach a file outside that root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "fanotify/ContainerMount.h"
#include "tests/support/TestUtil.h"

namespace {

struct SplitCase {
    const char* pszPath;
    bool bContainer;
    uint32_t nInitPid;
    const char* pszInside;
};

void PrintTo(const SplitCase& c, std::ostream* pOut)
{
    *pOut << c.pszPath;
}

class ContainerPathSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(ContainerPathSplit, TakesPidAndInsidePathOnlyFromProcPidRoot)
{
    const SplitCase& c = GetParam();
    uint32_t nInitPid = 0;
    std::string strInside;
    ASSERT_EQ(fanotify_mount::SplitContainerPath(c.pszPath, nInitPid, strInside), c.bContainer) << c.pszPath;
    if (!c.bContainer) return;
    EXPECT_EQ(nInitPid, c.nInitPid);
    EXPECT_EQ(strInside, c.pszInside);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ContainerPathSplit,
    ::testing::Values(SplitCase{"/proc/42/root/data", true, 42, "/data"},
                      SplitCase{"/proc/42/root/data/", true, 42, "/data"}, SplitCase{"/proc/42/root", true, 42, "/"},
                      SplitCase{"/proc/42/root/", true, 42, "/"}, SplitCase{"/proc/42/rootfs/x", false, 0, ""},
                      SplitCase{"/proc/self/root/x", false, 0, ""}, SplitCase{"/proc//root/x", false, 0, ""},
                      SplitCase{"/proc/0/root/x", false, 0, ""}, SplitCase{"/proc/99999999999/root/x", false, 0, ""},
                      SplitCase{"/srv/data", false, 0, ""}));

// A root directory whose links point out of it in every way a container could arrange.
class OpenInRoot : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        testutil::MakeDir(dir / "root");
        testutil::MakeDir(dir / "root/a");
        testutil::MakeDir(dir / "root/a/b");
        testutil::MakeDir(dir / "root/etc");
        testutil::MakeDir(dir / "outside");
        ASSERT_EQ(symlink("/", (dir / "root/abs").c_str()), 0);
        ASSERT_EQ(symlink("../..", (dir / "root/a/up").c_str()), 0);
        ASSERT_EQ(symlink("a", (dir / "root/rel").c_str()), 0);
        m_nRootFd = open((dir / "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(m_nRootFd, 0);
    }
    void TearDown() override
    {
        if (m_nRootFd >= 0) close(m_nRootFd);
    }
    // Whether fd is the file at path (by device and inode, the link itself for a link).
    static bool IsFile(int fd, const std::string& path)
    {
        struct stat stFd, stPath;
        return fstatat(fd, "", &stFd, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0 && lstat(path.c_str(), &stPath) == 0 &&
               stFd.st_dev == stPath.st_dev && stFd.st_ino == stPath.st_ino;
    }

    testutil::TempDir dir;
    int m_nRootFd = -1;
};

TEST_P(OpenInRoot, OpensWhatLiesInsideAndNeverLeavesTheRoot)
{
    const bool bOpenat2 = GetParam();
    struct Case {
        const char* pszPath;
        const char* pszOpenat2;  // the file below root/ that openat2 gives, null: refused
        const char* pszWalk;     // the same for the walk
    };
    const Case kCases[] = {
        {"/a/b", "a/b", "a/b"},        {"a/b/", "a/b", "a/b"},     {"/", ".", "."},
        {"/abs", "abs", "abs"},         // a link at the end is opened as the link, not followed
        {"/abs/etc", "etc", nullptr},   // "/" in a link means the root's own
        {"/a/up/etc", "etc", nullptr},  // ".." stops at the root
        {"/../etc", "etc", nullptr},   {"/rel/b", "a/b", nullptr}, {"/missing", nullptr, nullptr},
    };
    for (const Case& c : kCases) {
        const char* pszWant = bOpenat2 ? c.pszOpenat2 : c.pszWalk;
        errno = 0;
        const UniqueFd fd = fanotify_mount::OpenInRoot(m_nRootFd, c.pszPath, bOpenat2);
        if (pszWant == nullptr) {
            EXPECT_FALSE(fd) << c.pszPath;
            EXPECT_NE(errno, 0) << c.pszPath;
        } else {
            EXPECT_TRUE(fd && IsFile(fd.get(), dir / "root/" + pszWant)) << c.pszPath << " should be " << pszWant;
        }
        if (fd) {
            EXPECT_FALSE(IsFile(fd.get(), "/etc")) << c.pszPath;
            EXPECT_FALSE(IsFile(fd.get(), "/")) << c.pszPath;
        }
    }
}

// openat2 refuses a ".." with EAGAIN whenever something on the machine is renamed meanwhile;
// a rename elsewhere must not make a container's mount point unopenable.
TEST_F(OpenInRoot, RenamesElsewhereDoNotFailALookupThroughDotDot)
{
    testutil::WriteFile(dir / "outside/a");
    std::atomic<bool> bStop{false};
    std::thread renamer([&] {
        const std::string strA = dir / "outside/a", strB = dir / "outside/b";
        while (!bStop.load()) {
            (void)rename(strA.c_str(), strB.c_str());
            (void)rename(strB.c_str(), strA.c_str());
        }
    });
    int nFailed = 0;
    for (int i = 0; i < 2000; ++i)
        nFailed += fanotify_mount::OpenInRoot(m_nRootFd, "/a/up/etc", true) ? 0 : 1;
    bStop = true;
    renamer.join();
    EXPECT_EQ(nFailed, 0) << "of 2000 lookups";
}

INSTANTIATE_TEST_SUITE_P(Ways, OpenInRoot, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Openat2" : "Walk");
                         });

TEST(MountIdentity, ADescriptorNamesItsMountAndTheTableFindsItsContainer)
{
    const int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const uint64_t nMountId = fanotify_mount::MountIdOf(fd);
    EXPECT_NE(nMountId, 0u);
    fanotify_mount::CContainerMountTable table;
    EXPECT_EQ(table.FindInitPid(fd), 0u);
    table.Record(nMountId, 42);
    table.Record(nMountId + 1, 43);
    EXPECT_EQ(table.FindInitPid(fd), 42u);
    table.ForgetContainer(42);
    EXPECT_EQ(table.FindInitPid(fd), 0u);
    EXPECT_EQ(table.Size(), 1u);
    table.Clear();
    EXPECT_TRUE(table.IsEmpty());
    close(fd);
}

}  // namespace
