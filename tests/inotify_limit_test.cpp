// The engine when the kernel refuses an inotify instance.
//
// The limit is lowered where it touches nothing else: in a child in a user namespace of its
// own, whose max_inotify_instances is set to 0 (the kernel checks every level up to the
// machine's). Where user namespaces are unavailable, the machine-wide max_user_instances is
// lowered instead and restored afterwards by the parent, even when the child fails; that is why
// these tests run serially.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "filewatch/FileWatch.h"
#include "filewatch/FileWatchEventHandler.h"
#include "filewatch/FileWatchPrivate.h"
#include "tests/support/Child.h"
#include "tests/support/FakeHost.h"
#include "tests/support/TestUtil.h"

namespace {

using testutil::ReadNumber;
using testutil::WriteNumber;

const char* const kMachineLimit = "/proc/sys/fs/inotify/max_user_instances";

// Restores the machine-wide limit when it was lowered.
struct MachineLimitGuard {
    unsigned long nSaved = 0;
    bool bLowered = false;
    ~MachineLimitGuard()
    {
        if (bLowered && !WriteNumber(kMachineLimit, nSaved)) ADD_FAILURE() << "could not restore " << kMachineLimit;
    }
};

// Runs body in a child where no inotify instance can be opened; returns the child's exit code
// (0: every check held), or -1 with the reason in *pSkip when no such child can be made.
int WithoutInotifyInstances(int (*body)(), std::string* pSkip)
{
    int toChild[2], toParent[2];
    if (pipe(toChild) != 0) return -1;
    if (pipe(toParent) != 0) return -1;
    MachineLimitGuard guard;
    pid_t pid = fork();
    if (pid == 0) {
        close(toChild[1]);
        close(toParent[0]);
        if (unshare(CLONE_NEWUSER) == 0 && WriteNumber("/proc/sys/user/max_inotify_instances", 0)) {
            (void)!write(toParent[1], "u", 1);
            _exit(body());
        }
        // No namespace of our own: the parent lowers the machine's limit, or gives up.
        char go = 0;
        (void)!write(toParent[1], "m", 1);
        _exit(read(toChild[0], &go, 1) == 1 && go == 'y' ? body() : 99);
    }
    close(toChild[0]);
    close(toParent[1]);
    if (pid < 0) return -1;
    char how = 0;
    if (read(toParent[0], &how, 1) == 1 && how == 'm') {
        if (geteuid() == 0 && ReadNumber(kMachineLimit, guard.nSaved) && WriteNumber(kMachineLimit, 0)) {
            guard.bLowered = true;
            (void)!write(toChild[1], "y", 1);
        } else {
            *pSkip = "needs user namespaces, or root to lower " + std::string(kMachineLimit);
            (void)!write(toChild[1], "n", 1);
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(toChild[1]);
    close(toParent[0]);
    if (!WIFEXITED(status)) return 98;
    if (WEXITSTATUS(status) == 99) return -1;
    return WEXITSTATUS(status);
}

// Checks in the child; each failed check exits with its own number.
int InitFailsAndNothingCrashes()
{
    fakehost::CapturingLog log;
    testutil::TempDir dir;
    CFileWatchEventHandler handler;
    CFileWatch watch;
    if (watch.Init()) return 1;
    if (watch.IsWorking()) return 2;
    if (log.Count("failed to init inotify errno 24", zul::ZUL_LOG_INFO) != 1) return 3;
    // The engine stays and every operation still reaches it.
    if (watch.GetPrivate() == nullptr) return 4;
    if (watch.AddFileWatch(&handler, dir.Path())) return 5;
    if (watch.IsFileWatched(&handler, dir.Path())) return 6;
    watch.ParseEvent();
    watch.CheckAllFileNotify(true);
    watch.SetEnable(false);
    watch.SetContainerEnableMonitorAll(false);
    if (log.Count("disable container monitor all") != 1) return 7;
    // A second Init tries again with a new engine, and fails the same way.
    if (watch.Init()) return 8;
    if (log.Count("failed to init inotify errno 24", zul::ZUL_LOG_INFO) != 2) return 9;
    watch.UnInit();
    if (watch.GetPrivate() != nullptr) return 10;
    return 0;
}

TEST(InotifyLimit, InitFailsLogsTheErrnoAndNothingCrashes)
{
    const char* const kRerunEnv = "FILEWATCH_NO_INOTIFY_INSTANCES";
    if (getenv(kRerunEnv) != nullptr) {  // the run inside a user namespace made by unshare(1)
        const int rc = WriteNumber("/proc/sys/user/max_inotify_instances", 0) ? InitFailsAndNothingCrashes() : 99;
        testutil::PrintVerdict(rc == 0 ? "" : "check " + std::to_string(rc) + " failed");
        EXPECT_EQ(rc, 0);
        return;
    }
    // First the binary again inside a user namespace of its own: a forked child under
    // ThreadSanitizer cannot unshare one (the sanitizer's thread is back in it), and would
    // otherwise lower the limit of the whole machine.
    const std::string strVerdict =
        testutil::RerunInUserNamespace("InotifyLimit.InitFailsLogsTheErrnoAndNothingCrashes", kRerunEnv, "1");
    if (strVerdict != "NO_USERNS") {
        EXPECT_EQ(strVerdict, "");
        return;
    }
    std::string skip;
    const int rc = WithoutInotifyInstances(&InitFailsAndNothingCrashes, &skip);
    if (rc == -1) GTEST_SKIP() << skip;
    EXPECT_EQ(rc, 0) << "check " << rc << " failed in the child";
}

}  // namespace
