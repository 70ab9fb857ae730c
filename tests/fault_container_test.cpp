// Containers that go away under the engine: one that exits while its file events wait in the
// queue, and one that never existed. Neither may crash the engine, be delivered, or keep the
// events of a live container from coming. The process runs in a private mount namespace, so
// every mount and mark it makes vanishes with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <mutex>
#include <set>
#include <vector>

#include "agent/ContainerServices.h"
#include "agent/ProcUtil.h"
#include "filewatch/FileWatchPrivate.h"
#include "tests/support/FakeHost.h"
#include "tests/support/KernelUtil.h"
#include "tests/support/RecordingHandler.h"
#include "tests/support/TestUtil.h"

namespace {

// Before main, while the process has a single thread.
[[maybe_unused]] const bool g_bPrivateNamespace = testutil::PrivateMountNamespace();

using testutil::RecordingHandler;

// The stand-in container manager, listing only the containers this test starts: others that
// run on the machine meanwhile would queue events of their own and be delivered.
class OwnContainers : public DockerMng {
public:
    bool GetContainerInitPidList(std::list<unsigned int>& listInitPid) override
    {
        std::list<unsigned int> listAll;
        DockerMng::GetContainerInitPidList(listAll);
        std::lock_guard<std::mutex> lock(m_mutex);
        for (unsigned int nPid : listAll) {
            if (m_setParents.count(testutil::ParentPid(nPid)) != 0) listInitPid.push_back(nPid);
        }
        return !listInitPid.empty();
    }
    void Own(pid_t nParent)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_setParents.insert(static_cast<unsigned int>(nParent));
    }

private:
    std::mutex m_mutex;
    std::set<unsigned int> m_setParents;
};

TEST(ContainerFault, AGoneContainerDeliversUnderItsPathANeverExistingOneIsDropped)
{
    REQUIRE_PRIVATE_MOUNT_NAMESPACE();
    testutil::TempDir dir;
    const std::string strData = dir / "data";
    testutil::MakeDir(strData);
    fakehost::FakeClock clock;      // standing still: queued container events wait for it
    fakehost::FakeSleep sleep(10);  // worker cycles of 5 ms: a batch of reports every 0.3 s
    fakehost::CapturingLog log;
    OwnContainers docker;
    agent::CContainerServices services(50);
    ASSERT_TRUE(services.IsRunning());
    RecordingHandler handler;  // outlives the engine, which may call it until it stops
    CFileWatchPrivate engine;
    ASSERT_TRUE(engine.StartWatch());
    ASSERT_TRUE(engine.InitFanotifyWatcher());
    engine.SetContainerEnable(true);
    engine.InitContainerRule();
    ASSERT_TRUE(engine.AddProcFileWatch(&handler, 2u));  // every path

    auto startContainer = [&](testutil::ScriptProcess& container, unsigned int& nInit) {
        docker.Own(container.Pid());
        ASSERT_TRUE(testutil::WaitFor([&] { return (nInit = testutil::ContainerInitOf(container.Pid())) != 0; }));
        const std::string strMarked = "/proc/" + std::to_string(nInit) + "/root" + strData;
        std::set<std::string> setDirs;
        ASSERT_TRUE(testutil::WaitFor(
            [&] { return engine.GetContainerNotifyDirs(nInit, setDirs) && setDirs.count(strMarked) != 0; }));
    };

    // A container writes, and is gone before its events are old enough to be delivered: what the
    // engine kept of it still names it.
    unsigned int nGone = 0;
    {
        testutil::ScriptProcess container(testutil::ContainerArgs(
            "mount -t tmpfs tmpfs " + strData, "read a; echo gone > " + strData + "/gone.txt; read b"));
        ASSERT_NO_FATAL_FAILURE(startContainer(container, nGone));
        ASSERT_TRUE(container.Send("1"));
        ASSERT_TRUE(testutil::WaitFor([&] { return engine.GetContainerEventQueueSize() > 0; }));
        container.CloseInput();
        container.Wait();
    }
    ASSERT_FALSE(agent::IsContainerInit(nGone));

    // One that never existed: its reports are taken, and an event queued under its pid.
    const unsigned int kNever = 0x7ffffff0;  // above any pid_max
    ASSERT_TRUE(engine.ContainerEventCallBack(kNever));
    ASSERT_TRUE(testutil::WaitFor([&] { return log.Contains("on set container notify:" + std::to_string(kNever)); }));
    std::set<std::string> setNever;
    engine.GetContainerNotifyDirs(kNever, setNever);
    EXPECT_TRUE(setNever.empty()) << "nothing can be marked for it";
    ASSERT_TRUE(engine.ContainerExitEventCallBack(kNever));
    ASSERT_TRUE(testutil::WaitFor([&] { return !engine.GetContainerNotifyDirs(kNever, setNever); }));
    engine.AddFileEvent(kNever, 0x82u, std::string("/never.txt"));

    // A live container still delivers, under its host path. Records are handled in arrival
    // order, so once its event has come, those of the two others have been handled.
    // (Other containers of the machine may be watched too; only these paths count.)
    clock.Advance(101);
    unsigned int nLive = 0;
    testutil::ScriptProcess live(testutil::ContainerArgs("mount -t tmpfs tmpfs " + strData,
                                                         "read a; echo live > " + strData + "/live.txt; read b"));
    ASSERT_NO_FATAL_FAILURE(startContainer(live, nLive));
    ASSERT_TRUE(live.Send("1"));
    const std::string strLive = "/proc/" + std::to_string(nLive) + "/root" + strData + "/live.txt";
    // The clock moves on a little at every look, so the event comes of age whenever it was queued.
    EXPECT_TRUE(testutil::WaitFor([&] {
        clock.Advance(101);
        return handler.Saw(testutil::MODIFY, strLive);
    }));
    EXPECT_TRUE(handler.Saw(testutil::MODIFY, "/proc/" + std::to_string(nGone) + "/root" + strData + "/gone.txt"));
    EXPECT_EQ(handler.CountContaining(testutil::MODIFY, "/never.txt"), 0u);
    live.CloseInput();
    live.Wait();

    services.Stop();  // nothing reaches the engine after this
    engine.ClearProcFileWatch(&handler);
}

}  // namespace
