// The directory side under kernel faults: a watched file system unmounted under the engine,
// a directory replaced while its old tree lives on elsewhere, and the kernel's event queue
// overflowing. Each must leave the engine running with everything that can be kept.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

#include "filewatch/FileWatch.h"
#include "filewatch/FileWatchEventHandler.h"
#include "filewatch/FileWatchPrivate.h"
#include "tests/support/Child.h"
#include "tests/support/FakeHost.h"
#include "tests/support/RecordingHandler.h"
#include "tests/support/TestUtil.h"

namespace {

using testutil::RecordingHandler;

// The body of a test that needs its own mount namespace, so no mount leaks onto the machine.
std::string InPrivateMountNamespace(const std::function<std::string()>& fn)
{
    return testutil::RunInChild([&]() -> std::string {
        if (unshare(CLONE_NEWNS) != 0) return "SKIP: needs CAP_SYS_ADMIN (unshare(CLONE_NEWNS) failed)";
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "mount --make-rprivate / failed";
        return fn();
    });
}

#define EXPECT_CHILD_OK(result)                                                           \
    do {                                                                                  \
        std::string strResult_ = (result);                                                \
        if (strResult_.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << strResult_.substr(6); \
        EXPECT_EQ(strResult_, "");                                                        \
    } while (0)

bool MountTmpfs(const std::string& path)
{
    return mount("tmpfs", path.c_str(), "tmpfs", 0, "size=1m") == 0;
}

// ---------------------------------------------------------------------------------------------

TEST(UnmountFault, UnmountedTmpfsIsLoggedReleasedAndWatchedAgainAfterAudit)
{
    testutil::TempDir dir;
    const std::string strMnt = dir / "mnt";
    testutil::MakeDir(strMnt);
    EXPECT_CHILD_OK(InPrivateMountNamespace([&]() -> std::string {
        CHILD_CHECK(MountTmpfs(strMnt));
        testutil::MakeDir(strMnt + "/sub");
        fakehost::FakeSleep sleep(10);
        fakehost::CapturingLog log;
        RecordingHandler handler;  // outlives the engine, which may call it until it stops
        CFileWatch watch;
        CHILD_CHECK(watch.Init());
        CHILD_CHECK(watch.AddFileWatch(&handler, strMnt));
        CHILD_CHECK(testutil::WaitFor([&] { return testutil::KernelInotifyWatchCount() == 2; }));
        CHILD_CHECK(watch.IsFileWatched(&handler, strMnt));

        CHILD_CHECK(umount(strMnt.c_str()) == 0);
        // Both watches end: logged, recorded, and removed from the engine (their budget back).
        CHILD_CHECK(testutil::WaitFor([&] {
            return log.Contains("IN_IGNORED -->:" + strMnt, zul::ZUL_LOG_INFO) &&
                   log.Contains("IN_IGNORED -->:" + strMnt + "/sub", zul::ZUL_LOG_INFO);
        }));
        CHILD_CHECK(testutil::WaitFor([&] { return !watch.IsFileWatched(&handler, strMnt); }));
        CHILD_CHECK(testutil::KernelInotifyWatchCount() == 0);

        // A new file system at the same place is found by the next audit and watched.
        CHILD_CHECK(MountTmpfs(strMnt));
        testutil::MakeDir(strMnt + "/new");
        watch.CheckAllFileNotify(true);
        CHILD_CHECK(log.Contains("web file inode change:" + strMnt, zul::ZUL_LOG_WARN));
        CHILD_CHECK(watch.IsFileWatched(&handler, strMnt));
        testutil::WriteFile(strMnt + "/new/a.php");
        CHILD_CHECK(testutil::WaitFor([&] { return handler.Saw(testutil::ADD, strMnt + "/new/a.php"); }));
        CHILD_CHECK(umount(strMnt.c_str()) == 0);
        watch.ClearFileWatch(&handler);
        watch.UnInit();
        return "";
    }));
}

// A registered directory whose old tree still lives elsewhere: the watches of the old tree
// keep their path strings, and the audit must still put the tree now standing there under watch.
struct Replacement {
    const char* pszName;
    // Makes the directory at `path` another one; `scratch` is a free place outside the tree.
    std::function<std::string(const std::string& path, const std::string& scratch, fakehost::CapturingLog&,
                              CFileWatch&)>
        replace;
};

void PrintTo(const Replacement& replacement, std::ostream* pOut)
{
    *pOut << replacement.pszName;
}

class ReplacedDirectory : public ::testing::TestWithParam<Replacement> {};

TEST_P(ReplacedDirectory, AuditWatchesTheNewTree)
{
    testutil::TempDir dir;
    const std::string strWww = dir / "www";
    const std::string strScratch = dir / "scratch";
    testutil::MakeDir(strWww);
    testutil::MakeDir(strScratch);
    EXPECT_CHILD_OK(InPrivateMountNamespace([&]() -> std::string {
        testutil::MakeDir(strWww + "/sub");
        fakehost::FakeSleep sleep(10);
        fakehost::CapturingLog log;
        RecordingHandler handler;  // outlives the engine, which may call it until it stops
        CFileWatch watch;
        CHILD_CHECK(watch.Init());
        CHILD_CHECK(watch.AddFileWatch(&handler, strWww));
        CHILD_CHECK(testutil::WaitFor([&] { return testutil::KernelInotifyWatchCount() == 2; }));

        std::string strFailure = GetParam().replace(strWww, strScratch, log, watch);
        if (!strFailure.empty()) return strFailure;
        // The new tree has a subdirectory of the same name as the old one.
        watch.CheckAllFileNotify(true);
        CHILD_CHECK(log.Contains("web file inode change:" + strWww, zul::ZUL_LOG_WARN));
        CHILD_CHECK(watch.IsFileWatched(&handler, strWww));
        testutil::WriteFile(strWww + "/top.php");
        testutil::WriteFile(strWww + "/sub/deep.php");
        CHILD_CHECK(testutil::WaitFor([&] { return handler.Saw(testutil::ADD, strWww + "/top.php"); }));
        CHILD_CHECK(testutil::WaitFor([&] { return handler.Saw(testutil::ADD, strWww + "/sub/deep.php"); }));
        umount2(strWww.c_str(), MNT_DETACH);
        watch.ClearFileWatch(&handler);
        watch.UnInit();
        return "";
    }));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ReplacedDirectory,
    ::testing::Values(
        // Deployment by renames: the old tree moves aside, the new one takes its name.
        Replacement{"MovedAsideAndReplaced",
                    [](const std::string& www, const std::string& scratch, fakehost::CapturingLog&,
                       CFileWatch&) -> std::string {
                        testutil::MakeDir(scratch + "/www.new");
                        testutil::MakeDir(scratch + "/www.new/sub");
                        CHILD_CHECK(rename(www.c_str(), (scratch + "/www.old").c_str()) == 0);
                        CHILD_CHECK(rename((scratch + "/www.new").c_str(), www.c_str()) == 0);
                        return "";
                    }},
        // A file system mounted over the directory after an audit that watched what lies below.
        Replacement{"MountedOverAfterAnAudit",
                    [](const std::string& www, const std::string&, fakehost::CapturingLog& log,
                       CFileWatch& watch) -> std::string {
                        CHILD_CHECK(MountTmpfs(www));
                        testutil::MakeDir(www + "/sub");
                        watch.CheckAllFileNotify(true);
                        CHILD_CHECK(umount(www.c_str()) == 0);
                        CHILD_CHECK(testutil::WaitFor([&] { return log.CountContaining("IN_IGNORED -->:") >= 2; }));
                        watch.CheckAllFileNotify(true);  // watches the directory below again
                        CHILD_CHECK(MountTmpfs(www));
                        testutil::MakeDir(www + "/sub");
                        return "";
                    }}),
    [](const ::testing::TestParamInfo<Replacement>& info) { return std::string(info.param.pszName); });

// What the audit drops before it walks a replaced directory again: the path and what lies
// below it, never a sibling that merely shares the prefix.
TEST(ReplacedDirectory, RemoveTreeTakesThePathAndItsSubtreeOnly)
{
    testutil::TempDir dir;
    const char* const kDirs[] = {"www", "www/a", "www/a/b", "www2", "www-old", "ww"};
    Inotify inotify;
    for (const char* name : kDirs) {
        testutil::MakeDir(dir / name);
        inotify.Add(new InotifyWatch(dir / name, IN_CREATE, true));
    }
    inotify.Add(new InotifyWatch(dir / "www/missing", IN_CREATE, false));  // disabled: no kernel watch
    EXPECT_EQ(inotify.RemoveTree(dir / "www"), 4u);
    EXPECT_EQ(inotify.GetWatchCount(), 3u);
    for (const char* name : {"www2", "www-old", "ww"})
        EXPECT_NE(inotify.FindWatch(dir / name), nullptr) << name;
    EXPECT_EQ(testutil::KernelInotifyWatchCount(), 3);
    EXPECT_EQ(inotify.RemoveTree(dir / "none"), 0u);
}

// ---------------------------------------------------------------------------------------------

TEST(QueueOverflowFault, OverflowIsCountedLoggedOnceAndLaterEventsStillCome)
{
    testutil::TempDir dir;
    fakehost::FakeSleep sleep;  // the pass's pauses return at once: the backlog drains quickly
    fakehost::CapturingLog log;
    RecordingHandler handler;  // outlives the engine, which may call it until it stops
    CFileWatch watch;
    ASSERT_TRUE(watch.Init());
    ASSERT_TRUE(watch.AddFileWatch(&handler, dir.Path()));
    ASSERT_TRUE(testutil::WaitFor([&] { return watch.IsFileWatched(&handler, dir.Path()); }));
    CFileWatchPrivate* pEngine = watch.GetPrivate();
    ASSERT_NE(pEngine, nullptr);
    EXPECT_EQ(pEngine->GetInotifyOverflowCount(), 0u);

    // With the worker parked the kernel queues every event; modify and close-write alternate, so
    // none merges with the one before it. Parked, not only switched off: a pass under way would
    // drain the kernel into the engine's backlog, which could then fill before the kernel's queue
    // overflows. Write well past what the queue holds.
    watch.SetEnable(false);
    ASSERT_TRUE(testutil::WaitFor([&] { return pEngine->IsWorkerParked(); }));
    const uint32_t nQueued = Inotify::GetCapability(IN_CAP_MAX_QUEUED_EVENTS);
    const std::string strFile = dir / "flood.log";
    testutil::WriteFile(strFile);
    for (uint32_t i = 0; i < nQueued / 2 + 1024; ++i) {
        int fd = open(strFile.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "x", 1), 1);
        close(fd);
    }
    watch.SetEnable(true);

    ASSERT_TRUE(testutil::WaitFor([&] { return pEngine->GetInotifyOverflowCount() == 1; }, std::chrono::seconds(30)));
    testutil::WriteFile(dir / "after.php");
    ASSERT_TRUE(
        testutil::WaitFor([&] { return handler.Saw(testutil::ADD, dir / "after.php"); }, std::chrono::seconds(30)));
    EXPECT_GT(handler.Modified().size(), nQueued / 2);  // what the queue held was delivered
    EXPECT_EQ(log.Count("inotify queue overflow, events lost, total 1", zul::ZUL_LOG_WARN), 1u);
    EXPECT_EQ(log.CountContaining("inotify queue overflow"), 1u);
    EXPECT_EQ(log.CountContaining("pass failed"), 0u);
    watch.ClearFileWatch(&handler);
    watch.UnInit();
}

}  // namespace
