// Containers of a real runtime (podman with crun or runc), watched through the filewatch command
// as a user runs it: `filewatch --containers`. The image is made here from busybox-static and
// imported from a local tar; the runtime is probed (crun, then runc; default limits, then lowered
// ones for a host without CAP_SYS_RESOURCE), and every case is skipped, with the reason, when none
// starts a container. Each case names its files with a word of its own, so containers of other
// cases cannot be mistaken for it. Run serially: every command sees every container of the host.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/CommandRunner.h"
#include "tests/support/TestUtil.h"

namespace {

using clitest::CommandRunner;
using std::chrono::milliseconds;
using std::chrono::seconds;

const char* const kImage = "localhost/filewatch-test-busybox";

// A command's output and status.
struct Ran {
    int nStatus = -1;
    std::string strOut;
};

Ran Shell(const std::string& strCommand)
{
    Ran ran;
    FILE* pPipe = popen((strCommand + " 2>&1").c_str(), "r");
    if (pPipe == nullptr) return ran;
    char szBuf[4096];
    size_t nRead = 0;
    while ((nRead = fread(szBuf, 1, sizeof(szBuf), pPipe)) > 0)
        ran.strOut.append(szBuf, nRead);
    const int nStatus = pclose(pPipe);
    ran.nStatus = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
    while (!ran.strOut.empty() && ran.strOut.back() == '\n')
        ran.strOut.pop_back();
    return ran;
}

// The image, and the `podman run` words that start a container here; empty words with the
// reason when nothing can.
struct Runtime {
    std::string strRun;
    std::string strWhyNot;
};

bool ImportImage(std::string& strWhy)
{
    if (Shell(std::string("podman image exists ") + kImage).nStatus == 0) return true;
    const Ran busybox = Shell("command -v busybox");
    if (busybox.nStatus != 0) {
        strWhy = "busybox is missing (install busybox-static)";
        return false;
    }
    testutil::TempDir dir;
    const std::string strRootfs = dir / "rootfs";
    std::string strMake = "mkdir -p " + strRootfs + "/bin " + strRootfs + "/data " + strRootfs + "/tmp " + strRootfs +
                          "/proc " + strRootfs + "/sys " + strRootfs + "/dev " + strRootfs + "/etc && cp " +
                          busybox.strOut + " " + strRootfs + "/bin/busybox";
    for (const char* pszApplet : {"sh", "echo", "sleep", "usleep", "cat", "true", "stat"})
        strMake += std::string(" && ln -s busybox ") + strRootfs + "/bin/" + pszApplet;
    strMake += " && tar -C " + strRootfs + " -cf " + dir / "rootfs.tar" + " . && podman import -q " +
               dir / "rootfs.tar" + " " + kImage;
    const Ran made = Shell(strMake);
    if (made.nStatus != 0) strWhy = "the image cannot be imported: " + made.strOut;
    return made.nStatus == 0;
}

Runtime ProbeRuntime()
{
    Runtime runtime;
    if (geteuid() != 0) {
        runtime.strWhyNot = "needs root (podman's rootful storage, fanotify)";
        return runtime;
    }
    if (Shell("command -v podman").nStatus != 0) {
        runtime.strWhyNot = "podman is missing";
        return runtime;
    }
    if (!ImportImage(runtime.strWhyNot)) return runtime;
    std::string strTried;
    for (const char* pszRuntime : {"crun", "runc"}) {
        for (const char* pszLimits : {"", " --ulimit nofile=4096:4096 --ulimit nproc=4096:4096"}) {
            const std::string strRun = std::string("podman run --runtime ") + pszRuntime + pszLimits;
            const Ran probe = Shell(strRun + " --rm " + kImage + " true");
            if (probe.nStatus == 0) {
                runtime.strRun = strRun;
                return runtime;
            }
            strTried += "\n  " + strRun + ": " + probe.strOut.substr(0, 300);
        }
    }
    runtime.strWhyNot = "no runtime starts a container:" + strTried;
    return runtime;
}

class RealRuntime : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_pRuntime.reset(new Runtime(ProbeRuntime())); }

    void SetUp() override
    {
        if (s_pRuntime->strRun.empty()) GTEST_SKIP() << s_pRuntime->strWhyNot;
        m_strWord = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        m_pCommand.reset(new CommandRunner({"--containers"}));
        ASSERT_TRUE(
            m_pCommand->WaitForErr([](const std::string& s) { return s.compare(0, 7, "ready: ") == 0; }, seconds(20)))
            << m_pCommand->ErrText();
    }

    void TearDown() override
    {
        if (!m_pCommand) return;
        Shell("podman rm -f -t 0 " + Names() + " >/dev/null 2>&1");
        m_pCommand->Signal(SIGTERM);
        EXPECT_EQ(m_pCommand->WaitExit(), 0) << m_pCommand->ErrText();
    }

    // A container name of this case; the test's pid keeps two runs on one machine (two build
    // trees, two presets at once) from taking or removing each other's containers.
    std::string Name(int n) const
    {
        return "fwtest-" + std::to_string(getpid()) + "-" + m_strWord + "-" + std::to_string(n);
    }
    std::string Names() const
    {
        std::string strNames;
        for (int n : m_vecNamed)
            strNames += " " + Name(n);
        return strNames;
    }
    // `podman run` with the probed runtime; named containers are removed at the end.
    Ran Podman(const std::string& strOptions, const std::string& strScript, int nName = -1)
    {
        std::string strCommand = s_pRuntime->strRun;
        if (nName >= 0) {
            m_vecNamed.push_back(nName);
            strCommand += " --name " + Name(nName);
        }
        return Shell(strCommand + " " + strOptions + " " + kImage + " sh -c '" + strScript + "'");
    }
    unsigned int InitPid(int nName) const
    {
        const Ran pid = Shell("podman inspect -f '{{.State.Pid}}' " + Name(nName));
        return pid.nStatus == 0 ? static_cast<unsigned int>(std::strtoul(pid.strOut.c_str(), nullptr, 10)) : 0;
    }
    // A file name of this case.
    std::string File(const std::string& strWhat) const { return m_strWord + "-" + strWhat; }
    // The "proc modify /proc/PID/root<strInside>" lines reported so far for a path ending in
    // strInside.
    size_t Reported(const std::string& strInside)
    {
        size_t nCount = 0;
        for (const std::string& strLine : m_pCommand->Out()) {
            if (strLine.compare(0, 18, "proc modify /proc/") != 0 || strLine.size() < strInside.size()) continue;
            if (strLine.compare(strLine.size() - strInside.size(), strInside.size(), strInside) != 0) continue;
            if (strLine.find("/root" + strInside) != std::string::npos) ++nCount;
        }
        return nCount;
    }
    bool WaitReported(const std::string& strInside, seconds timeout = seconds(10))
    {
        return testutil::WaitFor([&] { return Reported(strInside) > 0; }, timeout);
    }

    static std::unique_ptr<Runtime> s_pRuntime;
    std::string m_strWord;
    std::unique_ptr<CommandRunner> m_pCommand;
    std::vector<int> m_vecNamed;
};

std::unique_ptr<Runtime> RealRuntime::s_pRuntime;

TEST_F(RealRuntime, ALongLivedWriterIsReportedUnderItsInitsRoot)
{
    const std::string strFile = File("w");
    ASSERT_EQ(
        Podman("-d", "for i in 0 1 2 3 4 5 6 7 8 9; do echo $i > /" + strFile + "$i; usleep 100000; done; sleep 30", 0)
            .nStatus,
        0);
    const unsigned int nInit = InitPid(0);
    ASSERT_NE(nInit, 0u);
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(WaitReported("/" + strFile + std::to_string(i))) << i << "\n" << m_pCommand->ErrText();
    const std::string strLine = "proc modify /proc/" + std::to_string(nInit) + "/root/" + strFile + "9";
    EXPECT_TRUE(m_pCommand->WaitForOutLine(strLine, seconds(1)));
    // The path opens, from the host, to the file the container wrote.
    EXPECT_EQ(Shell("cat /proc/" + std::to_string(nInit) + "/root/" + strFile + "9").strOut, "9");
}

TEST_F(RealRuntime, ExecWritersAreReported)
{
    ASSERT_EQ(Podman("-d", "sleep 30", 0).nStatus, 0);
    for (int i = 0; i < 5; ++i) {
        const std::string strExec =
            "podman exec " + Name(0) + " sh -c 'echo x > /" + File("e") + std::to_string(i) + "'";
        ASSERT_EQ(Shell(strExec).nStatus, 0);
    }
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(WaitReported("/" + File("e") + std::to_string(i))) << i;
}

TEST_F(RealRuntime, AVolumeAndATmpfsAreReported)
{
    testutil::TempDir volume;
    ASSERT_EQ(Podman("--rm -v " + volume.Path() + ":/data --tmpfs /scratch",
                     "echo v > /data/" + File("v") + "; echo t > /scratch/" + File("t") + "; sleep 0.5")
                  .nStatus,
              0);
    EXPECT_TRUE(WaitReported("/data/" + File("v")));
    EXPECT_TRUE(WaitReported("/scratch/" + File("t")));
}

// Written as the container's command starts: before its start could have been reported, on the
// root, a volume and a tmpfs.
TEST_F(RealRuntime, WritesInTheFirst100MsAreReported)
{
    testutil::TempDir volume;
    for (int i = 0; i < 3; ++i) {
        const std::string strN = std::to_string(i);
        ASSERT_EQ(Podman("--rm -v " + volume.Path() + ":/data --tmpfs /scratch",
                         "echo r > /" + File("r") + strN + "; echo v > /data/" + File("v") + strN +
                             "; echo t > /scratch/" + File("t") + strN + "; sleep 0.3")
                      .nStatus,
                  0);
    }
    for (int i = 0; i < 3; ++i) {
        const std::string strN = std::to_string(i);
        EXPECT_TRUE(WaitReported("/" + File("r") + strN)) << i;
        EXPECT_TRUE(WaitReported("/data/" + File("v") + strN)) << i;
        EXPECT_TRUE(WaitReported("/scratch/" + File("t") + strN)) << i;
    }
}

TEST_F(RealRuntime, TenContainersStartedAtOnceAreAllSeenFromTheirFirstWrite)
{
    std::vector<std::thread> vecStarts;
    std::vector<int> vecStatus(10, -1);
    for (int n = 0; n < 10; ++n)
        m_vecNamed.push_back(n);
    for (int n = 0; n < 10; ++n) {
        vecStarts.emplace_back([&, n] {
            const std::string strFile = File("c" + std::to_string(n) + "-");
            vecStatus[n] =
                Shell(s_pRuntime->strRun + " -d --name " + Name(n) + " " + kImage + " sh -c 'for i in 0 1 2 3 4; " +
                      "do echo $i > /" + strFile + "$i; usleep 200000; done; sleep 30'")
                    .nStatus;
        });
    }
    for (std::thread& start : vecStarts)
        start.join();
    for (int n = 0; n < 10; ++n) {
        ASSERT_EQ(vecStatus[n], 0) << n;
        for (int i = 0; i < 5; ++i)
            EXPECT_TRUE(WaitReported("/" + File("c" + std::to_string(n) + "-") + std::to_string(i))) << n << " " << i;
    }
}

TEST_F(RealRuntime, ShortRunRmContainersAreAllReported)
{
    std::vector<std::thread> vecRuns;
    for (int n = 0; n < 10; ++n) {
        vecRuns.emplace_back(
            [&, n] { Podman("--rm", "echo x > /" + File("rm") + std::to_string(n) + "; usleep 500000"); });
    }
    for (std::thread& run : vecRuns)
        run.join();
    for (int n = 0; n < 10; ++n)
        EXPECT_TRUE(WaitReported("/" + File("rm") + std::to_string(n))) << n;
}

TEST_F(RealRuntime, AWriteJustBeforeTheExitIsReported)
{
    ASSERT_EQ(Podman("--rm", "sleep 0.3; echo x > /" + File("last")).nStatus, 0);
    EXPECT_TRUE(WaitReported("/" + File("last")));
    EXPECT_EQ(m_pCommand->ErrText().find("container events dropped"), std::string::npos) << m_pCommand->ErrText();
}

TEST_F(RealRuntime, AContainerWithTheHostsPidsIsReported)
{
    testutil::TempDir volume;
    ASSERT_EQ(Podman("--rm --pid=host -v " + volume.Path() + ":/data", "echo 0 > /" + File("h0") + "; echo 1 > /data/" +
                                                                           File("h1") + "; usleep 300000; echo 2 > /" +
                                                                           File("h2") + "; sleep 0.3")
                  .nStatus,
              0);
    EXPECT_TRUE(WaitReported("/" + File("h0")));
    EXPECT_TRUE(WaitReported("/data/" + File("h1")));
    EXPECT_TRUE(WaitReported("/" + File("h2")));
}

// The command's descriptors, and the marks of its fanotify groups.
struct Holdings {
    size_t nDescriptors = 0;
    size_t nMarks = 0;
};

Holdings HoldingsOf(pid_t nPid)
{
    Holdings holdings;
    const std::string strFds = "/proc/" + std::to_string(nPid) + "/fd";
    DIR* pDir = opendir(strFds.c_str());
    if (pDir == nullptr) return holdings;
    while (struct dirent* pEntry = readdir(pDir)) {
        if (pEntry->d_name[0] == '.') continue;
        ++holdings.nDescriptors;
        char szTarget[64];
        const ssize_t nLen = readlink((strFds + "/" + pEntry->d_name).c_str(), szTarget, sizeof(szTarget) - 1);
        if (nLen <= 0 || std::string(szTarget, static_cast<size_t>(nLen)) != "anon_inode:[fanotify]") continue;
        const Ran info = Shell("grep -c '^fanotify ' /proc/" + std::to_string(nPid) + "/fdinfo/" + pEntry->d_name);
        holdings.nMarks += std::strtoul(info.strOut.c_str(), nullptr, 10);
    }
    closedir(pDir);
    return holdings;
}

TEST_F(RealRuntime, TwentyStartStopCyclesLeaveNoDescriptorOrMark)
{
    // Settled: what the command holds with no container of this case.
    const Holdings before = HoldingsOf(m_pCommand->Pid());
    ASSERT_GT(before.nDescriptors, 0u);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(Podman("--rm", "echo x > /" + File("cycle") + std::to_string(i)).nStatus, 0) << i;
    }
    EXPECT_TRUE(WaitReported("/" + File("cycle") + "19"));
    // Marks outlive an exit for 2 s, for the events still in the kernel's queue.
    Holdings after;
    EXPECT_TRUE(testutil::WaitFor(
        [&] {
            after = HoldingsOf(m_pCommand->Pid());
            return after.nDescriptors <= before.nDescriptors && after.nMarks <= before.nMarks;
        },
        seconds(15)))
        << "descriptors " << before.nDescriptors << " -> " << after.nDescriptors << ", marks " << before.nMarks
        << " -> " << after.nMarks;
}

}  // namespace
