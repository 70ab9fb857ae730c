// The stand-in agent's /proc readers, its container polling thread and its CPU monitor.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "agent/ContainerServices.h"
#include "agent/ProcUtil.h"
#include "host/Container.h"
#include "host/System.h"
#include "tests/support/FakeContainer.h"
#include "tests/support/TestUtil.h"

namespace {

// The input is laid out like /proc/filesystems, "nodev" before a tab for a type without a block
// device. Such a type is kept only when it is tmpfs, overlay or zfs, so nfs and fuse go while
// fuseblk, which has no "nodev", stays. Of the block-backed types the read-only squashfs, erofs
// and iso9660 are left out. The result is sorted first, so the parser's own order is not part of
// what is checked.
TEST(NormalFs, BlockBackedWritableOnesAndTmpfsOverlayZfs)
{
    std::istringstream in(
        "nodev\tsysfs\nnodev\ttmpfs\nnodev\tproc\n\text4\n\tsquashfs\n\tvfat\nnodev\toverlay\n\txfs\n"
        "\terofs\nnodev\tnfs\n\tbtrfs\nnodev\tzfs\n\tfuseblk\nnodev\tfuse\n\tiso9660\n");
    std::list<std::string> listFs = agent::ParseNormalFs(in);
    std::vector<std::string> vecFs(listFs.begin(), listFs.end());
    std::sort(vecFs.begin(), vecFs.end());
    EXPECT_EQ(vecFs, (std::vector<std::string>{"btrfs", "ext4", "fuseblk", "overlay", "tmpfs", "vfat", "xfs", "zfs"}));
}

TEST(NormalFs, TheMachineHasSomeAndTheirMountsAreFound)
{
    std::list<std::string> listFs;
    ASSERT_TRUE(CMiscUtil::GetNormalFs(listFs));
    EXPECT_NE(std::find(listFs.begin(), listFs.end(), "tmpfs"), listFs.end());
    EXPECT_EQ(std::find(listFs.begin(), listFs.end(), "proc"), listFs.end());
    std::set<std::string> setDirs;
    ASSERT_TRUE(CMiscUtil::GetMountDir({"proc"}, setDirs));  // a name list of our own choosing
    EXPECT_EQ(setDirs.count("/proc"), 1u);
    std::set<std::string> setNone;
    // A type that is mounted nowhere gives false and leaves the set as it was, so a caller can
    // tell "none found" from a list of directories.
    EXPECT_FALSE(CMiscUtil::GetMountDir({"no-such-fs"}, setNone));
    EXPECT_TRUE(setNone.empty());
}

// One status text and the pids expected from it, an empty vector meaning that nothing may be read.
struct NSpidCase {
    const char* pszStatus;
    std::vector<unsigned int> vecPids;
};

// The NSpid line gives a process's pid in each nested pid namespace, outermost first: "4321 1" is
// a process known outside as 4321 that is pid 1 in its own namespace. One bad number voids the
// whole line, so "12x 1" yields nothing rather than {1}, and 99999999999 is refused because it
// exceeds the 4294967295 a 32-bit unsigned int can hold.
TEST(NSpidParse, ReadsTheNamespacePidsOrNothing)
{
    const std::vector<NSpidCase> vecCases = {
        {"Name:\tsh\nNSpid:\t4321\t1\nNSsid:\t1\n", {4321, 1}},
        {"NSpid:\t77\n", {77}},
        {"NSpid:\t5\t3\t1\n", {5, 3, 1}},
        {"Name:\tx\n", {}},
        {"NSpid:\t12x\t1\n", {}},
        {"NSpid:\t-1\n", {}},
        {"NSpid:\t99999999999\n", {}},
    };
    for (const NSpidCase& c : vecCases) {
        std::istringstream in(c.pszStatus);
        EXPECT_EQ(agent::ParseNSpid(in), c.vecPids) << c.pszStatus;
    }
}

TEST(ProcessInfo, NamespaceInodesAreThoseTheKernelGives)
{
    for (const char* pszNs : {"pid", "mnt"}) {
        struct stat st;
        ASSERT_EQ(stat((std::string("/proc/self/ns/") + pszNs).c_str(), &st), 0);
        // Pid 0 stands for the calling process, so it must give the same inode as our own pid does
        // below. stat follows the ns link, which makes st_ino the namespace's own number.
        EXPECT_EQ(agent::NamespaceInode(0, pszNs), static_cast<uint64_t>(st.st_ino)) << pszNs;
        EXPECT_EQ(agent::NamespaceInode(static_cast<unsigned int>(getpid()), pszNs), static_cast<uint64_t>(st.st_ino));
    }
    // 0x7ffffff0 is 2147483632, far above the highest pid Linux hands out, so no running process
    // can make this check fail by chance. Failure is reported as inode 0.
    EXPECT_EQ(agent::NamespaceInode(0x7ffffff0u, "pid"), 0u);
    EXPECT_EQ(agent::NamespaceInode(0, "no-such-namespace"), 0u);
}

TEST(ProcessInfo, OurOwnProcessIsNoContainer)
{
    const unsigned int nSelf = static_cast<unsigned int>(getpid());
    EXPECT_FALSE(agent::IsContainerInit(nSelf));
    EXPECT_FALSE(agent::IsContainerInit(0));
    EXPECT_EQ(agent::ContainerIdOf(nSelf), "");
    CProcMng* pProcMng = CProcMng::GetInstance();
    ASSERT_NE(pProcMng, nullptr);
    ProcessInfo* pInfo = nullptr;
    ASSERT_TRUE(pProcMng->GetProcessInfo(nSelf, pInfo, 0));
    ASSERT_NE(pInfo, nullptr);
    EXPECT_EQ(pInfo->nPid, nSelf);
    EXPECT_EQ(pInfo->nPPid, static_cast<unsigned int>(getppid()));
    EXPECT_TRUE(pInfo->strContainerId.empty());
    // A successful lookup hands out an object that must go back through ReleaseProcessInfo; null
    // is accepted there too.
    pProcMng->ReleaseProcessInfo(pInfo);
    pProcMng->ReleaseProcessInfo(nullptr);

    // Cleared so that the check after the failed lookup shows the pointer was left null, not still
    // holding the released object.
    pInfo = nullptr;
    EXPECT_FALSE(pProcMng->GetProcessInfo(0x7ffffff0u, pInfo, 0));
    EXPECT_EQ(pInfo, nullptr);
    CDockerProcessor processor;
    DockerInfo info;
    EXPECT_FALSE(processor.GetDockerInfoByInitPid(nSelf, info));
    EXPECT_FALSE(processor.GetDockerInfoByContainerID("", info));
    EXPECT_FALSE(processor.GetDockerInfoByContainerID("pidns:1", info));
    DockerMng docker;
    std::set<std::string> setDirs;
    EXPECT_FALSE(docker.GetNormalMntDirs(setDirs, nSelf, true)) << "our mounts are the host's, not a container's";
    EXPECT_TRUE(setDirs.empty());
}

// The slash between the root and the path is supplied only when the path lacks one: "x" and "/x"
// would both end in "root/x", and an empty path gives the root itself with its trailing slash.
TEST(ProcessInfo, PathsInsideAContainerAreSeenThroughItsRoot)
{
    EXPECT_EQ(CDockerProcessor::SwitchToDockerAbosultePath(42, "/etc/passwd"), "/proc/42/root/etc/passwd");
    EXPECT_EQ(CDockerProcessor::SwitchToDockerAbosultePath(42, "/"), "/proc/42/root/");
    EXPECT_EQ(CDockerProcessor::SwitchToDockerAbosultePath(42, "x"), "/proc/42/root/x");
    EXPECT_EQ(CDockerProcessor::SwitchToDockerAbosultePath(42, ""), "/proc/42/root/");
}

// ---------------------------------------------------------------------------------------------
// The polling thread

class RecordingReceiver : public IContainerEvent {
public:
    // The call is recorded before it is answered, so refused offers are counted as well. After
    // RefuseNextStarts(2) the answers are false, false, true, and true from then on.
    bool ContainerEventCallBack(const unsigned int& nInitPid) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecCalls.push_back("start " + std::to_string(nInitPid));
        return m_nRefuse == 0 || (--m_nRefuse, false);
    }
    bool ContainerExitEventCallBack(const unsigned int& nInitPid) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecCalls.push_back("exit " + std::to_string(nInitPid));
        return true;
    }
    // Hands out a copy made under the lock, so a test can compare it while the polling thread goes
    // on appending.
    std::vector<std::string> Calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecCalls;
    }
    // Takes no lock of its own: Calls() locks the same mutex, which is not recursive, so holding
    // it here would deadlock.
    size_t Count(const std::string& strCall)
    {
        std::vector<std::string> vecCalls = Calls();
        return static_cast<size_t>(std::count(vecCalls.begin(), vecCalls.end(), strCall));
    }
    void RefuseNextStarts(int n)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_nRefuse = n;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_vecCalls;
    int m_nRefuse = 0;
};

// A stand-in DockerMng whose running list the test sets; the receiver is the stand-in's own.
class ListedDockerMng : public DockerMng {
public:
    // Appends to the caller's list without clearing it. The result tells only whether the lasting
    // list has entries; a flashed pid does not count, which is why the one-poll test keeps pid 1
    // running beside it. An empty list returns false, and the polling must still report exits from
    // that.
    bool GetContainerInitPidList(std::list<unsigned int>& listInitPid) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_nPolls;
        listInitPid.insert(listInitPid.end(), m_listRunning.begin(), m_listRunning.end());
        if (m_nFlash != 0) listInitPid.push_back(m_nFlash);
        m_nFlash = 0;
        return !m_listRunning.empty();
    }
    void SetRunning(const std::list<unsigned int>& listPids)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_listRunning = listPids;
    }
    // The pid is listed by the next poll alone.
    void FlashOnePoll(unsigned int nPid)
    {
        // There is one slot, with 0 meaning none, so a second call before the next poll replaces
        // the first.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_nFlash = nPid;
    }
    int Polls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nPolls;
    }
    // Waits until two more polls have completed, so that one began after the call.
    bool WaitForFreshPoll()
    {
        // The count rises as the list is asked for, before anything is reported from it. If it
        // stands at 7, poll 7 may still be at work with an older list; poll 8 is sure to see what
        // the test has set, and once 9 is counted, a loop that reports before it lists again has
        // finished with 8.
        int nNow = Polls();
        return testutil::WaitFor([&] { return Polls() >= nNow + 2; });
    }

private:
    std::mutex m_mutex;
    std::list<unsigned int> m_listRunning;
    unsigned int m_nFlash = 0;
    int m_nPolls = 0;
};

class ContainerPolling : public ::testing::Test {
protected:
    // Runs even when an ASSERT has left the test body early. The thread is stopped before the
    // receiver is withdrawn, and both happen before the fixture's members are destroyed, since the
    // polling uses docker and receiver by address.
    void TearDown() override
    {
        agent::StopContainerPolling();
        agent::WithdrawContainerEvents();
    }

    ListedDockerMng docker;
    RecordingReceiver receiver;
};

TEST_F(ContainerPolling, ReportsStartsAndExitsOnceEach)
{
    docker.SetRunning({5, 6});
    docker.RegContainerEventCallback(&receiver);
    ASSERT_TRUE(agent::StartContainerPolling(5));
    // The first list must have been reported before it is replaced, or a poll might see only {6,
    // 7} and pid 5 would never start.
    ASSERT_TRUE(testutil::WaitFor([&] { return receiver.Calls().size() == 2; }));
    docker.SetRunning({6, 7});
    ASSERT_TRUE(testutil::WaitFor([&] { return receiver.Calls().size() == 4; }));
    ASSERT_TRUE(docker.WaitForFreshPoll());
    // Going from {5, 6} to {6, 7} ends 5, starts 7 and says nothing of 6. The exact order is
    // checked: exits come before the starts found by the same poll.
    EXPECT_EQ(receiver.Calls(), (std::vector<std::string>{"start 5", "start 6", "exit 5", "start 7"}));
}

// Short-lived containers are what a dropper runs in: one poll is enough to be watched.
TEST_F(ContainerPolling, AContainerSeenByOnePollOnlyIsReportedStartedAndExited)
{
    docker.SetRunning({1});
    docker.RegContainerEventCallback(&receiver);
    ASSERT_TRUE(agent::StartContainerPolling(5));
    ASSERT_TRUE(testutil::WaitFor([&] { return receiver.Count("start 1") == 1; }));
    docker.FlashOnePoll(2);
    ASSERT_TRUE(docker.WaitForFreshPoll());
    // The first wait may end just as the poll that no longer lists 2 is counted, before its exit
    // is reported; the second wait leaves time for that report.
    ASSERT_TRUE(docker.WaitForFreshPoll());
    EXPECT_EQ(receiver.Calls(), (std::vector<std::string>{"start 1", "start 2", "exit 2"}));
}

TEST_F(ContainerPolling, ARefusedStartIsOfferedAgain)
{
    receiver.RefuseNextStarts(2);
    docker.SetRunning({9});
    docker.RegContainerEventCallback(&receiver);
    ASSERT_TRUE(agent::StartContainerPolling(5));
    // Two refusals and the accepted offer make three calls.
    ASSERT_TRUE(testutil::WaitFor([&] { return receiver.Count("start 9") == 3; }));
    ASSERT_TRUE(docker.WaitForFreshPoll());
    EXPECT_EQ(receiver.Count("start 9"), 3u) << "accepted on the third offer, then never again";
    docker.SetRunning({});
    EXPECT_TRUE(testutil::WaitFor([&] { return receiver.Count("exit 9") == 1; }));
}

TEST_F(ContainerPolling, AWithdrawnReceiverHearsNothingMore)
{
    docker.SetRunning({11});
    docker.RegContainerEventCallback(&receiver);
    ASSERT_TRUE(agent::StartContainerPolling(5));
    ASSERT_TRUE(testutil::WaitFor([&] { return receiver.Count("start 11") == 1; }));
    agent::WithdrawContainerEvents();
    docker.SetRunning({12});
    // Without the withdrawal, this change would have brought "exit 11" and "start 12".
    ASSERT_TRUE(docker.WaitForFreshPoll());
    EXPECT_EQ(receiver.Calls(), std::vector<std::string>{"start 11"});
    // A new receiver hears of every container running now.
    RecordingReceiver later;
    docker.RegContainerEventCallback(&later);
    EXPECT_TRUE(testutil::WaitFor([&] { return later.Calls() == std::vector<std::string>{"start 12"}; }));
}

TEST_F(ContainerPolling, StopsPromptlyWhateverTheInterval)
{
    docker.RegContainerEventCallback(&receiver);
    ASSERT_TRUE(agent::StartContainerPolling(600000));
    // Waiting for the first poll means the stop has to end a long pause between polls, not merely
    // a thread that has yet to begin.
    ASSERT_TRUE(testutil::WaitFor([&] { return docker.Polls() >= 1; }));
    EXPECT_TRUE(agent::IsContainerPolling());
    auto start = std::chrono::steady_clock::now();
    agent::StopContainerPolling();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(agent::IsContainerPolling());
    agent::StopContainerPolling();                 // idempotent
    ASSERT_TRUE(agent::StartContainerPolling(5));  // and it starts again
    // The count carries on across the restart, so the polls of the first run are included in the
    // three.
    EXPECT_TRUE(testutil::WaitFor([&] { return docker.Polls() >= 3; }));
}

TEST(ContainerServices, CreatesOnlyMissingInstancesAndStopsEverything)
{
    {
        // Declared before the services so that they find a DockerMng already in place and have
        // only the CDockerProcessor to create. It is also destroyed after them, so their thread
        // cannot outlive the object it polls.
        fakehost::ScriptedDockerMng scripted;
        agent::CContainerServices services(5);
        EXPECT_TRUE(services.IsRunning());
        EXPECT_EQ(CSingleton<DockerMng>::GetInstance(), &scripted);
        ASSERT_NE(CSingleton<CDockerProcessor>::GetInstance(), nullptr);
        EXPECT_TRUE(testutil::WaitFor([&] { return scripted.ListCalls() >= 1; }));
        services.Stop();
        EXPECT_FALSE(agent::IsContainerPolling());
    }
    // Both singletons must be empty once the scope ends, or later tests would pick up a pointer to
    // a destroyed object.
    EXPECT_EQ(CSingleton<CDockerProcessor>::GetInstance(), nullptr);
    EXPECT_EQ(CSingleton<DockerMng>::GetInstance(), nullptr);
}

// ---------------------------------------------------------------------------------------------

TEST(CpuMonitor, AsksForReliefWhileTheProcessBurnsACoreAndNotWhenIdle)
{
    CMonitor* pMonitor = CSingleton<CMonitor>::GetInstance();
    ASSERT_NE(pMonitor, nullptr);
    // Two spinning threads keep the process above 80 % of one core even on a busy machine.
    std::atomic<bool> bSpin(true);
    auto spin = [&] {
        while (bSpin) {
        }
    };
    std::thread spinner(spin);
    bool bLimited = false;
    // Bounds the loop, so a monitor that never asks for relief fails the test after 6 seconds
    // instead of hanging it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    while (!bLimited && std::chrono::steady_clock::now() < deadline)
        bLimited = pMonitor->IsCpuNeedLimit(1);
    // Must come before the join, which would otherwise wait forever. The result is checked only
    // after the join, since destroying a thread that is still joinable ends the program.
    bSpin = false;
    spinner.join();
    EXPECT_TRUE(bLimited);
    EXPECT_TRUE(testutil::WaitFor([&] { return !pMonitor->IsCpuNeedLimit(1); }, std::chrono::seconds(6),
                                  std::chrono::milliseconds(50)));
}

}  // namespace
