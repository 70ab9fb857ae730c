// Proc-file and container watching against the real kernel: monitor-all mode on tmpfs mounts,
// the container driver's marks, and a real container made with unshare. The whole process
// runs in a private mount namespace, so every mount and mark it makes vanishes with it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/ContainerServices.h"
#include "agent/ProcUtil.h"
#include "fanotify/FanotifyContainer.h"
#include "fanotify/FanotifyUtil.h"
#include "filewatch/FileWatchPrivate.h"
#include "tests/support/FakeContainer.h"
#include "tests/support/FakeHost.h"
#include "tests/support/KernelUtil.h"
#include "tests/support/RecordingHandler.h"
#include "tests/support/TestUtil.h"

namespace {

// Before main, while the process has a single thread.
[[maybe_unused]] const bool g_bPrivateNamespace = testutil::PrivateMountNamespace();

using testutil::RecordingHandler;

bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

TEST(MonitorAll, WritesOnTheMarkedMountsReachTheHandlersByPrefix)
{
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    testutil::TempDir dir;
    testutil::MakeDir(dir / "a");
    testutil::MakeDir(dir / "b");
    testutil::TmpfsMount mountA(dir / "a");
    testutil::TmpfsMount mountB(dir / "b");
    fakehost::CapturingLog log;
    CFileWatchPrivate engine;
    ASSERT_TRUE(engine.InitFanotifyWatcher());
    RecordingHandler handlerA, handlerB;
    ASSERT_TRUE(engine.AddProcFileWatch(&handlerA, dir / "a/", 2u));
    ASSERT_TRUE(engine.AddProcFileWatch(&handlerB, dir / "b", 2u));

    engine.SetEnableMonitorAll(true);
    EXPECT_TRUE(log.Contains("add path to monitor success:" + dir / "a" + ",1"));
    EXPECT_TRUE(log.Contains("add path to monitor success:" + dir / "b" + ",1"));
    EXPECT_TRUE(log.Contains("add path to monitor success:/,1"));

    testutil::WriteFile(dir / "a/x.php");
    testutil::WriteFile(dir / "b/y.php");
    ASSERT_TRUE(testutil::WaitFor([&] {
        return handlerA.Saw(testutil::MODIFY, dir / "a/x.php") && handlerB.Saw(testutil::MODIFY, dir / "b/y.php");
    }));
    EXPECT_EQ(handlerA.CountWithPrefix(testutil::MODIFY, dir / "b"), 0u);
    EXPECT_EQ(handlerB.CountWithPrefix(testutil::MODIFY, dir / "a"), 0u);
    EXPECT_FALSE(engine.IsFanotifyLimit());

    engine.SetEnableMonitorAll(false);
    engine.ClearProcFileWatch(&handlerA);
    engine.ClearProcFileWatch(&handlerB);
}

// One write on a mount both engines mark: the container engine, which marked it as the mount of
// the container with our pid as its init, names that pid with the event; the host engine names none.
TEST(MountAttribution, TheContainerEngineNamesTheMountsInitPidAndTheHostEngineNone)
{
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    testutil::TempDir dir;
    testutil::MakeDir(dir / "m");
    testutil::TmpfsMount mount(dir / "m");
    fakehost::CapturingLog log;
    const unsigned int nSelf = static_cast<unsigned int>(getpid());
    RecordingHandler hostHandler, containerHandler;
    CFanotify host;
    CFanotify container;
    container.SetContainerInstanceFlag(true);
    ASSERT_TRUE(host.Init() && container.Init());
    ASSERT_TRUE(host.SetFileNotify(&hostHandler, dir / "m", true, 0));
    ASSERT_TRUE(
        container.SetFileNotify(&containerHandler, "/proc/" + std::to_string(nSelf) + "/root" + dir / "m", true, 0));

    testutil::WriteFile(dir / "m/f");
    ASSERT_TRUE(testutil::WaitFor(
        [&] { return hostHandler.CountPath(dir / "m/f") > 0 && containerHandler.CountPath(dir / "m/f") > 0; }));
    for (const testutil::FileEvent& e : hostHandler.Events())
        EXPECT_EQ(e.nValue, 0u);
    for (const testutil::FileEvent& e : containerHandler.Events()) {
        EXPECT_EQ(e.nValue, nSelf);
        EXPECT_EQ(e.nType & 0x80u, 0x80u);
    }
    host.RemoveFileNotify(&hostHandler);
    container.RemoveFileNotify(&containerHandler);
}

// The container driver on tmpfs mounts, with the container services scripted: which directories
// a container has, and that our own process is its init.
TEST(ContainerDriver, AReportMarksWhatIsNewDropsWhatIsGoneAndTheExitClearsAfterItsGrace)
{
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    testutil::TempDir dir;
    testutil::MakeDir(dir / "m1");
    testutil::MakeDir(dir / "m2");
    testutil::TmpfsMount mount1(dir / "m1");
    testutil::TmpfsMount mount2(dir / "m2");
    fakehost::CapturingLog log;
    fakehost::ScriptedDockerMng docker;
    fakehost::ScriptedDockerProcessor processor;
    const unsigned int nPid = static_cast<unsigned int>(getpid());
    processor.AddContainer(nPid, "self");
    const std::string strRoot = "/proc/" + std::to_string(nPid) + "/root";

    RecordingHandler handler;  // outlives the engine, which may call it until it stops
    CFileWatchPrivate engine;
    ASSERT_TRUE(engine.InitFanotifyWatcher());
    ASSERT_TRUE(engine.AddProcFileWatch(&handler, 2u));
    engine.SetContainerEnable(true);
    engine.InitContainerRule();
    CFanotifyContainer* pDriver = CSingleton<CFanotifyContainer>::GetInstance();
    ASSERT_NE(pDriver, nullptr);
    ASSERT_TRUE(pDriver->IsInited());
    auto deliver = [&](const std::string& path) {
        return testutil::WaitFor([&] {
            engine.ProcessContainerFileEvent();
            return handler.Saw(testutil::MODIFY, path);
        });
    };

    docker.SetDirs(nPid, {dir / "m1"});
    ASSERT_TRUE(engine.ContainerEventCallBack(nPid));
    engine.ProcessContainerEvents();
    std::set<std::string> setDirs;
    ASSERT_TRUE(engine.GetContainerNotifyDirs(nPid, setDirs));
    EXPECT_EQ(setDirs, std::set<std::string>{dir / "m1"});
    testutil::WriteFile(dir / "m1/f");
    EXPECT_TRUE(deliver(strRoot + dir / "m1/f")) << "container event not queued, resolved and translated";

    // A report of a changed table marks what is new and leaves what was marked.
    docker.SetDirs(nPid, {dir / "m1", dir / "m2"});
    ASSERT_TRUE(engine.ContainerEventCallBack(nPid));
    engine.ProcessContainerEvents();
    EXPECT_TRUE(log.Contains("add path to monitor success:" + dir / "m2" + ",1"));
    EXPECT_EQ(log.Count("add path to monitor success:" + dir / "m1" + ",1"), 1u) << "m1 marked again";
    ASSERT_TRUE(engine.GetContainerNotifyDirs(nPid, setDirs));
    EXPECT_EQ(setDirs, (std::set<std::string>{dir / "m1", dir / "m2"}));

    // A mount gone from the table keeps its rule until the exit.
    docker.SetDirs(nPid, {dir / "m2"});
    ASSERT_TRUE(engine.ContainerEventCallBack(nPid));
    engine.ProcessContainerEvents();
    ASSERT_TRUE(engine.GetContainerNotifyDirs(nPid, setDirs));
    EXPECT_EQ(setDirs, (std::set<std::string>{dir / "m1", dir / "m2"}));
    testutil::WriteFile(dir / "m1/g");
    EXPECT_TRUE(deliver(strRoot + dir / "m1/g"));

    // After the exit the marks stay for their grace, the record for longer.
    ASSERT_TRUE(engine.ContainerExitEventCallBack(nPid));
    engine.ProcessContainerEvents();
    EXPECT_TRUE(engine.GetContainerNotifyDirs(nPid, setDirs));
    const uint64_t nNow = CSingleton<zul::CGetTickClock>::GetInstance()->GetClock();
    engine.ExpireExitedContainers(nNow + 2000);
    EXPECT_FALSE(engine.GetContainerNotifyDirs(nPid, setDirs));
    EXPECT_TRUE(engine.IsContainerKept(nPid));
    engine.ExpireExitedContainers(nNow + 60000);
    EXPECT_FALSE(engine.IsContainerKept(nPid));
    engine.ClearProcFileWatch(&handler);
}

TEST(ContainerDriver, ResettingTheDriverDropsTheRulesButKeepsTheRecord)
{
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    testutil::TempDir dir;
    testutil::MakeDir(dir / "m");
    testutil::TmpfsMount mount(dir / "m");
    fakehost::CapturingLog log;
    fakehost::ScriptedDockerMng docker;
    CFileWatchPrivate engine;
    engine.SetContainerEnable(true);
    engine.InitContainerRule();
    CFanotifyContainer* pDriver = CSingleton<CFanotifyContainer>::GetInstance();
    ASSERT_TRUE(pDriver != nullptr && pDriver->IsInited());
    CFileWatchEventHandler* pSelf = &engine;
    docker.SetDirs(21, {dir / "m"});
    ASSERT_TRUE(engine.ContainerEventCallBack(21));
    engine.ProcessContainerEvents();
    ASSERT_TRUE(pDriver->IsFileNotify(pSelf));

    engine.InitContainerRule();  // a second set-up resets the driver first
    EXPECT_EQ(log.Count("CFileWatchPrivate clear container file notify", zul::ZUL_LOG_INFO), 1u);
    EXPECT_FALSE(pDriver->IsFileNotify(pSelf));
    std::set<std::string> setDirs;
    EXPECT_TRUE(engine.GetContainerNotifyDirs(21, setDirs));
    EXPECT_EQ(setDirs, std::set<std::string>{dir / "m"});
}

TEST(ContainerDriver, AnEngineThatIsGoneHasNoRulesLeftInTheDriver)
{
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    testutil::TempDir dir;
    testutil::MakeDir(dir / "m");
    testutil::TmpfsMount mount(dir / "m");
    fakehost::CapturingLog log;
    fakehost::ScriptedDockerMng docker;
    CFanotifyContainer* pDriver = nullptr;
    CFileWatchEventHandler* pGone = nullptr;
    {
        CFileWatchPrivate engine;
        engine.SetContainerEnable(true);
        engine.InitContainerRule();
        pDriver = CSingleton<CFanotifyContainer>::GetInstance();
        ASSERT_TRUE(pDriver != nullptr && pDriver->IsInited());
        docker.SetDirs(22, {dir / "m"});
        ASSERT_TRUE(engine.ContainerEventCallBack(22));
        engine.ProcessContainerEvents();
        pGone = &engine;
        ASSERT_TRUE(pDriver->IsFileNotify(pGone));
    }
    EXPECT_FALSE(pDriver->IsFileNotify(pGone)) << "the driver's thread would call a destroyed engine";
}

// How a container's file system is set up before its init starts, in its own mount namespace:
// the directory (a fresh one of the test's) to use and the path of its private tmpfs as the
// container sees it.
struct ContainerLayout {
    const char* pszName;
    std::string (*pfnSetUp)(const std::string& strDir);
    std::string (*pfnDataInside)(const std::string& strDir);
};

void PrintTo(const ContainerLayout& c, std::ostream* pOut)
{
    *pOut << c.pszName;
}

std::string SharedRootSetUp(const std::string& strDir)
{
    return "mkdir " + strDir + "/data && mount -t tmpfs tmpfs " + strDir + "/data";
}

std::string SharedRootData(const std::string& strDir)
{
    return strDir + "/data";
}

// As runtimes do: a root of its own (a tmpfs with /usr bound in, and /proc, which umount needs)
// entered with pivot_root, the old root detached; inside, paths differ from the host's.
std::string PivotedRootSetUp(const std::string& strDir)
{
    const std::string strRoot = strDir + "/root";
    return "mkdir " + strRoot + " && mount -t tmpfs tmpfs " + strRoot + " && mkdir " + strRoot + "/usr " + strRoot +
           "/old " + strRoot + "/data " + strRoot + "/proc && mount --rbind /usr " + strRoot +
           "/usr && mount -t proc proc " + strRoot + "/proc && for d in bin lib lib64 sbin; do " +
           "if [ -L /$d ]; then ln -s \"$(readlink /$d)\" " + strRoot + "/$d; elif [ -d /$d ]; then mkdir " + strRoot +
           "/$d && mount --rbind /$d " + strRoot + "/$d; fi; done && mount -t tmpfs tmpfs " + strRoot + "/data && cd " +
           strRoot + " && /usr/sbin/pivot_root . old && umount -l /old";
}

std::string PivotedRootData(const std::string& /*strDir*/)
{
    return "/data";
}

class RealContainer : public ::testing::TestWithParam<ContainerLayout> {};

// A real container: mount and pid namespaces made by unshare(1), a private tmpfs mounted before
// the container's init starts, writes made by the init and by another process inside.
TEST_P(RealContainer, WritesInsideReachTheHandlerUnderTheHostPathAndTheExitClearsTheRules)
{
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    testutil::TempDir dir;
    const std::string strData = GetParam().pfnDataInside(dir.Path());
    fakehost::FakeSleep sleep(10);  // worker cycles of 5 ms: a batch of reports every 0.3 s
    fakehost::CapturingLog log;
    agent::CContainerServices services(50);
    ASSERT_TRUE(services.IsRunning());
    CFileWatchPrivate engine;
    ASSERT_TRUE(engine.StartWatch());
    ASSERT_TRUE(engine.InitFanotifyWatcher());
    engine.SetContainerEnable(true);
    engine.InitContainerRule();

    testutil::ScriptProcess container(testutil::ContainerArgs(
        GetParam().pfnSetUp(dir.Path()),
        "read a; echo init > " + strData + "/init.txt; read b; (echo sub > " + strData + "/sub.txt; read c); true"));
    unsigned int nInit = 0;
    ASSERT_TRUE(testutil::WaitFor([&] { return (nInit = testutil::ContainerInitOf(container.Pid())) != 0; }));
    const std::string strRoot = "/proc/" + std::to_string(nInit) + "/root";
    ASSERT_TRUE(testutil::WaitFor([&] { return Exists(strRoot + strData); }));

    RecordingHandler handler;
    ASSERT_TRUE(engine.AddProcFileWatch(&handler, strRoot + strData + "/", 2u));
    std::set<std::string> setDirs;
    ASSERT_TRUE(testutil::WaitFor(
        [&] { return engine.GetContainerNotifyDirs(nInit, setDirs) && setDirs.count(strRoot + strData) != 0; }));
    EXPECT_EQ(setDirs.count(strRoot + "/"), 1u);

    ASSERT_TRUE(container.Send("1"));
    EXPECT_TRUE(testutil::WaitFor([&] { return handler.Saw(testutil::MODIFY, strRoot + strData + "/init.txt"); }))
        << "write by the container's init";
    EXPECT_FALSE(Exists(dir / "data/init.txt"));  // the container's tmpfs is not ours
    ASSERT_TRUE(container.Send("2"));
    EXPECT_TRUE(testutil::WaitFor([&] { return handler.Saw(testutil::MODIFY, strRoot + strData + "/sub.txt"); }))
        << "write by another process of the container";

    container.CloseInput();
    EXPECT_EQ(container.Wait(), 0);
    EXPECT_TRUE(testutil::WaitFor([&] { return !engine.GetContainerNotifyDirs(nInit, setDirs); }))
        << "the exit did not clear the container's rules";

    services.Stop();  // nothing reaches the engine after this
    engine.ClearProcFileWatch(&handler);
}

INSTANTIATE_TEST_SUITE_P(Layouts, RealContainer,
                         ::testing::Values(ContainerLayout{"SharedRoot", SharedRootSetUp, SharedRootData},
                                           ContainerLayout{"PivotedRoot", PivotedRootSetUp, PivotedRootData}),
                         [](const ::testing::TestParamInfo<ContainerLayout>& info) { return info.param.pszName; });

// The engine as the agent runs it, with the stand-in container services polling every 50 ms.
class LiveContainers : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PRIVATE_MOUNT_NAMESPACE();
        ASSERT_TRUE(services.IsRunning());
        ASSERT_TRUE(engine.StartWatch());
        ASSERT_TRUE(engine.InitFanotifyWatcher());
        engine.SetContainerEnable(true);
        engine.InitContainerRule();
        ASSERT_TRUE(engine.AddProcFileWatch(&handler, 2u));  // every path
    }
    void TearDown() override
    {
        services.Stop();  // nothing reaches the engine after this
        engine.ClearProcFileWatch(&handler);
    }
    // Waits for the container started by the given process and for the marking of strMarked
    // (a path inside it); its init pid, or 0.
    unsigned int WatchedInit(pid_t nParent, const std::string& strInside)
    {
        unsigned int nInit = 0;
        if (!testutil::WaitFor([&] { return (nInit = testutil::ContainerInitOf(nParent)) != 0; })) return 0;
        const std::string strMarked = "/proc/" + std::to_string(nInit) + "/root" + strInside;
        std::set<std::string> setDirs;
        if (!testutil::WaitFor(
                [&] { return engine.GetContainerNotifyDirs(nInit, setDirs) && setDirs.count(strMarked) != 0; })) {
            return 0;
        }
        return nInit;
    }

    testutil::TempDir dir;
    fakehost::FakeSleep sleep{10};  // worker cycles of 5 ms: a batch of reports every 0.3 s
    fakehost::CapturingLog log;
    agent::CContainerServices services{50};
    RecordingHandler handler;  // outlives the engine, which may call it until it stops
    CFileWatchPrivate engine;
};

// Writers that exit at once, long before their queued events are handled: their container is
// found through the mount they wrote to. Half of them run inside, half enter from outside as
// `docker exec` does.
TEST_F(LiveContainers, ShortLivedWritersInsideAndEnteringFromOutsideAreAllReported)
{
    const std::string strData = dir / "data";
    testutil::MakeDir(strData);
    testutil::ScriptProcess container(testutil::ContainerArgs(
        "mount -t tmpfs tmpfs " + strData,
        "read a; for i in $(seq 1 20); do /bin/sh -c \"echo x >> " + strData + "/in$i\"; done; read b; true"));
    const unsigned int nInit = WatchedInit(container.Pid(), strData);
    ASSERT_NE(nInit, 0u);
    ASSERT_TRUE(container.Send("1"));
    for (int i = 1; i <= 20; ++i) {
        const std::string strCommand = "/usr/bin/nsenter -t " + std::to_string(nInit) +
                                       " -m -p /bin/sh -c 'echo x >> " + strData + "/out" + std::to_string(i) + "'";
        ASSERT_EQ(std::system(strCommand.c_str()), 0) << strCommand;
    }
    const std::string strRoot = "/proc/" + std::to_string(nInit) + "/root" + strData;
    std::vector<std::string> vecExpected;
    for (int i = 1; i <= 20; ++i) {
        vecExpected.push_back(strRoot + "/in" + std::to_string(i));
        vecExpected.push_back(strRoot + "/out" + std::to_string(i));
    }
    auto missing = [&] {
        size_t nMissing = 0;
        for (const std::string& strPath : vecExpected)
            nMissing += handler.Saw(testutil::MODIFY, strPath) ? 0 : 1;
        return nMissing;
    };
    EXPECT_TRUE(testutil::WaitFor([&] { return missing() == 0; })) << missing() << " of 40 writes not reported";
    container.CloseInput();
    EXPECT_EQ(container.Wait(), 0);
}

// A chroot-style container: its root is a plain directory of one of the mount namespace's
// mounts, with the host's programs bound in read-only and a tmpfs at its /data. Its init is seen
// before it enters that root, as a runtime's init is, and the chroot changes no mount. Writes to
// /data and to the root directory itself are reported under the paths the container knows; a
// write on the root's mount but outside the root (by a process that entered only the namespace)
// is not.
TEST_F(LiveContainers, AChrootStyleRootIsTranslatedAndItsMountWatchedInsideTheRootOnly)
{
    const std::string strRoot = dir / "r";
    std::string strSetUp = "mkdir " + strRoot + " " + strRoot + "/data " + strRoot +
                           "/usr && mount --rbind -o ro /usr " + strRoot +
                           "/usr && for d in bin lib lib64 sbin; do if [ -L /$d ]; then ln -s \"$(readlink /$d)\" " +
                           strRoot + "/$d; elif [ -d /$d ]; then mkdir " + strRoot + "/$d && mount --rbind -o ro /$d " +
                           strRoot + "/$d; fi; done && mount -t tmpfs tmpfs " + strRoot + "/data";
    testutil::ScriptProcess container({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                       strSetUp +
                                           " && exec /usr/bin/unshare --pid --fork /bin/sh -c \"read go; exec "
                                           "/usr/sbin/chroot " +
                                           strRoot +
                                           " /bin/sh -c 'read a; echo x > /data/d.txt; echo y > /top.txt; read b; echo "
                                           "z > /data/after.txt; read c; true'\""});
    unsigned int nInit = 0;
    ASSERT_TRUE(testutil::WaitFor([&] { return (nInit = testutil::ContainerInitOf(container.Pid())) != 0; }));
    std::set<std::string> setDirs;
    ASSERT_TRUE(testutil::WaitFor([&] { return engine.GetContainerNotifyDirs(nInit, setDirs); }));
    ASSERT_TRUE(container.Send("0"));
    ASSERT_EQ(WatchedInit(container.Pid(), "/data"), nInit) << "the chroot is not reported";
    const std::string strHost = "/proc/" + std::to_string(nInit) + "/root";
    ASSERT_TRUE(engine.GetContainerNotifyDirs(nInit, setDirs));
    EXPECT_EQ(setDirs.count(strHost + "/"), 1u) << "the mount holding the root is watched";

    ASSERT_TRUE(container.Send("1"));
    EXPECT_TRUE(testutil::WaitFor([&] { return handler.Saw(testutil::MODIFY, strHost + "/data/d.txt"); }));
    EXPECT_TRUE(testutil::WaitFor([&] { return handler.Saw(testutil::MODIFY, strHost + "/top.txt"); }));
    const std::string strOutside =
        "/usr/bin/nsenter -t " + std::to_string(nInit) + " -m /bin/sh -c 'echo o > " + dir / "outside.txt" + "'";
    ASSERT_EQ(std::system(strOutside.c_str()), 0);
    ASSERT_TRUE(container.Send("2"));  // its write comes after the one outside: once it is seen, so was that
    EXPECT_TRUE(testutil::WaitFor([&] { return handler.Saw(testutil::MODIFY, strHost + "/data/after.txt"); }));
    EXPECT_EQ(handler.CountContaining(testutil::MODIFY, "outside.txt"), 0u);
    EXPECT_EQ(handler.CountContaining(testutil::MODIFY, strHost + strRoot), 0u) << "the root's own prefix stays out";
    container.CloseInput();
    EXPECT_EQ(container.Wait(), 0);
}

// The container mounts a tmpfs once it runs, and writes there until told to stop: the change of
// its mount table has it reported started again, and the new mount is marked.
TEST_F(LiveContainers, AMountMadeInsideARunningContainerIsWatched)
{
    const std::string strLate = dir / "late";
    const std::string strStop = dir / "stop";
    testutil::MakeDir(strLate);
    testutil::ScriptProcess container(
        testutil::ContainerArgs("true", "read a; mount -t tmpfs tmpfs " + strLate + " && while [ ! -e " + strStop +
                                            " ]; do echo x >> " + strLate + "/f; sleep 0.05; done; true"));
    const unsigned int nInit = WatchedInit(container.Pid(), "/");
    ASSERT_NE(nInit, 0u);
    const std::string strMarked = "/proc/" + std::to_string(nInit) + "/root" + strLate;
    ASSERT_TRUE(container.Send("1"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(
        testutil::WaitFor([&] { return handler.Saw(testutil::MODIFY, strMarked + "/f"); }, std::chrono::seconds(20)))
        << "the new mount was never marked";
    RecordProperty(
        "reported_after_ms",
        static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()));
    EXPECT_TRUE(log.Contains("add path to monitor success:" + strMarked + ",1"));
    testutil::WriteFile(strStop);
    container.CloseInput();
    EXPECT_EQ(container.Wait(), 0);
}

// Records when each container start is reported.
class TimingReceiver : public IContainerEvent {
public:
    bool ContainerEventCallBack(const unsigned int& nInitPid) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_mapStarted.emplace(nInitPid, std::chrono::steady_clock::now());
        return true;
    }
    bool ContainerExitEventCallBack(const unsigned int& /*nInitPid*/) override { return true; }
    bool Started(unsigned int nInitPid, std::chrono::steady_clock::time_point& when)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_mapStarted.find(nInitPid);
        if (it == m_mapStarted.end()) return false;
        when = it->second;
        return true;
    }

private:
    std::mutex m_mutex;
    std::map<unsigned int, std::chrono::steady_clock::time_point> m_mapStarted;
};

// With a poll a minute, only the kernel's announcement of the new init can have it reported.
TEST(StandInServices, AContainerIsReportedWhenItsInitIsCreatedNotAtTheNextPoll)
{
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    TimingReceiver receiver;
    agent::CContainerServices services(60000);
    ASSERT_TRUE(services.IsRunning());
    CSingleton<DockerMng>::GetInstance()->RegContainerEventCallback(&receiver);
    if (!testutil::WaitFor([] { return agent::IsContainerPollingEventDriven(); }, std::chrono::seconds(1))) {
        services.Stop();
        GTEST_SKIP() << "no process connector here (it needs CAP_NET_ADMIN in the first network namespace)";
    }
    testutil::ScriptProcess container(testutil::ContainerArgs("true", "read a; true"));
    unsigned int nInit = 0;
    ASSERT_TRUE(testutil::WaitFor([&] { return (nInit = testutil::ContainerInitOf(container.Pid())) != 0; }));
    const auto seen = std::chrono::steady_clock::now();  // the init existed by then
    std::chrono::steady_clock::time_point reported;
    EXPECT_TRUE(testutil::WaitFor([&] { return receiver.Started(nInit, reported); }, std::chrono::seconds(10)));
    const auto nLateMs = std::chrono::duration_cast<std::chrono::milliseconds>(reported - seen).count();
    RecordProperty("reported_after_seen_ms", static_cast<int>(nLateMs));
    EXPECT_LT(nLateMs, 10000);
    container.CloseInput();
    container.Wait();
    services.Stop();  // before the receiver goes
}

// The mount ids (as mountinfo gives them) of every mount mark of this process's fanotify groups.
std::set<uint64_t> MarkedMountIds()
{
    std::set<uint64_t> setIds;
    DIR* pDir = opendir("/proc/self/fd");
    if (pDir == nullptr) return setIds;
    while (struct dirent* pEntry = readdir(pDir)) {
        if (pEntry->d_name[0] == '.') continue;
        char szTarget[64] = {};
        const std::string strFd = pEntry->d_name;
        if (readlink(("/proc/self/fd/" + strFd).c_str(), szTarget, sizeof(szTarget) - 1) <= 0) continue;
        if (std::string(szTarget) != "anon_inode:[fanotify]") continue;
        std::ifstream info("/proc/self/fdinfo/" + strFd);
        std::string strLine;
        while (std::getline(info, strLine)) {
            if (strLine.compare(0, 16, "fanotify mnt_id:") == 0)
                setIds.insert(std::stoull(strLine.substr(16), nullptr, 16));
        }
    }
    closedir(pDir);
    return setIds;
}

// The mount ids of a mountinfo table.
std::set<uint64_t> MountIds(const std::string& strMountInfo)
{
    std::set<uint64_t> setIds;
    std::ifstream in(strMountInfo);
    std::string strLine;
    while (std::getline(in, strLine))
        setIds.insert(std::stoull(strLine));
    return setIds;
}

// The container swaps a link in for a directory above its mount point, over and over, while
// the driver marks that mount point: a mark made through the link would land on one of our
// own mounts. None may; the container's own mount is marked when the directory is in place.
TEST(ContainerMarks, ALinkSwappedInAboveAMountPointNeverLeadsToAHostMount)
{
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    testutil::TempDir dir;
    testutil::MakeDir(dir / "m");
    testutil::MakeDir(dir / "m/vol");
    testutil::MakeDir(dir / "host");
    testutil::MakeDir(dir / "host/vol");  // where the link leads, on one of our mounts
    fakehost::CapturingLog log;
    fakehost::ScriptedDockerMng docker;
    CFileWatchPrivate engine;
    engine.SetContainerEnable(true);
    engine.InitContainerRule();
    CFanotifyContainer* pDriver = CSingleton<CFanotifyContainer>::GetInstance();
    ASSERT_TRUE(pDriver != nullptr && pDriver->IsInited());

    const std::string strStop = dir / "stop";
    testutil::ScriptProcess container(testutil::ContainerArgs(
        "mount -t tmpfs tmpfs " + dir / "m/vol", "while [ ! -e " + strStop + " ]; do mv " + dir / "m " +
                                                     dir / "m.real && ln -s " + dir / "host " + dir / "m" + " && rm " +
                                                     dir / "m && mv " + dir / "m.real " + dir / "m; done; true"));
    unsigned int nInit = 0;
    ASSERT_TRUE(testutil::WaitFor([&] { return (nInit = testutil::ContainerInitOf(container.Pid())) != 0; }));
    const std::string strMountInfo = "/proc/" + std::to_string(nInit) + "/mountinfo";
    uint64_t nVolId = 0;
    ASSERT_TRUE(testutil::WaitFor([&] {
        std::ifstream in(strMountInfo);
        std::string strLine;
        while (std::getline(in, strLine)) {
            if (strLine.find(" " + dir / "m/vol ") != std::string::npos) nVolId = std::stoull(strLine);
        }
        return nVolId != 0;
    }));

    const std::set<uint64_t> setOwn = MountIds("/proc/self/mountinfo");
    auto ownMarked = [&] {
        std::set<uint64_t> setHit;
        for (uint64_t nId : MarkedMountIds())
            if (setOwn.count(nId) != 0) setHit.insert(nId);
        return setHit;
    };
    const std::set<uint64_t> setBefore = ownMarked();
    const std::string strPoint = "/proc/" + std::to_string(nInit) + "/root" + dir / "m/vol";
    int nMarked = 0;
    for (int i = 0; i < 300; ++i)
        nMarked += pDriver->SetFileNotify(&engine, strPoint, true, 0) ? 1 : 0;
    testutil::WriteFile(strStop);
    EXPECT_EQ(ownMarked(), setBefore) << "a mark landed on a mount of ours";
    EXPECT_GT(nMarked, 0);
    EXPECT_EQ(MarkedMountIds().count(nVolId), 1u) << "the container's own mount was never marked";
    EXPECT_EQ(container.Wait(), 0);
    pDriver->RemoveFileNotify(&engine);
}

TEST(StandInServices, RecogniseAContainerAndEveryProcessInIt)
{
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    testutil::ScriptProcess container(testutil::ContainerArgs("true", "(read a); true"));
    unsigned int nInit = 0;
    ASSERT_TRUE(testutil::WaitFor([&] { return (nInit = testutil::ContainerInitOf(container.Pid())) != 0; }));
    unsigned int nChild = 0;
    ASSERT_TRUE(testutil::WaitFor([&] {
        std::ifstream children("/proc/" + std::to_string(nInit) + "/task/" + std::to_string(nInit) + "/children");
        return static_cast<bool>(children >> nChild);
    }));
    const std::string strRoot = "/proc/" + std::to_string(nInit) + "/root";

    DockerMng docker;
    std::list<unsigned int> listPids;
    ASSERT_TRUE(docker.GetContainerInitPidList(listPids));
    EXPECT_NE(std::find(listPids.begin(), listPids.end(), nInit), listPids.end());
    EXPECT_EQ(std::find(listPids.begin(), listPids.end(), nChild), listPids.end()) << "only the init counts";
    EXPECT_EQ(std::find(listPids.begin(), listPids.end(), static_cast<unsigned int>(container.Pid())), listPids.end())
        << "a new mount namespace alone is no container";
    EXPECT_TRUE(docker.IsPidInCache(nInit, "", ""));
    std::set<std::string> setDirs;
    ASSERT_TRUE(docker.GetNormalMntDirs(setDirs, nInit, true));
    EXPECT_EQ(setDirs.count(strRoot + "/"), 1u);
    for (const std::string& strDir : setDirs)
        EXPECT_EQ(strDir.compare(0, strRoot.size(), strRoot), 0) << strDir;

    CDockerProcessor processor;
    DockerInfo byInit;
    ASSERT_TRUE(processor.GetDockerInfoByInitPid(nInit, byInit));
    EXPECT_EQ(byInit.nInitPid, nInit);
    EXPECT_FALSE(byInit.strContainerId.empty());
    DockerInfo unused;
    EXPECT_FALSE(processor.GetDockerInfoByInitPid(nChild, unused));
    ProcessInfo* pInfo = nullptr;
    ASSERT_TRUE(CProcMng::GetInstance()->GetProcessInfo(nChild, pInfo, 0));
    const std::string strChildId = pInfo->strContainerId;
    CProcMng::GetInstance()->ReleaseProcessInfo(pInfo);
    EXPECT_EQ(strChildId, byInit.strContainerId) << "one container, one ID";
    DockerInfo byId;
    ASSERT_TRUE(processor.GetDockerInfoByContainerID(strChildId, byId));
    EXPECT_EQ(byId.nInitPid, nInit);

    container.CloseInput();
    container.Wait();
    EXPECT_FALSE(docker.IsPidInCache(nInit, "", ""));
    // The processor trusts what it read for 250 ms.
    EXPECT_TRUE(testutil::WaitFor([&] { return !processor.GetDockerInfoByContainerID(strChildId, byId); },
                                  std::chrono::seconds(2)));
    EXPECT_TRUE(
        testutil::WaitFor([&] { return !processor.GetDockerInfoByInitPid(nInit, byInit); }, std::chrono::seconds(2)));
}

TEST(StandInServices, AMountPointTheContainerRedirectedIsNotOffered)
{
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    testutil::TempDir dir;
    const std::string strHidden = dir / "a/b";
    // The mount on a/b is hidden under a later mount on a, where b is now a link to / : through
    // /proc/PID/root it would lead to the agent's own root mount.
    testutil::ScriptProcess container(testutil::ContainerArgs("mkdir -p " + strHidden + " && mount -t tmpfs tmpfs " +
                                                                  strHidden + " && mount -t tmpfs tmpfs " + dir / "a" +
                                                                  " && ln -s / " + strHidden,
                                                              "read a"));
    unsigned int nInit = 0;
    ASSERT_TRUE(testutil::WaitFor([&] { return (nInit = testutil::ContainerInitOf(container.Pid())) != 0; }));
    const std::string strRoot = "/proc/" + std::to_string(nInit) + "/root";
    DockerMng docker;
    std::set<std::string> setDirs;
    ASSERT_TRUE(docker.GetNormalMntDirs(setDirs, nInit, true));
    EXPECT_EQ(setDirs.count(strRoot + dir / "a"), 1u);
    EXPECT_EQ(setDirs.count(strRoot + strHidden), 0u);
}

TEST(StandInServices, APidNamespaceWithoutItsOwnMountsIsNoContainer)
{
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    testutil::ScriptProcess sandbox({"/usr/bin/unshare", "--pid", "--fork", "/bin/sh", "-c", "read a"});
    unsigned int nChild = 0;
    ASSERT_TRUE(testutil::WaitFor([&] {
        std::ifstream children("/proc/" + std::to_string(sandbox.Pid()) + "/task/" + std::to_string(sandbox.Pid()) +
                               "/children");
        return static_cast<bool>(children >> nChild);
    }));
    EXPECT_NE(agent::ContainerIdOf(nChild), "");
    EXPECT_FALSE(agent::IsContainerInit(nChild));
}

// Containers that share the host's pids (podman --pid=host) have mounts and a root of their own;
// a process that only has mounts of its own (a service's private /tmp, unshare -m) keeps the
// host's root and is none. The oldest process of such a mount namespace is its container's init.
TEST(StandInServices, AHostPidContainerIsTheOldestProcessUnderAMountNamespaceAndRootOfItsOwn)
{
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    testutil::TempDir dir;
    const std::string strRoot = dir / "root";
    for (const char* pszDir : {"root", "root/bin", "root/lib", "root/lib64", "root/usr"})
        testutil::MakeDir(dir / pszDir);
    // A root of its own: the host's programs bound in, the rest private.
    const std::string strBinds = "mount --bind /bin " + strRoot + "/bin && mount --bind /lib " + strRoot +
                                 "/lib && mount --bind /lib64 " + strRoot + "/lib64 && mount --bind /usr " + strRoot +
                                 "/usr";
    testutil::ScriptProcess privateTmp(
        {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", "read a"});
    testutil::ScriptProcess container({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                       strBinds + " && exec /usr/sbin/chroot " + strRoot + " /bin/sh -c 'read a'"});
    const unsigned int nContainer = static_cast<unsigned int>(container.Pid());
    const unsigned int nPrivateTmp = static_cast<unsigned int>(privateTmp.Pid());
    ASSERT_TRUE(testutil::WaitFor([&] { return agent::IsContainerInit(nContainer); }));
    EXPECT_FALSE(agent::IsContainerInit(nPrivateTmp));
    EXPECT_EQ(agent::ContainerIdOf(nPrivateTmp), "");
    const std::string strId = agent::ContainerIdOf(nContainer);
    EXPECT_EQ(strId.compare(0, 6, "mntns:"), 0) << strId;
    std::list<unsigned int> listInits = agent::ListContainerInitPids();
    EXPECT_EQ(std::count(listInits.begin(), listInits.end(), nContainer), 1);
    EXPECT_EQ(std::count(listInits.begin(), listInits.end(), nPrivateTmp), 0);

    // A process entering it later (podman exec) is of the same container, not its init.
    testutil::ScriptProcess entered(
        {"/usr/bin/nsenter", "-t", std::to_string(nContainer), "-m", "-r", "/bin/sh", "-c", "read a"});
    const unsigned int nEntered = static_cast<unsigned int>(entered.Pid());
    ASSERT_TRUE(testutil::WaitFor([&] { return agent::ContainerIdOf(nEntered) == strId; }));
    EXPECT_FALSE(agent::IsContainerInit(nEntered));
    listInits = agent::ListContainerInitPids();
    EXPECT_EQ(std::count(listInits.begin(), listInits.end(), nEntered), 0);
}

// The stand-in's answers from /proc, but no other container of the machine is listed, and no
// report is made: the test makes them.
struct UnlistingDockerMng : DockerMng {
    void RegContainerEventCallback(IContainerEvent* /*pEvent*/) override {}
    bool GetContainerInitPidList(std::list<unsigned int>& /*listInitPid*/) override { return false; }
};

TEST(ContainerExit, AContainerThatDiedBeforeItsReportWasAppliedMarksNothing)
{
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    testutil::TempDir dir;
    fakehost::CapturingLog log;
    UnlistingDockerMng docker;
    CFileWatchPrivate engine;
    engine.SetContainerEnable(true);
    engine.InitContainerRule();

    unsigned int nInit = 0;
    {
        testutil::ScriptProcess container(testutil::ContainerArgs("true", "read a"));
        ASSERT_TRUE(testutil::WaitFor([&] { return (nInit = testutil::ContainerInitOf(container.Pid())) != 0; }));
        container.CloseInput();
        container.Wait();
    }
    ASSERT_FALSE(agent::IsContainerInit(nInit));
    log.Clear();
    ASSERT_TRUE(engine.ContainerEventCallBack(nInit));
    engine.ProcessContainerEvents();
    EXPECT_EQ(log.Count("on set container notify:" + std::to_string(nInit)), 1u);
    EXPECT_EQ(log.CountContaining("add path to monitor"), 0u) << "a dead pid's mounts must not be marked";
    // Its exit, reported later, removes what little was recorded.
    ASSERT_TRUE(engine.ContainerExitEventCallBack(nInit));
    engine.ProcessContainerEvents();
    std::set<std::string> setDirs;
    EXPECT_FALSE(engine.GetContainerNotifyDirs(nInit, setDirs));
}

// A container's writes made before its start was reported: its own tmpfs holds a file with
// content, an empty one, and one written after the report (seen by the mark, not listed).
TEST(ContainerListing, WhatAContainerWroteBeforeItsMarksIsReportedOnce)
{
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    testutil::TempDir dir;
    const std::string strData = dir / "data";
    testutil::MakeDir(strData);
    fakehost::CapturingLog log;
    UnlistingDockerMng docker;
    CDockerProcessor processor;
    RecordingHandler handler;  // outlives the engine, which may call it until it stops
    CFileWatchPrivate engine;
    ASSERT_TRUE(engine.InitFanotifyWatcher());
    ASSERT_TRUE(engine.AddProcFileWatch(&handler, 2u));
    engine.SetContainerEnable(true);
    engine.InitContainerRule();

    testutil::ScriptProcess container(testutil::ContainerArgs(
        "mount -t tmpfs tmpfs " + strData, "echo early > " + strData + "/early.txt; : > " + strData + "/empty; mkdir " +
                                               strData + "/sub; echo deep > " + strData +
                                               "/sub/deep.txt; read a; echo late > " + strData + "/late.txt; read b"));
    unsigned int nInit = 0;
    ASSERT_TRUE(testutil::WaitFor([&] { return (nInit = testutil::ContainerInitOf(container.Pid())) != 0; }));
    const std::string strRoot = "/proc/" + std::to_string(nInit) + "/root" + strData;
    ASSERT_TRUE(testutil::WaitFor([&] { return access((strRoot + "/sub/deep.txt").c_str(), F_OK) == 0; }));
    ASSERT_TRUE(engine.ContainerEventCallBack(nInit));
    auto deliver = [&](const std::string& path) {
        return testutil::WaitFor([&] {
            engine.ProcessContainerFileEvent();
            return handler.Saw(testutil::MODIFY, path);
        });
    };
    EXPECT_TRUE(deliver(strRoot + "/early.txt"));
    EXPECT_TRUE(deliver(strRoot + "/sub/deep.txt"));
    ASSERT_TRUE(container.Send("1"));
    EXPECT_TRUE(deliver(strRoot + "/late.txt"));
    EXPECT_EQ(handler.CountContaining(testutil::MODIFY, strRoot + "/early.txt"), 1u);
    EXPECT_EQ(handler.CountContaining(testutil::MODIFY, strRoot + "/late.txt"), 1u) << "listed as well as seen";
    EXPECT_EQ(handler.CountContaining(testutil::MODIFY, strRoot + "/empty"), 0u);
    // The container's copy of the test's own mounts holds nothing the container wrote.
    for (const std::string& strPath : handler.Modified())
        EXPECT_EQ(strPath.compare(0, strRoot.size() + 1, strRoot + "/"), 0) << strPath << " listed as the container's";
    container.CloseInput();
    container.Wait();
    engine.ClearProcFileWatch(&handler);
}

}  // namespace
