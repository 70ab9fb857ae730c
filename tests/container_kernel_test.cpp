// Proc-file and container watching against the real kernel: monitor-all mode on tmpfs mounts,
// the container driver's marks, and a real container made with unshare. The whole process
// runs in a private mount namespace, so every mount and mark it makes vanishes with it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/ContainerServices.h"
#include "agent/ProcUtil.h"
#include "fanotify/FanotifyContainer.h"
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

// The container driver on tmpfs mounts, with the container services scripted: which directories
// a container has, and that our own process is its init.
TEST(ContainerDriver, ASecondStartKeepsTheStoredSetAndTheExitClearsOnlyThat)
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

    CFileWatchPrivate engine;
    ASSERT_TRUE(engine.InitFanotifyWatcher());
    RecordingHandler handler;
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

    docker.SetDirs(nPid, {dir / "m2"});
    ASSERT_TRUE(engine.ContainerEventCallBack(nPid));
    engine.ProcessContainerEvents();
    EXPECT_TRUE(log.Contains("add path to monitor success:" + dir / "m2" + ",1")) << "second start marks again";
    ASSERT_TRUE(engine.GetContainerNotifyDirs(nPid, setDirs));
    EXPECT_EQ(setDirs, std::set<std::string>{dir / "m1"});

    ASSERT_TRUE(engine.ContainerExitEventCallBack(nPid));
    engine.ProcessContainerEvents();
    EXPECT_FALSE(engine.GetContainerNotifyDirs(nPid, setDirs));
    // m1's rule is gone; m2's, never stored, stays. Events are read in order, so once the later
    // write to m2 is delivered the earlier one to m1 would have been too.
    testutil::WriteFile(dir / "m1/g");
    testutil::WriteFile(dir / "m2/h");
    EXPECT_TRUE(deliver(strRoot + dir / "m2/h"));
    EXPECT_FALSE(handler.Saw(testutil::MODIFY, strRoot + dir / "m1/g"));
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

TEST(ContainerExit, AContainerThatDiedBeforeTheBatchMarksNothing)
{
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    testutil::TempDir dir;
    fakehost::CapturingLog log;
    // The stand-in's answers from /proc, but no other container of the machine is listed.
    struct UnlistingDockerMng : DockerMng {
        void RegContainerEventCallback(IContainerEvent* /*pEvent*/) override {}
        bool GetContainerInitPidList(std::list<unsigned int>& /*listInitPid*/) override { return false; }
    } docker;
    CFileWatchPrivate engine;
    engine.SetContainerEnable(true);
    engine.InitContainerRule();

    unsigned int nInit = 0;
    {
        testutil::ScriptProcess container(testutil::ContainerArgs("true", "read a"));
        ASSERT_TRUE(testutil::WaitFor([&] { return (nInit = testutil::ContainerInitOf(container.Pid())) != 0; }));
        ASSERT_TRUE(engine.ContainerEventCallBack(nInit));
        container.CloseInput();
        container.Wait();
    }
    ASSERT_FALSE(agent::IsContainerInit(nInit));
    log.Clear();
    engine.ProcessContainerEvents();
    EXPECT_EQ(log.Count("on set container notify:" + std::to_string(nInit)), 1u);
    EXPECT_EQ(log.CountContaining("add path to monitor"), 0u) << "a dead pid's mounts must not be marked";
    // Its exit, reported later, removes what little was recorded.
    ASSERT_TRUE(engine.ContainerExitEventCallBack(nInit));
    engine.ProcessContainerEvents();
    std::set<std::string> setDirs;
    EXPECT_FALSE(engine.GetContainerNotifyDirs(nInit, setDirs));
}

}  // namespace
