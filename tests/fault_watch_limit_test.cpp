// The kernel's inotify watch limit reached in the middle of a walk: the walk goes on, the
// watches it added stay and deliver, and nothing escapes the engine.
//
// The limit is lowered where it touches nothing else: in a child in a user namespace of its
// own, whose max_inotify_watches is set low (the kernel checks every level up to the
// machine's). Where user namespaces are unavailable, the machine-wide max_user_watches is
// lowered instead, by the parent, and restored even when the child fails; that is why this
// test runs serially. (Under ThreadSanitizer the forked child cannot make a user namespace: the
// sanitizer's own thread is back in it, and unshare needs a single thread.)
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdio>
#include <mutex>
#include <set>

#include "filewatch/FileWatch.h"
#include "filewatch/FileWatchEventHandler.h"
#include "filewatch/FileWatchPrivate.h"
#include "tests/support/Child.h"
#include "tests/support/FakeHost.h"
#include "tests/support/RecordingHandler.h"
#include "tests/support/TestUtil.h"

namespace {

using testutil::ReadNumber;
using testutil::WriteNumber;

const char* const kUserNsLimit = "/proc/sys/user/max_inotify_watches";
const char* const kMachineLimit = "/proc/sys/fs/inotify/max_user_watches";

// Watches held by every process of this user (the machine-wide limit counts them all).
unsigned long WatchesOfThisUser()
{
    unsigned long nWatches = 0;
    DIR* pProc = opendir("/proc");
    if (pProc == nullptr) return 0;
    while (struct dirent* pPid = readdir(pProc)) {
        if (pPid->d_name[0] < '0' || pPid->d_name[0] > '9') continue;
        const std::string strPid = std::string("/proc/") + pPid->d_name;
        struct stat st;
        if (stat(strPid.c_str(), &st) != 0 || st.st_uid != geteuid()) continue;
        DIR* pFds = opendir((strPid + "/fdinfo").c_str());
        if (pFds == nullptr) continue;
        while (struct dirent* pFd = readdir(pFds)) {
            if (pFd->d_name[0] == '.') continue;
            std::ifstream info(strPid + "/fdinfo/" + pFd->d_name);
            std::string strLine;
            while (std::getline(info, strLine))
                nWatches += strLine.rfind("inotify wd:", 0) == 0;
        }
        closedir(pFds);
    }
    closedir(pProc);
    return nWatches;
}

using testutil::RecordingHandler;

// The distinct paths the handler was told were added.
std::set<std::string> Added(const RecordingHandler& handler)
{
    const std::vector<std::string> vecAdded = handler.Added();
    return std::set<std::string>(vecAdded.begin(), vecAdded.end());
}

const int kSubdirs = 30;
const unsigned long kLimit = 10;

// Registers a tree of one directory with kSubdirs subdirectories while at most nAllowed more
// watches fit under the kernel's limit.
std::string WalkIntoTheLimit(const std::string& strTop, unsigned long nAllowed)
{
    fakehost::FakeSleep sleep(10);
    fakehost::CapturingLog log;
    RecordingHandler handler;  // outlives the engine, which may call it until it stops
    CFileWatch watch;
    CHILD_CHECK(watch.Init());
    CHILD_CHECK(watch.AddFileWatch(&handler, strTop));
    CHILD_CHECK(testutil::WaitFor([&] { return watch.IsFileWatched(&handler, strTop); }));
    // The walk ends: the worker is back to reading events, so a file at the top is reported.
    testutil::WriteFile(strTop + "/after.php");
    CHILD_CHECK(testutil::WaitFor([&] { return Added(handler).count(strTop + "/after.php") == 1; }));
    const int nWatched = testutil::KernelInotifyWatchCount();
    CHILD_CHECK(nWatched > 1);
    CHILD_CHECK(static_cast<unsigned long>(nWatched) <= nAllowed);
    CHILD_CHECK(nWatched < kSubdirs + 1);

    // Every watch the walk added stays and delivers: one report per watched subdirectory.
    for (int i = 0; i < kSubdirs; ++i)
        testutil::WriteFile(strTop + "/d" + std::to_string(i) + "/x.php");
    testutil::WriteFile(strTop + "/marker.php");
    CHILD_CHECK(testutil::WaitFor([&] { return Added(handler).count(strTop + "/marker.php") == 1; }));
    CHILD_CHECK(testutil::WaitFor([&] { return Added(handler).size() == static_cast<size_t>(nWatched) + 1; }));
    CHILD_CHECK(testutil::KernelInotifyWatchCount() == nWatched);
    CHILD_CHECK(!watch.IsNotifyNodeLimit());  // the engine's own budget was never the limit
    CHILD_CHECK(log.CountContaining("failed") == 0);
    watch.ClearFileWatch(&handler);
    watch.UnInit();
    return "";
}

const char* const kChildTreeEnv = "FILEWATCH_WATCH_LIMIT_TREE";

TEST(WatchLimitFault, WalkGoesOnAndKeepsTheWatchesItAdded)
{
    if (const char* pszTree = getenv(kChildTreeEnv)) {  // the run inside the namespace
        std::string strResult =
            WriteNumber(kUserNsLimit, kLimit) ? WalkIntoTheLimit(pszTree, kLimit) : "cannot set the namespace's limit";
        testutil::PrintVerdict(strResult);
        EXPECT_EQ(strResult, "");
        return;
    }
    testutil::TempDir dir;
    for (int i = 0; i < kSubdirs; ++i)
        testutil::MakeDir(dir / ("d" + std::to_string(i)));

    std::string strResult = testutil::RunInChild([&]() -> std::string {
        if (unshare(CLONE_NEWUSER) != 0 || !WriteNumber(kUserNsLimit, kLimit)) return "NO_USERNS";
        return WalkIntoTheLimit(dir.Path(), kLimit);
    });
    if (strResult == "NO_USERNS") {
        strResult = testutil::RerunInUserNamespace("WatchLimitFault.WalkGoesOnAndKeepsTheWatchesItAdded", kChildTreeEnv,
                                                   dir.Path());
    }
    if (strResult == "NO_USERNS") {
        unsigned long nOld = 0;
        if (!ReadNumber(kMachineLimit, nOld)) GTEST_SKIP() << "cannot read " << kMachineLimit;
        // Others of this user hold watches too: leave them theirs, and this walk kLimit more.
        const unsigned long nUsed = WatchesOfThisUser();
        if (!WriteNumber(kMachineLimit, nUsed + kLimit))
            GTEST_SKIP() << "needs root (cannot write " << kMachineLimit << ")";
        // The count of the others is an estimate (and they may free watches meanwhile), so
        // the walk may get more than kLimit.
        strResult = testutil::RunInChild([&] { return WalkIntoTheLimit(dir.Path(), kSubdirs); });
        EXPECT_TRUE(WriteNumber(kMachineLimit, nOld)) << "could not restore " << kMachineLimit << " to " << nOld;
    }
    EXPECT_EQ(strResult, "");
}

// Directories refused at the kernel's limit used to stay unwatched after the limit was raised.
// They are counted for the agent to say, and walked again at the next audit.
std::string RefusedAtTheLimitThenWatchedAtTheAudit(const std::string& strTop)
{
    fakehost::FakeClock clock;
    fakehost::FakeSleep sleep;
    fakehost::CapturingLog log;
    RecordingHandler handler;
    CFileWatchPrivate engine;
    CHILD_CHECK(engine.InitWatcher());
    CHILD_CHECK(engine.AddFileWatch(&handler, strTop));
    engine.ParseFileEvent();
    const size_t nWatched = engine.GetInotify()->GetWatchCount();
    CHILD_CHECK(nWatched > 1 && nWatched <= kLimit);
    std::vector<stWalkReport> vecReports;
    engine.TakeWalkReports(vecReports);
    CHILD_CHECK(vecReports.size() == 1);
    CHILD_CHECK(vecReports[0].walk.nWatchLimit == kSubdirs + 1 - nWatched);
    CHILD_CHECK(!engine.IsNotifyNodeLimit());

    CHILD_CHECK(WriteNumber(kUserNsLimit, 1000));
    engine.CheckAllFileNotify(true);
    CHILD_CHECK(engine.GetInotify()->GetWatchCount() == kSubdirs + 1);
    vecReports.clear();
    engine.TakeWalkReports(vecReports);
    CHILD_CHECK(vecReports.empty());
    // Each is watched: a file in the last one is reported.
    testutil::WriteFile(strTop + "/d" + std::to_string(kSubdirs - 1) + "/x.php");
    engine.ParseFileEvent();
    CHILD_CHECK(Added(handler).count(strTop + "/d" + std::to_string(kSubdirs - 1) + "/x.php") == 1);
    engine.ClearFileWatch(&handler);
    return "";
}

const char* const kChildRetryEnv = "FILEWATCH_WATCH_LIMIT_RETRY_TREE";

TEST(WatchLimitFault, DirectoriesRefusedAtTheLimitAreWatchedAtTheAuditOnceItIsRaised)
{
    if (const char* pszTree = getenv(kChildRetryEnv)) {  // the run inside the namespace
        std::string strResult = WriteNumber(kUserNsLimit, kLimit) ? RefusedAtTheLimitThenWatchedAtTheAudit(pszTree)
                                                                  : "cannot set the namespace's limit";
        testutil::PrintVerdict(strResult);
        EXPECT_EQ(strResult, "");
        return;
    }
    testutil::TempDir dir;
    for (int i = 0; i < kSubdirs; ++i)
        testutil::MakeDir(dir / ("d" + std::to_string(i)));
    std::string strResult = testutil::RunInChild([&]() -> std::string {
        if (unshare(CLONE_NEWUSER) != 0 || !WriteNumber(kUserNsLimit, kLimit)) return "NO_USERNS";
        return RefusedAtTheLimitThenWatchedAtTheAudit(dir.Path());
    });
    if (strResult == "NO_USERNS") {
        strResult = testutil::RerunInUserNamespace(
            "WatchLimitFault.DirectoriesRefusedAtTheLimitAreWatchedAtTheAuditOnceItIsRaised", kChildRetryEnv,
            dir.Path());
    }
    // Raising and lowering the machine's own limit is left to the test above.
    if (strResult == "NO_USERNS") GTEST_SKIP() << "needs a user namespace of its own to lower its watch limit";
    EXPECT_EQ(strResult, "");
}

}  // namespace
