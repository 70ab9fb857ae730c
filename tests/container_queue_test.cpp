// The engine's container side on the fake host: the queue of container file events, the pending
// container reports and their batches, and container set-up without the agent's services. No
// privilege is needed: what reaches the agent's services is what is checked.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "filewatch/FileWatchPrivate.h"
#include "tests/support/FakeContainer.h"
#include "tests/support/FakeHost.h"
#include "tests/support/RecordingHandler.h"
#include "tests/support/TestUtil.h"

namespace {

// Each test drives a CFileWatchPrivate by hand: it feeds in events or reports, moves a fake clock,
// runs a pass and then reads what the fakes were asked and what was logged. File events marked
// with bit 0x80 wait in a queue that ProcessContainerFileEvent drains, resolving each to a
// container through the processor and the process manager. Start and exit reports take a separate
// path: they stay pending until ProcessContainerEvents applies them as one batch. The fakes must
// be in place before the engine works, since it finds the container services through singletons,
// and a test without such a fake runs the engine without that service.
const unsigned int kContainerBit = 0x80;

class ContainerQueue : public ::testing::Test {
protected:
    // The second argument of AddFileEvent, the init pid recorded for the mount, is 0 here, so
    // these events can be resolved only through their writer. The mask is 2 | 0x80 = 0x82.
    void QueueContainerEvent(unsigned int nPid, const std::string& path = "/etc/passwd")
    {
        engine.AddFileEvent(nPid, 0UL, 2 | kContainerBit, path);
    }

    // Members are destroyed in reverse order, so the engine, declared last, goes first, while the
    // clock, log and services it may still use exist. Keep it last.
    fakehost::FakeClock clock;
    fakehost::CapturingLog log;
    fakehost::ScriptedProcMng procMng;
    // Held by pointer, unlike the other fakes, so that a test can take the processor away or put a
    // subclass in its place while the engine lives.
    std::unique_ptr<fakehost::ScriptedDockerProcessor> processor{new fakehost::ScriptedDockerProcessor()};
    CFileWatchPrivate engine;
};

// All three events carry pid 10, so only the container bit in the mask can make the difference
// between staying out of the queue and entering it.
TEST_F(ContainerQueue, HostEventsAreNeverQueued)
{
    engine.AddFileEvent(10, 0UL, 2, "/srv/a");
    engine.AddFileEvent(10, 0UL, 3, "/srv/b");
    EXPECT_EQ(engine.GetContainerEventQueueSize(), 0u);
    QueueContainerEvent(10);
    EXPECT_EQ(engine.GetContainerEventQueueSize(), 1u);
}

TEST_F(ContainerQueue, HoldsTenThousandAndDropsTheRestUntilAPassMakesRoom)
{
    for (int i = 0; i < 10000; ++i)
        QueueContainerEvent(7);
    EXPECT_EQ(engine.GetContainerEventQueueSize(), 10000u);
    QueueContainerEvent(8);
    EXPECT_EQ(engine.GetContainerEventQueueSize(), 10000u);

    // At 101 ms all the records are old enough, yet one pass takes only 1000: 10000 - 1000 leaves
    // 9000, and the next event fits again as number 9001.
    clock.Advance(101);
    engine.ProcessContainerFileEvent();
    EXPECT_EQ(engine.GetContainerEventQueueSize(), 9000u);
    QueueContainerEvent(8);
    EXPECT_EQ(engine.GetContainerEventQueueSize(), 9001u);
    // The dropped event never reached a lookup: every one asked so far is for pid 7.
    for (unsigned int nPid : processor->InitPidAsked())
        ASSERT_EQ(nPid, 7u);
}

// One age of a queued record and whether a pass at that age takes it.
struct HoldCase {
    uint64_t nAgeMs;
    bool bHandled;
};

void PrintTo(const HoldCase& c, std::ostream* pOut)
{
    *pOut << c.nAgeMs << " ms old";
}

class ContainerQueueHold : public ContainerQueue, public ::testing::WithParamInterface<HoldCase> {};

// The limit is strict: at exactly 100 ms the record stays queued and nothing is looked up, at 101
// ms it is taken. Pid 42 is unknown to both fakes, so a handled record leaves the queue even when
// no container is found for it.
TEST_P(ContainerQueueHold, HandledOnlyWhenOlderThan100Ms)
{
    QueueContainerEvent(42);
    clock.Advance(GetParam().nAgeMs);
    engine.ProcessContainerFileEvent();
    EXPECT_EQ(engine.GetContainerEventQueueSize(), GetParam().bHandled ? 0u : 1u);
    EXPECT_EQ(processor->InitPidAsked().size(), GetParam().bHandled ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Ages, ContainerQueueHold,
                         ::testing::Values(HoldCase{0, false}, HoldCase{99, false}, HoldCase{100, false},
                                           HoldCase{101, true}, HoldCase{5000, true}));

// The queue is in arrival order, so the first record that is too young means that those behind it
// are no older, and the pass can end there.
TEST_F(ContainerQueue, AYoungRecordStopsThePassForEveryLaterOne)
{
    QueueContainerEvent(1);
    QueueContainerEvent(2);
    clock.Advance(50);
    QueueContainerEvent(3);
    clock.Advance(70);  // the first two are 120 ms old, the third 70 ms
    engine.ProcessContainerFileEvent();
    EXPECT_EQ(processor->InitPidAsked(), (std::vector<unsigned int>{1, 2}));
    // The third record is now 70 + 31 = 101 ms old, the first whole millisecond at which it may be
    // handled. The first two are not asked about again.
    clock.Advance(31);
    engine.ProcessContainerFileEvent();
    EXPECT_EQ(processor->InitPidAsked(), (std::vector<unsigned int>{1, 2, 3}));
}

// The pid doubles as a sequence number, so the list of lookups shows the order of handling. The
// clock moves only once: the later passes find records that are already old enough, and the queue
// shrinks 2500, 1500, 500, 0.
TEST_F(ContainerQueue, APassHandlesAtMostOneThousandInArrivalOrder)
{
    for (unsigned int i = 0; i < 2500; ++i)
        QueueContainerEvent(i);
    clock.Advance(101);
    engine.ProcessContainerFileEvent();
    EXPECT_EQ(engine.GetContainerEventQueueSize(), 1500u);
    engine.ProcessContainerFileEvent();
    EXPECT_EQ(engine.GetContainerEventQueueSize(), 500u);
    engine.ProcessContainerFileEvent();
    EXPECT_EQ(engine.GetContainerEventQueueSize(), 0u);
    std::vector<unsigned int> vecAsked = processor->InitPidAsked();
    ASSERT_EQ(vecAsked.size(), 2500u);
    for (unsigned int i = 0; i < 2500; ++i)
        ASSERT_EQ(vecAsked[i], i);
}

// Pid 100 is itself an init pid and is settled by the first lookup. Pid 101 is not, so its process
// record supplies "c1" for a second lookup by ID. Pids 300 and 400 end without a container, one
// for its empty ID, the other for want of a record.
TEST_F(ContainerQueue, ResolvesByInitPidFirstThenByTheProcessContainerId)
{
    processor->AddContainer(100, "c1");
    procMng.AddProcess(101, "c1");  // another process of the same container
    procMng.AddProcess(300, "");    // a host process
    QueueContainerEvent(100);
    QueueContainerEvent(101);
    QueueContainerEvent(300);
    QueueContainerEvent(400);  // unknown to everybody
    clock.Advance(101);
    engine.ProcessContainerFileEvent();

    EXPECT_EQ(engine.GetContainerEventQueueSize(), 0u);
    EXPECT_EQ(processor->InitPidAsked(), (std::vector<unsigned int>{100, 101, 300, 400}));
    // The init pid needed no process record; the host process's empty ID is not looked up.
    EXPECT_EQ(processor->IdAsked(), (std::vector<std::string>{"c1"}));
    // Pids 101, 300 and 400 each cost one request; 100 costs none.
    EXPECT_EQ(procMng.Asked(), 3);
    EXPECT_EQ(procMng.Released(), 3);  // every record goes back, null ones included
}

// The writer of an event may be gone by the pass; the mount it wrote to still names its container.
struct MountCase {
    const char* pszName;
    unsigned int nWriter;        // the pid the event carries
    unsigned int nMountInitPid;  // what its mount was recorded with (0: no record)
    bool bMountContainerKnown;   // the processor still knows that container at the pass
    const char* pszDelivered;    // the path delivered, or null
    // The init pids the processor must be asked for, in order: the writer, then the mount's if the
    // writer led nowhere. The two counters below tell the failures apart: no mount record at all,
    // or a recorded container that the processor no longer knows.
    std::vector<unsigned int> vecInitPidAsked;
    uint64_t nNoContainer;
    uint64_t nContainerExited;
};

void PrintTo(const MountCase& c, std::ostream* pOut)
{
    *pOut << c.pszName;
}

class ContainerQueueByMount : public ContainerQueue, public ::testing::WithParamInterface<MountCase> {};

// For WriterGoneMountKnown, the writer 0x7ffffff1 is neither a known init nor a known process, so
// the mount's 0x7ffffff2 is tried and found. The path delivered is built from the pid that
// matched: 0x7ffffff2 is 2147483634, which gives /proc/2147483634/root followed by /data/f.
TEST_P(ContainerQueueByMount, ResolvesThroughTheMountOnlyWhenBothLookupsFail)
{
    const MountCase& c = GetParam();
    // Delivery goes to proc-file handlers, which need the host driver.
    if (!engine.InitFanotifyWatcher()) GTEST_SKIP() << "needs CAP_SYS_ADMIN (fanotify)";
    testutil::RecordingHandler handler;
    // The watch is for mask 2, the same bit the event below carries beside the container bit.
    ASSERT_TRUE(engine.AddProcFileWatch(&handler, 2u));
    processor->AddContainer(200, "c200");  // a live init, which the first lookup finds
    if (c.bMountContainerKnown) processor->AddContainer(c.nMountInitPid, "mounted");
    engine.AddFileEvent(c.nWriter, static_cast<unsigned long>(c.nMountInitPid), 2 | kContainerBit, "/data/f");
    clock.Advance(101);
    engine.ProcessContainerFileEvent();

    EXPECT_EQ(engine.GetContainerEventQueueSize(), 0u);
    EXPECT_EQ(processor->InitPidAsked(), c.vecInitPidAsked) << "the lookups of the writer come first";
    EXPECT_EQ(handler.Modified(),
              c.pszDelivered ? std::vector<std::string>{c.pszDelivered} : std::vector<std::string>{});
    uint64_t nNoContainer = 0, nContainerExited = 0;
    // The engine is new for each case, so these totals come from the single event above.
    engine.GetUnresolvedContainerEvents(nNoContainer, nContainerExited);
    EXPECT_EQ(nNoContainer, c.nNoContainer);
    EXPECT_EQ(nContainerExited, c.nContainerExited);
    // The handler is a local and ends before the fixture's engine does, so the engine must let go
    // of its pointer here.
    engine.ClearProcFileWatch(&handler);
}

// The large pids lie above the highest pid Linux hands out (4194304), so they cannot coincide with
// a real process on the test machine.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContainerQueueByMount,
    ::testing::Values(
        MountCase{"WriterGoneMountKnown",
                  0x7ffffff1,
                  0x7ffffff2,
                  true,
                  "/proc/2147483634/root/data/f",
                  {0x7ffffff1, 0x7ffffff2},
                  0,
                  0},
        MountCase{"WriterAliveWins", 200, 0x7ffffff2, true, "/proc/200/root/data/f", {200}, 0, 0},
        MountCase{"WriterGoneNoMountRecord", 0x7ffffff1, 0, false, nullptr, {0x7ffffff1}, 1, 0},
        MountCase{"WriterGoneContainerExited", 0x7ffffff1, 0x7ffffff2, false, nullptr, {0x7ffffff1, 0x7ffffff2}, 0, 1}),
    [](const ::testing::TestParamInfo<MountCase>& info) { return info.param.pszName; });

// With nobody to ask, a pass leaves the records where they are, however old, instead of dropping
// them. The queue therefore stops at its limit: of 10050 events the last 50 are lost, and the
// process manager is never asked.
TEST_F(ContainerQueue, WithoutAProcessorTheQueueFillsAndStops)
{
    processor.reset();
    ASSERT_EQ(CSingleton<CDockerProcessor>::GetInstance(), nullptr);
    for (int i = 0; i < 10050; ++i)
        QueueContainerEvent(5);
    clock.Advance(1000);
    engine.ProcessContainerFileEvent();
    engine.ParseProcFileEvent();
    EXPECT_EQ(engine.GetContainerEventQueueSize(), 10000u);
    EXPECT_EQ(procMng.Asked(), 0);
    // Host events still go straight through.
    engine.AddFileEvent(5, 0UL, 2, "/srv/x");
    EXPECT_EQ(engine.GetContainerEventQueueSize(), 10000u);
}

// Both kinds of event fail, at different steps. Pid 77 is no longer a known init and has no
// process record, so it ends before any ID lookup. Pid 78 still has a record naming c77, so each
// of its five events costs one ID lookup, which fails: 10 events, 5 lookups.
TEST_F(ContainerQueue, EventsOfAContainerThatExitedWhileQueuedAreDropped)
{
    processor->AddContainer(77, "c77");
    procMng.AddProcess(78, "c77");
    for (int i = 0; i < 5; ++i) {
        QueueContainerEvent(77);
        QueueContainerEvent(78);
    }
    processor->RemoveContainer(77);
    clock.Advance(200);
    engine.ProcessContainerFileEvent();
    EXPECT_EQ(engine.GetContainerEventQueueSize(), 0u);
    EXPECT_EQ(processor->IdAsked().size(), 5u);
    EXPECT_EQ(procMng.Asked(), procMng.Released());
}

// The agent's lookup by container ID fails with an exception for one container.
class ThrowingProcessor : public fakehost::ScriptedDockerProcessor {
public:
    // Only the ID "broken" throws; other IDs get the scripted answer.
    bool GetDockerInfoByContainerID(const std::string& strContainerId, DockerInfo& info) override
    {
        if (strContainerId == "broken") throw std::runtime_error("lookup failed");
        return ScriptedDockerProcessor::GetDockerInfoByContainerID(strContainerId, info);
    }
};

TEST_F(ContainerQueue, ARecordWhoseLookupThrowsIsDroppedAndTheRestGoOn)
{
    // The new processor is constructed before reset deletes the old one, so both exist for a
    // moment. The lookups checked below show that the engine asks the new one.
    processor.reset(new ThrowingProcessor());
    procMng.AddProcess(60, "broken");
    QueueContainerEvent(60);
    QueueContainerEvent(61);
    clock.Advance(101);
    engine.ProcessContainerFileEvent();
    EXPECT_EQ(engine.GetContainerEventQueueSize(), 0u);
    EXPECT_EQ(processor->InitPidAsked(), (std::vector<unsigned int>{60, 61}));
    EXPECT_EQ(procMng.Released(), procMng.Asked()) << "the record of the failed lookup went back";
    EXPECT_EQ(log.Count("container file event failed:lookup failed", zul::ZUL_LOG_ERROR), 1u);
    // The record left the queue before or despite the exception, so a second pass finds nothing; a
    // record that stayed would be retried and fail on each pass.
    engine.ProcessContainerFileEvent();
    EXPECT_EQ(processor->InitPidAsked().size(), 2u) << "the failed record was tried again";
}

// ---------------------------------------------------------------------------------------------
// Pending container reports and their batches

class ContainerReports : public ::testing::Test {
protected:
    // The set-up of a container is observed through its log line. Count must match the whole text:
    // with pids up to 999 in use, a prefix match for 7 would also count 70 and 700.
    size_t SetNotifyLogged(unsigned int nPid) { return log.Count("on set container notify:" + std::to_string(nPid)); }

    fakehost::FakeClock clock;
    fakehost::CapturingLog log;
    fakehost::ScriptedDockerMng docker;
    CFileWatchPrivate engine;
};

// The switch is off in a new engine. A refused report is not kept, so the pass has nothing to set
// up and no reason to ask the manager.
TEST_F(ContainerReports, SwitchedOffEveryReportIsRefusedAndNothingIsApplied)
{
    EXPECT_FALSE(engine.ContainerEventCallBack(5));
    EXPECT_FALSE(engine.ContainerExitEventCallBack(5));
    engine.ProcessContainerEvents();
    EXPECT_EQ(SetNotifyLogged(5), 0u);
    EXPECT_TRUE(docker.InCacheAsked().empty());
}

TEST_F(ContainerReports, NoReportIsRefusedAndAPendingOneStandsForItsRepeats)
{
    engine.SetContainerEnable(true);
    for (unsigned int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(engine.ContainerEventCallBack(i));
        ASSERT_TRUE(engine.ContainerExitEventCallBack(1000 + i));
    }
    // A runtime's set-up changes the mount table dozens of times, each change a report.
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(engine.ContainerEventCallBack(7));
    // Pid 7 was reported 61 times and is set up once. The total is 1000, one for each start; the
    // 1000 exits, for other pids, write no such line.
    engine.ProcessContainerEvents();
    EXPECT_EQ(SetNotifyLogged(7), 1u);
    EXPECT_EQ(SetNotifyLogged(999), 1u);
    EXPECT_EQ(log.CountContaining("on set container notify:"), 1000u);
}

// Each round queues one event, ages it past 100 ms and runs the worker pass, which must empty the
// queue: 120 rounds, 120 lookups. The report for 900 stays pending throughout, since
// ParseProcFileEvent leaves reports alone.
TEST_F(ContainerReports, TheWorkerPassDeliversTheQueueAndAppliesNoReport)
{
    fakehost::ScriptedDockerProcessor processor;
    engine.SetContainerEnable(true);
    ASSERT_TRUE(engine.ContainerEventCallBack(900));
    for (int i = 0; i < 120; ++i) {
        engine.AddFileEvent(1, 0UL, 2 | kContainerBit, "/x");
        clock.Advance(101);
        engine.ParseProcFileEvent();
        ASSERT_EQ(engine.GetContainerEventQueueSize(), 0u) << "pass " << i;
    }
    EXPECT_EQ(processor.InitPidAsked().size(), 120u);
    EXPECT_EQ(SetNotifyLogged(900), 0u) << "reports are the container thread's";
}

struct SameBatchCase {
    bool bStillKnown;
    size_t nSetUps;
};

void PrintTo(const SameBatchCase& c, std::ostream* pOut)
{
    *pOut << (c.bStillKnown ? "still known" : "gone");
}

class ContainerReportsSameBatch : public ContainerReports, public ::testing::WithParamInterface<SameBatchCase> {};

// When a start and an exit for one pid meet in a batch, the manager's cache decides: still known
// means one set-up, gone means none. A lone start, as for pid 32, is set up without asking.
TEST_P(ContainerReportsSameBatch, StartAndExitOfOnePidSetUpOnlyWhatTheManagerStillKnows)
{
    engine.SetContainerEnable(true);
    if (GetParam().bStillKnown) docker.SetInCache({31});
    ASSERT_TRUE(engine.ContainerEventCallBack(31));
    ASSERT_TRUE(engine.ContainerExitEventCallBack(31));
    ASSERT_TRUE(engine.ContainerEventCallBack(32));  // a start alone is not asked about
    engine.ProcessContainerEvents();
    EXPECT_EQ(docker.InCacheAsked(), (std::vector<unsigned int>{31}));
    EXPECT_EQ(SetNotifyLogged(31), GetParam().nSetUps);
    EXPECT_EQ(SetNotifyLogged(32), 1u);
}

INSTANTIATE_TEST_SUITE_P(Known, ContainerReportsSameBatch,
                         ::testing::Values(SameBatchCase{true, 1}, SameBatchCase{false, 0}));

// The pids arrive as 3, 1, 2, so that arrival order differs from sorted order.
TEST_F(ContainerReports, ReportsInOneBatchAreAppliedOnceAndInOrder)
{
    engine.SetContainerEnable(true);
    for (unsigned int nPid : {3u, 1u, 2u})
        ASSERT_TRUE(engine.ContainerEventCallBack(nPid));
    engine.ProcessContainerEvents();
    engine.ProcessContainerEvents();  // nothing pending: returns at once
    std::vector<unsigned int> vecOrder;
    for (const fakehost::LogRecord& record : log.Records()) {
        // The prefix is 24 characters long, so substr(24) is the pid alone.
        if (record.strText.compare(0, 24, "on set container notify:") == 0) {
            vecOrder.push_back(static_cast<unsigned int>(std::stoul(record.strText.substr(24))));
        }
    }
    EXPECT_EQ(vecOrder, (std::vector<unsigned int>{3, 1, 2}));
}

// The manager has a directory to offer for pid 8, but the test never starts the driver, so no
// watch is recorded. The entry line is logged even so, which means that the line alone does not
// prove a watch exists.
TEST_F(ContainerReports, WithoutTheContainerDriverNothingIsWatched)
{
    docker.SetDirs(8, {"/proc/8/root/"});
    engine.SetContainerEnable(true);
    ASSERT_TRUE(engine.ContainerEventCallBack(8));
    engine.ProcessContainerEvents();
    std::set<std::string> setDirs;
    EXPECT_FALSE(engine.GetContainerNotifyDirs(8, setDirs));
    EXPECT_EQ(SetNotifyLogged(8), 1u);
}

TEST_F(ContainerReports, MonitorAllForContainersIsRefusedEitherWay)
{
    engine.SetContainerEnableMonitorAll(true);
    engine.SetContainerEnableMonitorAll(false);
    EXPECT_EQ(log.Count("disable container monitor all", zul::ZUL_LOG_ERROR), 2u);
}

// InitContainerRule must survive a null manager: it logs the missing manager and the failed
// listing once each, and does not claim to have registered.
TEST(ContainerRuleSetUp, WithoutAContainerManager)
{
    fakehost::FakeClock clock;
    fakehost::CapturingLog log;
    ASSERT_EQ(CSingleton<DockerMng>::GetInstance(), nullptr);
    CFileWatchPrivate engine;
    engine.SetContainerEnable(true);
    engine.InitContainerRule();
    EXPECT_EQ(log.Count("DockerMng GetInstance get NULL", zul::ZUL_LOG_ERROR), 1u);
    EXPECT_EQ(log.Count("failed update current container pid list", zul::ZUL_LOG_ERROR), 1u);
    EXPECT_EQ(log.Count("CFileWatchPrivate RegContainerEvents success"), 0u);
    // A start still only logs its entry line.
    ASSERT_TRUE(engine.ContainerEventCallBack(4));
    engine.ProcessContainerEvents();
    EXPECT_EQ(log.Count("on set container notify:4"), 1u);
}

TEST(ContainerRuleSetUp, TheContainerThreadAppliesAReportAsItComes)
{
    fakehost::FakeClock clock;  // standing still: no worker pass, no batch can come of age
    fakehost::CapturingLog log;
    fakehost::ScriptedDockerMng docker;
    CFileWatchPrivate engine;
    engine.SetContainerEnable(true);
    engine.InitContainerRule();
    ASSERT_TRUE(engine.ContainerEventCallBack(21));
    // The test never calls ProcessContainerEvents itself, so the line can only come from the
    // engine's own thread, at a moment the test must wait for.
    EXPECT_TRUE(testutil::WaitFor([&] { return log.Count("on set container notify:21") == 1; }));
    engine.UninitContainerWatcher();
}

// Registration happens once, but the listing is repeated on each call, hence one success line and
// two of each complaint. An empty list counts as a failed update.
TEST(ContainerRuleSetUp, AManagerThatListsNoContainersIsRegisteredOnce)
{
    fakehost::FakeClock clock;
    fakehost::CapturingLog log;
    fakehost::ScriptedDockerMng docker;
    CFileWatchPrivate engine;
    engine.InitContainerRule();
    engine.InitContainerRule();
    // The manager holds the engine by its IContainerEvent base, whose address may differ from the
    // engine's own, so the cast comes before the comparison.
    EXPECT_EQ(docker.Registered(), (std::vector<IContainerEvent*>{static_cast<IContainerEvent*>(&engine)}));
    EXPECT_EQ(log.Count("CFileWatchPrivate RegContainerEvents success", zul::ZUL_LOG_INFO), 1u);
    EXPECT_EQ(log.Count("DockerMng Get none Container InitPidList ", zul::ZUL_LOG_WARN), 2u);
    EXPECT_EQ(log.Count("failed update current container pid list", zul::ZUL_LOG_ERROR), 2u);
}

TEST(ContainerRuleSetUp, RunningContainersArePendingOnlyWhileTheSwitchIsOn)
{
    fakehost::FakeClock clock;
    fakehost::CapturingLog log;
    fakehost::ScriptedDockerMng docker;
    docker.SetRunning({11, 12});
    CFileWatchPrivate engine;
    // Reports refused here are lost: turning the switch on afterwards does not bring them back,
    // and only a new listing by UpdateContainerInitPids makes 11 and 12 pending.
    engine.InitContainerRule();  // switch off: listed, refused
    engine.SetContainerEnable(true);
    engine.ProcessContainerEvents();
    EXPECT_EQ(log.Count("on set container notify:11"), 0u);

    ASSERT_TRUE(engine.UpdateContainerInitPids());
    engine.ProcessContainerEvents();
    EXPECT_EQ(log.Count("on set container notify:11"), 1u);
    EXPECT_EQ(log.Count("on set container notify:12"), 1u);
    // The listing succeeded both times; having its reports refused does not make it a failure.
    EXPECT_EQ(log.Count("failed update current container pid list"), 0u);
}

}  // namespace
