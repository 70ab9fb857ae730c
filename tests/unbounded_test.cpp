// Trees on fanotify file-system marks, against the real kernel: in a private mount namespace,
// each test on a file system of its own (tmpfs, ext4 on a loop device, overlays), so the marks
// see nothing of the machine's other activity. The writes come from shells of their own: the
// engine drops what its own process does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/UniqueFd.h"
#include "fanotify/FanotifyTree.h"
#include "filewatch/FileWatchPrivate.h"
#include "filewatch/unbounded/UnboundedTrees.h"
#include "tests/support/FakeHost.h"
#include "tests/support/FileSystems.h"
#include "tests/support/KernelUtil.h"
#include "tests/support/RecordingHandler.h"
#include "tests/support/TestUtil.h"

namespace {

using std::chrono::seconds;
using testutil::ADD;
using testutil::MODIFY;
using testutil::RunShell;
using testutil::WaitFor;

const bool g_bNamespace = testutil::PrivateMountNamespace();

// Records what the new handler form says, with each path's writer, then lets the inherited body
// make the OnFileAdd/OnFileModify calls the recording base counts. A gate holds the reader in
// the call for one path until opened, so that events pile up unread behind it.
class PidHandler : public testutil::RecordingHandler {
public:
    void OnFileChangeByPid(const std::string& path, enFileChangeType type, uint32_t nPid) override
    {
        {
            std::unique_lock<std::mutex> lock(m_mutexPid);
            m_mapPid[path] = nPid;
            ++m_nPidCalls;
            if (path == m_strGate) {
                m_bAtGate = true;
                m_cond.notify_all();
                m_cond.wait(lock, [this] { return m_strGate.empty(); });
            }
        }
        CFileWatchEventHandler::OnFileChangeByPid(path, type, nPid);
    }
    uint32_t PidOf(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(m_mutexPid);
        auto it = m_mapPid.find(path);
        return it != m_mapPid.end() ? it->second : 0;
    }
    uint64_t PidCalls()
    {
        std::lock_guard<std::mutex> lock(m_mutexPid);
        return m_nPidCalls;
    }
    void CloseGate(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(m_mutexPid);
        m_strGate = path;
        m_bAtGate = false;
    }
    bool WaitAtGate()
    {
        std::unique_lock<std::mutex> lock(m_mutexPid);
        return m_cond.wait_for(lock, seconds(10), [this] { return m_bAtGate; });
    }
    void OpenGate()
    {
        std::lock_guard<std::mutex> lock(m_mutexPid);
        m_strGate.clear();
        m_cond.notify_all();
    }
    ~PidHandler() override { OpenGate(); }

private:
    std::mutex m_mutexPid;
    std::condition_variable m_cond;
    std::map<std::string, uint32_t> m_mapPid;
    uint64_t m_nPidCalls = 0;
    std::string m_strGate;
    bool m_bAtGate = false;
};

enum class Fs { kTmpfs, kExt4 };

class UnboundedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!g_bNamespace) GTEST_SKIP() << "needs CAP_SYS_ADMIN (private mount namespace)";
        m_strMount = m_dir / "fs";
        testutil::MakeDir(m_strMount);
    }
    void TearDown() override
    {
        m_pEngine.reset();
        m_pExt4.reset();
        m_pTmpfs.reset();
    }

    void MountFs(Fs fs)
    {
        if (fs == Fs::kTmpfs) {
            m_pTmpfs.reset(new testutil::TmpfsMount(m_strMount, "size=64m"));
        } else {
            m_pExt4.reset(new testutil::Ext4Mount(m_dir / "ext4.img", m_strMount));
        }
        m_strTree = m_strMount + "/www";
        m_strOutside = m_strMount + "/elsewhere";
        testutil::MakeDir(m_strTree);
        testutil::MakeDir(m_strOutside);
    }
    void StartEngine()
    {
        m_pEngine.reset(new CFileWatchPrivate());
        ASSERT_TRUE(m_pEngine->InitWatcher());
        m_pEngine->SetUnboundedTrees(true);
    }
    void Watch(const std::string& strDir)
    {
        ASSERT_TRUE(m_pEngine->AddFileWatch(&m_handler, strDir));
        std::string strWhy;
        ASSERT_TRUE(m_pEngine->IsUnboundedTree(strDir, strWhy)) << strWhy;
    }
    // A file written by a shell of its own after everything before it: once it is reported, so
    // is all that came before (one reader, in order).
    void Settle()
    {
        const std::string strMarker = m_strTree + "/marker" + std::to_string(++m_nMarkers);
        ASSERT_GT(RunShell("echo m > " + strMarker), 0);
        ASSERT_TRUE(WaitFor([&] { return m_handler.Saw(ADD, strMarker); }, seconds(10))) << strMarker;
    }
    CFanotifyTree::stCounts Counts() { return m_pEngine->GetUnbounded().Kernel().GetCounts(); }

    fakehost::FakeClock m_clock;
    fakehost::FakeSleep m_sleep;
    fakehost::CapturingLog m_log;
    testutil::TempDir m_dir;
    std::string m_strMount;
    std::string m_strTree;
    std::string m_strOutside;
    std::unique_ptr<testutil::TmpfsMount> m_pTmpfs;
    std::unique_ptr<testutil::Ext4Mount> m_pExt4;
    PidHandler m_handler;  // outlives the engine, which holds it
    std::unique_ptr<CFileWatchPrivate> m_pEngine;
    int m_nMarkers = 0;
};

class UnboundedFsTest : public UnboundedTest, public ::testing::WithParamInterface<Fs> {};

std::string TenLevels(const std::string& strTop)
{
    std::string strPath = strTop;
    for (int i = 1; i <= 10; ++i)
        strPath += "/l" + std::to_string(i);
    return strPath;
}

TEST_P(UnboundedFsTest, FilesTenLevelsDownInNewDirectoriesComeWithTheirWriters)
{
    MountFs(GetParam());
    StartEngine();
    Watch(m_strTree);
    std::map<std::string, pid_t> mapWriters;
    for (int i = 0; i < 30; ++i) {
        const std::string strDir = TenLevels(m_strTree + "/new" + std::to_string(i));
        const std::string strFile = strDir + "/shell.php";
        const pid_t pid = RunShell("mkdir -p " + strDir + " && echo x > " + strFile);
        ASSERT_GT(pid, 0);
        mapWriters[strFile] = pid;
    }
    Settle();
    for (const auto& entry : mapWriters) {
        EXPECT_TRUE(m_handler.Saw(ADD, entry.first)) << entry.first;
        EXPECT_TRUE(m_handler.Saw(MODIFY, entry.first)) << entry.first;
        EXPECT_EQ(m_handler.PidOf(entry.first), static_cast<uint32_t>(entry.second)) << entry.first;
    }
    // Every new directory was offered once, as new, and no walk added a watch.
    EXPECT_EQ(m_handler.DirAsks().size(), 30u * 11u + 1u);  // + the tree itself, when first seen
    EXPECT_EQ(m_pEngine->GetInotify()->GetWatchCount(), 0u);
}

TEST_P(UnboundedFsTest, ExistingDeepDirectoryIsReportedAndTheRestOfTheFileSystemIsNot)
{
    MountFs(GetParam());
    const std::string strDeep = TenLevels(m_strTree + "/old");
    ASSERT_GT(RunShell("mkdir -p " + strDeep + " " + m_strOutside + "/www2"), 0);
    StartEngine();
    Watch(m_strTree);
    ASSERT_GT(RunShell("echo x > " + strDeep + "/index.php"), 0);
    // Outside the tree on the same file system, and beside it under a name it prefixes.
    ASSERT_GT(RunShell("echo x > " + m_strOutside + "/a.php && echo x > " + m_strOutside + "/www2/b.php"), 0);
    Settle();
    EXPECT_TRUE(m_handler.Saw(ADD, strDeep + "/index.php"));
    EXPECT_EQ(m_handler.CountContaining(ADD, m_strOutside), 0u);
    EXPECT_EQ(m_handler.CountContaining(MODIFY, m_strOutside), 0u);
    EXPECT_GE(Counts().nOutside, 2u);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, UnboundedFsTest, ::testing::Values(Fs::kTmpfs, Fs::kExt4),
                         [](const ::testing::TestParamInfo<Fs>& info) {
                             return info.param == Fs::kTmpfs ? "tmpfs" : "ext4";
                         });

TEST_F(UnboundedTest, PathsAreThoseAtReadTimeAndDeletedDirectoriesStillResolve)
{
    MountFs(Fs::kTmpfs);
    testutil::MakeDir(m_strTree + "/old");
    StartEngine();
    Watch(m_strTree);
    // The reader is held in a callback while a directory it has not seen is written in and
    // renamed, and a new one is made, written in and removed.
    m_handler.CloseGate(m_strTree + "/gate");
    ASSERT_GT(RunShell("echo g > " + m_strTree + "/gate"), 0);
    ASSERT_TRUE(m_handler.WaitAtGate());
    ASSERT_GT(RunShell("echo x > " + m_strTree + "/old/f.php && mv " + m_strTree + "/old " + m_strTree + "/new"), 0);
    ASSERT_GT(RunShell("mkdir " + m_strTree + "/gone && echo x > " + m_strTree + "/gone/g.php && rm -r " + m_strTree +
                       "/gone"),
              0);
    m_handler.OpenGate();
    Settle();
    EXPECT_TRUE(m_handler.Saw(ADD, m_strTree + "/new/f.php"));
    EXPECT_FALSE(m_handler.Saw(ADD, m_strTree + "/old/f.php"));
    EXPECT_TRUE(m_handler.Saw(ADD, m_strTree + "/gone/g.php"));
    EXPECT_EQ(Counts().nUnresolved, 0u);
}

TEST_F(UnboundedTest, MovedDirectoryIsReportedUnderItsNewName)
{
    MountFs(Fs::kTmpfs);
    ASSERT_GT(RunShell("mkdir -p " + m_strTree + "/a/sub"), 0);
    StartEngine();
    Watch(m_strTree);
    ASSERT_GT(RunShell("echo x > " + m_strTree + "/a/sub/one.php"), 0);
    Settle();
    // Known to the cache now, with the directory below it: the move must leave no old path
    // behind. Moved out of the tree on the same file system, it is no longer reported; moved
    // back in, it is again. Each step is read before the next (paths are those at read time).
    const std::string strB = m_strTree + "/b";
    const std::string strOut = m_strOutside + "/b";
    const std::string strC = m_strTree + "/c";
    ASSERT_GT(RunShell("mv " + m_strTree + "/a " + strB + " && echo x > " + strB + "/sub/two.php"), 0);
    Settle();
    ASSERT_GT(RunShell("mv " + strB + " " + strOut + " && echo x > " + strOut + "/sub/three.php"), 0);
    Settle();
    ASSERT_GT(RunShell("mv " + strOut + " " + strC + " && echo x > " + strC + "/sub/four.php"), 0);
    Settle();
    EXPECT_TRUE(m_handler.Saw(ADD, strB + "/sub/two.php"));
    EXPECT_EQ(m_handler.CountContaining(ADD, "/a/sub/two.php"), 0u);
    EXPECT_EQ(m_handler.CountContaining(ADD, "three.php"), 0u);
    EXPECT_TRUE(m_handler.Saw(ADD, strC + "/sub/four.php"));
}

// No event says what a directory moved in from elsewhere on the file system holds (a webshell
// staged in /tmp and moved into place): complete reporting lists it, as for inotify's new trees.
TEST_F(UnboundedTest, DirectoryMovedInIsListedWithCompleteReporting)
{
    MountFs(Fs::kTmpfs);
    const std::string strStaged = m_strOutside + "/staged";
    ASSERT_GT(RunShell("mkdir -p " + strStaged + "/sub " + strStaged + "/skip && echo x > " + strStaged +
                       "/a.php && echo x > " + strStaged + "/sub/b.php && echo x > " + strStaged + "/skip/c.php"),
              0);
    m_handler.Veto(m_strTree + "/staged/skip");
    StartEngine();
    m_pEngine->SetCompleteReport(true);
    Watch(m_strTree);
    const pid_t nMover = testutil::RunProgram({"/bin/mv", strStaged, m_strTree + "/staged"});
    ASSERT_GT(nMover, 0);
    Settle();
    EXPECT_TRUE(m_handler.Saw(ADD, m_strTree + "/staged/a.php"));
    EXPECT_TRUE(m_handler.Saw(ADD, m_strTree + "/staged/sub/b.php"));
    EXPECT_EQ(m_handler.PidOf(m_strTree + "/staged/sub/b.php"), static_cast<uint32_t>(nMover));
    EXPECT_EQ(m_handler.CountContaining(ADD, "/skip/"), 0u);
}

// A file system mounted inside a tree has a mark of its own to take (the engine's rewatch step
// sees the mount with complete reporting), and what was written there before it is listed.
TEST_F(UnboundedTest, MountInsideATreeIsMarkedAndListed)
{
    MountFs(Fs::kTmpfs);
    testutil::MakeDir(m_strTree + "/uploads");
    StartEngine();
    m_pEngine->SetCompleteReport(true);
    Watch(m_strTree);
    m_pEngine->RewatchStep();  // its first look at the mount table
    testutil::TmpfsMount uploads(m_strTree + "/uploads", "size=1m");
    ASSERT_GT(RunShell("echo x > " + m_strTree + "/uploads/before.php"), 0);
    m_pEngine->RewatchStep();
    EXPECT_TRUE(m_handler.Saw(ADD, m_strTree + "/uploads/before.php"));
    const pid_t nWriter = RunShell("echo x > " + m_strTree + "/uploads/after.php");
    ASSERT_GT(nWriter, 0);
    ASSERT_TRUE(WaitFor([&] { return m_handler.Saw(ADD, m_strTree + "/uploads/after.php"); }, seconds(10)));
    EXPECT_EQ(m_handler.PidOf(m_strTree + "/uploads/after.php"), static_cast<uint32_t>(nWriter));
    EXPECT_EQ(m_pEngine->GetInotify()->GetWatchCount(), 0u);
}

TEST_F(UnboundedTest, RefusedDirectoriesHideTheirSubtreesAndAreAskedOnce)
{
    MountFs(Fs::kTmpfs);
    ASSERT_GT(RunShell("mkdir -p " + m_strTree + "/secret/deep " + m_strTree + "/open"), 0);
    m_handler.Veto(m_strTree + "/secret");
    m_handler.Veto(m_strTree + "/fresh");
    StartEngine();
    Watch(m_strTree);
    ASSERT_GT(RunShell("echo x > " + m_strTree + "/secret/deep/a && echo x > " + m_strTree + "/secret/deep/b"), 0);
    ASSERT_GT(RunShell("mkdir -p " + m_strTree + "/fresh/below && echo x > " + m_strTree + "/fresh/below/c"), 0);
    ASSERT_GT(RunShell("echo x > " + m_strTree + "/open/d"), 0);
    Settle();
    EXPECT_EQ(m_handler.CountContaining(ADD, "/secret/"), 0u);
    EXPECT_EQ(m_handler.CountContaining(ADD, "/fresh/"), 0u);
    EXPECT_TRUE(m_handler.Saw(ADD, m_strTree + "/open/d"));
    size_t nSecretAsks = 0;
    bool bFreshAskedAsNew = false;
    for (const auto& ask : m_handler.DirAsks()) {
        if (ask.first == m_strTree + "/secret") ++nSecretAsks;
        if (ask.first == m_strTree + "/fresh") bFreshAskedAsNew = ask.second;
        // Below a refused directory nothing is asked.
        EXPECT_EQ(ask.first.find("/secret/deep"), std::string::npos);
        EXPECT_EQ(ask.first.find("/fresh/below"), std::string::npos);
    }
    EXPECT_EQ(nSecretAsks, 1u);
    EXPECT_TRUE(bFreshAskedAsNew);
}

TEST_F(UnboundedTest, ItsOwnProcessIsNotReported)
{
    MountFs(Fs::kTmpfs);
    StartEngine();
    Watch(m_strTree);
    // The agent's own output on the marked file system would feed back.
    testutil::WriteFile(m_strTree + "/own.log");
    Settle();
    EXPECT_FALSE(m_handler.Saw(ADD, m_strTree + "/own.log"));
    EXPECT_GE(Counts().nOwn, 1u);
}

// The agent's own output inside a tree: a write loop costs the reader no record once ignored,
// in the group there is when asked and in one made later, while a file beside it is reported;
// once dropped, the writes cost records again.
TEST_F(UnboundedTest, OwnOutputCostsTheReaderNoRecordInEveryGroup)
{
    MountFs(Fs::kTmpfs);
    StartEngine();
    const std::string strOutput = m_strTree + "/agent.log";
    UniqueFd output(open(strOutput.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    ASSERT_TRUE(output);
    const int nFds = testutil::CountOpenFds();
    // The records the reader read and dropped as this process's for 500 lines.
    auto OwnRecordsOfWriteLoop = [&] {
        const uint64_t nBefore = Counts().nOwn;
        for (int i = 0; i < 500; ++i)
            EXPECT_EQ(write(output.get(), "a line\n", 7), 7);
        Settle();
        return Counts().nOwn - nBefore;
    };
    auto SiblingIsReported = [&](const std::string& strName) {
        const std::string strSibling = m_strTree + "/" + strName;
        EXPECT_GT(RunShell("echo x >> " + strSibling), 0);
        Settle();
        return m_handler.Saw(MODIFY, strSibling);
    };

    // Asked before there is a group: the first tree's group gets it.
    ASSERT_TRUE(m_pEngine->IgnoreOwnOutput(output.get()));
    EXPECT_EQ(testutil::CountOpenFds(), nFds + 1) << "the engine keeps a descriptor of its own";
    Watch(m_strTree);
    EXPECT_EQ(OwnRecordsOfWriteLoop(), 0u);
    EXPECT_TRUE(SiblingIsReported("sibling1.log"));

    // The trees stopped and watched again: a new group, marked again.
    m_pEngine->GetUnbounded().Stop();
    std::string strWhy;
    ASSERT_TRUE(m_pEngine->GetUnbounded().Watch(m_strTree, strWhy)) << strWhy;
    EXPECT_EQ(OwnRecordsOfWriteLoop(), 0u);
    EXPECT_TRUE(SiblingIsReported("sibling2.log"));

    const int nHeld = testutil::CountOpenFds();
    m_pEngine->StopIgnoringOwnOutput(output.get());
    EXPECT_EQ(testutil::CountOpenFds(), nHeld - 1) << "its descriptor is let go";
    EXPECT_GT(OwnRecordsOfWriteLoop(), 0u);
    EXPECT_FALSE(m_handler.Saw(MODIFY, strOutput)) << "its own writes are still not reported";
}

TEST_F(UnboundedTest, HandlersWithoutTheNewFormHearOfTheSameFiles)
{
    MountFs(Fs::kTmpfs);
    StartEngine();
    testutil::RecordingHandler plain;
    ASSERT_TRUE(m_pEngine->AddFileWatch(&plain, m_strTree));
    Watch(m_strTree);
    ASSERT_GT(RunShell("echo x > " + m_strTree + "/a.php"), 0);
    Settle();
    EXPECT_TRUE(plain.Saw(ADD, m_strTree + "/a.php"));
    EXPECT_TRUE(plain.Saw(MODIFY, m_strTree + "/a.php"));
    m_pEngine->ClearFileWatch(&plain);
}

TEST_F(UnboundedTest, QueueOverItsCapIsCaughtUpByTheRescan)
{
    MountFs(Fs::kTmpfs);
    StartEngine();
    Watch(m_strTree);
    m_pEngine->GetUnbounded().Kernel().SetQueueCap(16 * 1024);
    std::atomic<int> nLossesTold{0};
    m_pEngine->SetEventLossNotifier([&] { ++nLossesTold; });
    m_handler.CloseGate(m_strTree + "/gate");
    ASSERT_GT(RunShell("echo g > " + m_strTree + "/gate"), 0);
    ASSERT_TRUE(m_handler.WaitAtGate());
    const int kFiles = 2000;
    ASSERT_GT(RunShell("mkdir " + m_strTree + "/many && cd " + m_strTree + "/many && i=0; while [ $i -lt " +
                       std::to_string(kFiles) + " ]; do echo x > f$i; i=$((i+1)); done"),
              0);
    m_handler.OpenGate();
    // Every file is reported, by its event or by the rescan that the loss started.
    auto reported = [&] {
        return m_handler.CountWithPrefix(ADD, m_strTree + "/many/") +
               m_handler.CountWithPrefix(MODIFY, m_strTree + "/many/");
    };
    ASSERT_TRUE(WaitFor(
        [&] {
            std::set<std::string> setSeen;
            for (const std::string& strPath : m_handler.Added())
                setSeen.insert(strPath);
            for (const std::string& strPath : m_handler.Modified())
                setSeen.insert(strPath);
            size_t n = 0;
            for (int i = 0; i < kFiles; ++i)
                n += setSeen.count(m_strTree + "/many/f" + std::to_string(i));
            return n == static_cast<size_t>(kFiles);
        },
        seconds(30)))
        << reported();
    EXPECT_GE(Counts().nLosses, 1u);
    EXPECT_EQ(m_pEngine->GetUnboundedLossCount(), Counts().nLosses);
    EXPECT_EQ(nLossesTold.load(), static_cast<int>(Counts().nLosses));
    EXPECT_TRUE(WaitFor([&] { return m_pEngine->GetOverflowRescanCount() >= 1; }, seconds(30)));
    m_pEngine->SetEventLossNotifier(nullptr);
    m_handler.Clear();
    // The reader goes on after the loss.
    Settle();
}

TEST_F(UnboundedTest, OverlayWithoutHandlesFallsBackToInotifyAndWithThemTakesTheMark)
{
    m_pTmpfs.reset(new testutil::TmpfsMount(m_strMount, "size=8m"));
    testutil::MakeDir(m_strMount + "/plain");
    testutil::MakeDir(m_strMount + "/plainfs");
    testutil::MakeDir(m_strMount + "/nfs");
    testutil::MakeDir(m_strMount + "/nfsfs");
    testutil::OverlayMount plain(m_strMount + "/plainfs", m_strMount + "/plain");
    testutil::OverlayMount nfs(m_strMount + "/nfsfs", m_strMount + "/nfs", "index=on,nfs_export=on");
    StartEngine();

    ASSERT_TRUE(m_pEngine->AddFileWatch(&m_handler, m_strMount + "/plain"));
    std::string strWhy;
    EXPECT_FALSE(m_pEngine->IsUnboundedTree(m_strMount + "/plain", strWhy));
    EXPECT_NE(strWhy.find("nfs_export"), std::string::npos) << strWhy;
    EXPECT_EQ(m_log.CountContaining("watched with inotify"), 1u);
    // Watched all the same, by inotify: its walk and events come with the pass.
    m_pEngine->ParseFileEvent();
    EXPECT_TRUE(m_pEngine->IsDirWatched(m_strMount + "/plain"));
    ASSERT_GT(RunShell("echo x > " + m_strMount + "/plain/a.php"), 0);
    m_pEngine->ParseFileEvent();
    EXPECT_TRUE(m_handler.Saw(ADD, m_strMount + "/plain/a.php"));
    EXPECT_EQ(m_handler.PidOf(m_strMount + "/plain/a.php"), 0u);

    m_strTree = m_strMount + "/nfs";
    Watch(m_strTree);
    ASSERT_GT(RunShell("mkdir -p " + m_strTree + "/x/y && echo x > " + m_strTree + "/x/y/b.php"), 0);
    Settle();
    EXPECT_TRUE(m_handler.Saw(ADD, m_strTree + "/x/y/b.php"));
    EXPECT_NE(m_handler.PidOf(m_strTree + "/x/y/b.php"), 0u);
}

// The reader's step on records made here: the kernel's overflow is a loss; records cut short,
// of another version or without a name are passed over; a descriptor a record carries is closed.
class RecordingSink : public IFanotifyTreeSink {
public:
    bool AcceptDir(const std::string&, const std::string&, bool) override { return true; }
    void ForgetDir(const std::string&) override {}
    void OnTreeFile(const std::string& strPath, enFileChangeType, uint32_t) override { vecFiles.push_back(strPath); }
    void OnTreeLoss(const struct timespec&) override { ++nLosses; }
    std::vector<std::string> vecFiles;
    int nLosses = 0;
};

std::vector<unsigned char> Metadata(uint64_t uMask, int32_t nFd, uint32_t nExtraLen = 0,
                                    uint8_t uVers = FANOTIFY_METADATA_VERSION)
{
    struct fanotify_event_metadata meta = {};
    meta.event_len = static_cast<uint32_t>(sizeof(meta)) + nExtraLen;
    meta.vers = uVers;
    meta.metadata_len = sizeof(meta);
    meta.mask = uMask;
    meta.fd = nFd;
    meta.pid = 1;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&meta);
    return std::vector<unsigned char>(p, p + sizeof(meta));
}

TEST(UnboundedRecordsTest, OverflowIsALossAndMalformedRecordsArePassedOver)
{
    fakehost::CapturingLog log;
    RecordingSink sink;
    CFanotifyTree tree(sink);
    std::vector<unsigned char> buf = Metadata(FAN_Q_OVERFLOW, FAN_NOFD);
    tree.HandleBuffer(buf.data(), buf.size());
    EXPECT_EQ(sink.nLosses, 1);

    // A directory event whose information record claims more than the record holds.
    std::vector<unsigned char> cut = Metadata(FAN_CREATE, FAN_NOFD, 8);
    const unsigned char info[8] = {FAN_EVENT_INFO_TYPE_DFID_NAME, 0, 64, 0, 0, 0, 0, 0};
    cut.insert(cut.end(), info, info + sizeof(info));
    // Then one of another metadata version, which ends the buffer: the overflow after it is not read.
    std::vector<unsigned char> odd = Metadata(FAN_Q_OVERFLOW, FAN_NOFD, 0, FANOTIFY_METADATA_VERSION + 1);
    std::vector<unsigned char> after = Metadata(FAN_Q_OVERFLOW, FAN_NOFD);
    cut.insert(cut.end(), odd.begin(), odd.end());
    cut.insert(cut.end(), after.begin(), after.end());
    tree.HandleBuffer(cut.data(), cut.size());
    EXPECT_EQ(sink.nLosses, 1);
    EXPECT_TRUE(sink.vecFiles.empty());
    EXPECT_EQ(tree.GetCounts().nRecords, 2u);

    // A descriptor, which such a group never sends, is closed all the same.
    const int nFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(nFd, 0);
    std::vector<unsigned char> withFd = Metadata(FAN_MODIFY, nFd);
    tree.HandleBuffer(withFd.data(), withFd.size());
    EXPECT_EQ(fcntl(nFd, F_GETFD), -1);
}

// The whole tree of a large site is watched at once: no walk, no budget.
TEST_F(UnboundedTest, FiftyThousandDirectoriesAreWatchedAtOnce)
{
    MountFs(Fs::kTmpfs);
    // 50 branches of 1010 directories each, and the branches: 50,550 with the tree.
    for (int b = 0; b < 50; ++b) {
        const std::string strBranch = m_strTree + "/b" + std::to_string(b);
        testutil::MakeDir(strBranch);
        for (int c = 0; c < 1010; ++c)
            testutil::MakeDir(strBranch + "/c" + std::to_string(c));
    }
    StartEngine();
    const auto tBefore = std::chrono::steady_clock::now();
    Watch(m_strTree);
    const auto nMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tBefore).count();
    EXPECT_LT(nMs, 3000);
    ASSERT_GT(RunShell("echo x > " + m_strTree + "/b49/c1009/last.php && echo x > " + m_strTree + "/b0/c0/first.php"),
              0);
    Settle();
    EXPECT_TRUE(m_handler.Saw(ADD, m_strTree + "/b49/c1009/last.php"));
    EXPECT_TRUE(m_handler.Saw(ADD, m_strTree + "/b0/c0/first.php"));
    EXPECT_EQ(m_pEngine->GetInotify()->GetWatchCount(), 0u);
}

}  // namespace
