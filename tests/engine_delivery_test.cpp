// Delivery through the backlog: each pass drains the kernel's queue into it and delivers one
// batch from it, so a loss (an overflow record, a full backlog) is counted by the pass that reads
// it; waiting events of one path merge; the catch-up after a loss drops what it has reported.
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/EngineFixture.h"

namespace {

using enginetest::ADD;
using enginetest::Call;
using enginetest::EngineTest;
using enginetest::Kind;
using enginetest::MODIFY;
using enginetest::Record;
using enginetest::RecordingHandler;

using EngineDelivery = EngineTest;

struct stRecord {
    uint32_t uMask;
    const char* pszName;
};

struct MergeCase {
    const char* pszLabel;
    std::vector<stRecord> vecRecords;  // fed in one read, before one pass
    std::vector<std::pair<Kind, const char*>> vecExpected;
};

void PrintTo(const MergeCase& c, std::ostream* pOut)
{
    *pOut << c.pszLabel;
}

class BacklogMerge : public EngineTest, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(BacklogMerge, WaitingEventsOfOnePathMergeInOrder)
{
    const MergeCase& c = GetParam();
    RecordingHandler handler;
    Watch(handler, m_dir.Path());
    const int32_t nWd = Engine().GetInotify()->FindWatch(m_dir.Path())->GetDescriptor();
    std::vector<unsigned char> vecBuf;
    for (const stRecord& record : c.vecRecords) {
        const std::vector<unsigned char> vec = Record(nWd, record.uMask, record.pszName);
        vecBuf.insert(vecBuf.end(), vec.begin(), vec.end());
    }
    Engine().GetInotify()->ParseEventBuffer(vecBuf.data(), vecBuf.size());
    Pass();
    std::vector<Call> vecExpected;
    for (const auto& expected : c.vecExpected)
        vecExpected.push_back({expected.first, m_dir / expected.second});
    EXPECT_EQ(handler.Calls(), vecExpected);
    EXPECT_EQ(Engine().GetInotifyBacklogSize(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BacklogMerge,
    ::testing::Values(
        MergeCase{"RepeatedWritesBecomeOne", {{IN_MODIFY, "a"}, {IN_MODIFY, "a"}, {IN_MODIFY, "a"}}, {{MODIFY, "a"}}},
        MergeCase{"InterleavedFilesEachBecomeOne",
                  {{IN_MODIFY, "a"}, {IN_MODIFY, "b"}, {IN_MODIFY, "a"}, {IN_MODIFY, "b"}},
                  {{MODIFY, "a"}, {MODIFY, "b"}}},
        MergeCase{"CreateWriteCloseStayThree",
                  {{IN_CREATE, "a"}, {IN_MODIFY, "a"}, {IN_CLOSE_WRITE, "a"}},
                  {{ADD, "a"}, {MODIFY, "a"}, {MODIFY, "a"}}},
        MergeCase{"OrderOfOnePathKept",
                  {{IN_MODIFY, "a"}, {IN_CREATE, "b"}, {IN_CREATE, "a"}, {IN_MODIFY, "a"}, {IN_MODIFY, "b"}},
                  {{MODIFY, "a"}, {ADD, "b"}, {ADD, "a"}, {MODIFY, "a"}, {MODIFY, "b"}}},
        MergeCase{"OnlyTheEventJustBeforeMerges",
                  {{IN_MODIFY, "a"}, {IN_CLOSE_WRITE, "a"}, {IN_MODIFY, "a"}},
                  {{MODIFY, "a"}, {MODIFY, "a"}, {MODIFY, "a"}}},
        MergeCase{
            "RecreatedWhileWaitingIsOneAdd", {{IN_CREATE, "a"}, {IN_DELETE, "a"}, {IN_CREATE, "a"}}, {{ADD, "a"}}}),
    [](const ::testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.pszLabel); });

TEST_F(EngineDelivery, ADeliveredEventIsNotMergedWith)
{
    RecordingHandler handler;
    Watch(handler, m_dir.Path());
    const int32_t nWd = Engine().GetInotify()->FindWatch(m_dir.Path())->GetDescriptor();
    const std::vector<unsigned char> vec = Record(nWd, IN_MODIFY, "a");
    Engine().GetInotify()->ParseEventBuffer(vec.data(), vec.size());
    Pass();
    Engine().GetInotify()->ParseEventBuffer(vec.data(), vec.size());
    Pass();
    EXPECT_EQ(handler.Calls(), (std::vector<Call>{{MODIFY, m_dir / "a"}, {MODIFY, m_dir / "a"}}));
}

TEST_F(EngineDelivery, AFullBacklogIsALossCountedByThePassThatMeetsIt)
{
    RecordingHandler handler;
    Watch(handler, m_dir.Path());
    Engine().SetInotifyBacklogCapacity(4);
    const int32_t nWd = Engine().GetInotify()->FindWatch(m_dir.Path())->GetDescriptor();
    std::vector<unsigned char> vecBuf;
    for (int i = 0; i < 6; ++i) {
        const std::vector<unsigned char> vec = Record(nWd, IN_CREATE, "f" + std::to_string(i));
        vecBuf.insert(vecBuf.end(), vec.begin(), vec.end());
    }
    Engine().GetInotify()->ParseEventBuffer(vecBuf.data(), vecBuf.size());
    m_log.Clear();
    Pass();
    EXPECT_EQ(Engine().GetInotifyOverflowCount(), 1u);
    EXPECT_EQ(m_log.Count("inotify event backlog full, events lost, total 1", zul::ZUL_LOG_WARN), 1u);
    EXPECT_EQ(handler.Calls(),
              (std::vector<Call>{{ADD, m_dir / "f0"}, {ADD, m_dir / "f1"}, {ADD, m_dir / "f2"}, {ADD, m_dir / "f3"}}));
}

// Creates nFiles empty files name0..: each gives IN_CREATE and IN_CLOSE_WRITE.
std::vector<std::string> CreateFiles(const std::string& strDir, int nFiles, bool bWrite = false)
{
    std::vector<std::string> vecPaths;
    for (int i = 0; i < nFiles; ++i) {
        char szName[32];
        snprintf(szName, sizeof(szName), "/f%05d.php", i);
        vecPaths.push_back(strDir + szName);
        const int fd = open(vecPaths.back().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) throw std::runtime_error("cannot create " + vecPaths.back());
        if (bWrite && write(fd, "x", 1) != 1) throw std::runtime_error("cannot write " + vecPaths.back());
        close(fd);
    }
    return vecPaths;
}

// Counts the file callbacks made on the thread that built it (the one running the passes), apart
// from those of the catch-up's own thread.
class PassThreadHandler : public RecordingHandler {
public:
    void OnFileAdd(const std::string& path) override
    {
        Note();
        RecordingHandler::OnFileAdd(path);
    }
    void OnFileModify(const std::string& path) override
    {
        Note();
        RecordingHandler::OnFileModify(path);
    }
    void OnFileDelete(const std::string& path) override
    {
        Note();
        RecordingHandler::OnFileDelete(path);
    }
    size_t CallsOnPassThread() const { return m_nOnPassThread.load(); }

private:
    void Note()
    {
        if (std::this_thread::get_id() == m_passThread) ++m_nOnPassThread;
    }
    const std::thread::id m_passThread = std::this_thread::get_id();
    std::atomic<size_t> m_nOnPassThread{0};
};

class DeliveryModes : public EngineTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        Engine().SetCompleteReport(GetParam());
        m_strDir = testutil::RealPath(m_dir.Path());
    }
    // Passes until the backlog is empty (the sleep is the fake one: no pause takes time).
    void PassUntilDelivered()
    {
        int nPasses = 0;
        do {
            Pass();
        } while (++nPasses < 10000 && Engine().GetInotifyBacklogSize() != 0);
    }
    std::string m_strDir;
};

// A burst deeper than the old depth trigger (64 KiB still queued after a read) that fits the
// kernel's queue: every event is delivered once, and nothing is rescanned. Once the last of it
// has gone out, and not before, the agent is told that its memory is free.
TEST_P(DeliveryModes, ABurstThatFitsIsDeliveredEventByEvent)
{
    RecordingHandler handler;
    Watch(handler, m_strDir);
    std::vector<size_t> vecCallsWhenFreed;
    Engine().SetMemoryFreedNotifier([&] { vecCallsWhenFreed.push_back(handler.CallCount()); });
    const std::vector<std::string> vecPaths = CreateFiles(m_strDir, 1000, true);
    PassUntilDelivered();
    Engine().SetMemoryFreedNotifier(nullptr);
    EXPECT_EQ(vecCallsWhenFreed, std::vector<size_t>{3000u});
    EXPECT_EQ(handler.CallCount(), 3000u) << "create, write and close of each file";
    EXPECT_EQ(handler.Added().size(), 1000u);
    EXPECT_EQ(Engine().GetInotifyOverflowCount(), 0u);
    EXPECT_FALSE(Engine().IsOverflowRescanRunning());
    EXPECT_EQ(Engine().GetOverflowRescanCount(), 0u);
    EXPECT_EQ(m_log.CountContaining("overflow rescan"), 0u);
}

// The reader stopped (no pass) while the kernel's queue overflows: the first pass counts the
// overflow, though most of what it read is still to be delivered; with complete reporting the
// catch-up reports every file and what waited for them is dropped, not replayed.
TEST_P(DeliveryModes, AnOverflowIsCountedByTheFirstPassAndCaughtUpWithoutReplay)
{
    const uint32_t nQueue = Inotify::GetCapability(IN_CAP_MAX_QUEUED_EVENTS);
    if (nQueue > 100000) GTEST_SKIP() << "max_queued_events is " << nQueue << ": too many files to overflow it";
    PassThreadHandler handler;
    Watch(handler, m_strDir);
    const std::vector<std::string> vecPaths = CreateFiles(m_strDir, static_cast<int>(nQueue / 2 + 500));
    m_log.Clear();
    Pass();
    EXPECT_GE(Engine().GetInotifyOverflowCount(), 1u);
    EXPECT_EQ(m_log.CountContaining("inotify queue overflow, events lost"), 1u);
    if (!GetParam()) {
        EXPECT_GT(Engine().GetInotifyBacklogSize(), nQueue / 2) << "the events read wait for the paced delivery";
        EXPECT_FALSE(Engine().IsOverflowRescanRunning());
        return;
    }
    // The catch-up, started by that pass, may be reporting on its own thread already.
    EXPECT_EQ(handler.CallsOnPassThread(), 0u) << "what waits is held for the catch-up";
    ASSERT_TRUE(testutil::WaitFor([&] { return Engine().GetOverflowRescanCount() == 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(Engine().GetInotifyBacklogSize(), 0u) << "the catch-up covered every event that waited";
    PassUntilDelivered();
    std::map<std::string, int> mapLines;
    for (const Call& call : handler.Calls())
        ++mapLines[call.strPath];
    size_t nMissing = 0;
    size_t nOverTwo = 0;
    for (const std::string& strPath : vecPaths) {
        nMissing += mapLines.count(strPath) == 0 ? 1 : 0;
        nOverTwo += mapLines[strPath] > 2 ? 1 : 0;
    }
    EXPECT_EQ(nMissing, 0u);
    EXPECT_EQ(nOverTwo, 0u);
    EXPECT_EQ(Engine().GetOverflowRescanCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Modes, DeliveryModes, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "CompleteReport" : "Plain");
});

}  // namespace
