// The fanotify engine against the real kernel, on tmpfs mounts of a private mount namespace.
// Most tests stop the engine's thread and read the group themselves: fanotify queues an event
// before the system call that caused it returns, so "act, then drain" is exact.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>

#include "tests/fanotify/FanotifyTestSupport.h"
#include "tests/support/FakeHost.h"

using fanotifytest::AppendRecord;
using fanotifytest::CloseCounter;
using fanotifytest::RecordingHandler;
using fanotifytest::Rule;
using fanotifytest::RulePaths;
using fanotifytest::ScriptedMonitor;
using fanotifytest::TmpfsMount;

namespace {

// Causes an open and a close without any write, which a rule with the open bit reports as type 1
// and a rule with only the modify bit does not report. The assertion leaves this helper only, not
// the calling test.
void OpenReadClose(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    close(fd);
}

// Yields FAN_CLOSE_WRITE with no FAN_MODIFY before it. The file is opened without O_TRUNC on
// purpose, since cutting a file short counts as a modification.
void OpenWriteCloseUnwritten(const std::string& path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    close(fd);
}

// Lets a test use relative paths inside the mount. As a local object it returns to the old
// directory before TearDown unmounts the tmpfs, which could not be unmounted normally while it is
// the working directory.
class ScopedChdir {
public:
    explicit ScopedChdir(const std::string& path)
    {
        // An empty m_szOld records that the old directory is unknown; the destructor then leaves
        // the working directory as it is.
        if (getcwd(m_szOld, sizeof(m_szOld)) == nullptr) m_szOld[0] = '\0';
        m_bOk = chdir(path.c_str()) == 0;
    }
    ~ScopedChdir()
    {
        if (m_szOld[0] != '\0' && chdir(m_szOld) != 0) ADD_FAILURE() << "cannot return to " << m_szOld;
    }
    bool Ok() const { return m_bOk; }

private:
    char m_szOld[PATH_MAX];
    bool m_bOk;
};

// Gives each test a private tmpfs, one host engine with its thread running, and fakes for log,
// clock, sleep and CPU monitor. The fakes are members, so they exist before SetUp makes the engine
// and remain until after TearDown has destroyed it. A test that wants exact event counts calls
// StopThread first and then Drain.
class FanotifyKernel : public testing::Test {
protected:
    void SetUp() override
    {
        FANOTIFY_REQUIRE_PRIVILEGE();
        m_mnt = std::make_unique<TmpfsMount>();
        ASSERT_TRUE(m_mnt->Mounted());
        m_engine = NewEngine(false);
        ASSERT_TRUE(m_engine);
    }
    void TearDown() override
    {
        // The engine goes first: it holds marks on the mount and pointers to the handlers, and its
        // thread may still be running.
        m_engine.reset();
        m_mnt.reset();
    }

    // The container flag is set before Init, so the engine never runs in the wrong role. Returns
    // null when Init fails, which callers must assert on.
    std::unique_ptr<CFanotify> NewEngine(bool bContainer)
    {
        auto engine = std::make_unique<CFanotify>();
        engine->SetContainerInstanceFlag(bContainer);
        if (!engine->Init()) return nullptr;
        return engine;
    }
    // From here on the test reads the group itself.
    void StopThread(CFanotify& engine) { CFanotifyTestPeer::StopThread(engine); }
    void StopThread() { StopThread(*m_engine); }

    // Handles queued events until a read finds the group empty (that read pauses 10 ms, which
    // the fake sleep records and returns from at once).
    void Drain(CFanotify& engine)
    {
        // The fake sleep keeps its history, so the end is recognised by the count of 10 ms sleeps
        // rising above this starting value, not by its being nonzero. The engine's thread must be
        // stopped, or it would compete for the same events. The bound of 100000 turns keeps a test
        // from hanging if no empty read ever comes.
        const size_t nEmptyReads = m_sleep.Count(10);
        for (int i = 0; i < 100000 && m_sleep.Count(10) == nEmptyReads; ++i)
            engine.ProcEvent();
    }
    void Drain() { Drain(*m_engine); }

    bool AddList(CFanotify& engine, CFileWatchEventHandler* handler, std::list<stProcFileNode> rules, bool bAppend,
                 int* pErrno = nullptr)
    {
        // A value no errno has. A caller that gets -7 back knows that the engine met no failure
        // and left the argument untouched.
        int nErrno = -7;
        bool bResult = engine.SetFileNotify(handler, rules, nErrno, bAppend);
        if (pErrno != nullptr) *pErrno = nErrno;
        return bResult;
    }
    bool AddList(CFileWatchEventHandler* handler, std::list<stProcFileNode> rules, bool bAppend = true,
                 int* pErrno = nullptr)
    {
        return AddList(*m_engine, handler, std::move(rules), bAppend, pErrno);
    }

    std::string Dir(const std::string& name)
    {
        std::string path = *m_mnt / name;
        testutil::MakeDir(path);
        return path;
    }
    std::string File(const std::string& path)
    {
        testutil::WriteFile(path);
        return path;
    }

    fakehost::CapturingLog m_log;
    fakehost::FakeClock m_clock;
    fakehost::FakeSleep m_sleep;
    ScriptedMonitor m_monitor;
    RecordingHandler m_h1;
    RecordingHandler m_h2;
    RecordingHandler m_h3;
    std::unique_ptr<TmpfsMount> m_mnt;
    std::unique_ptr<CFanotify> m_engine;
};

// ---------------------------------------------------------------------------------------------
// Dispatch: the reported type, the rule's path, one call per handler.

using FanotifyDispatch = FanotifyKernel;

TEST_F(FanotifyDispatch, ReportedTypeIsRebuiltFromTheRecordMask)
{
    StopThread();
    const std::string dir = Dir("d");
    const std::string file = File(dir + "/f");
    ASSERT_TRUE(AddList(&m_h1, {Rule(dir, 3)}));
    struct Case {
        uint64_t mask;
        int nType;  // -1: not reported
    };
    // Type 1 stands for an open and type 2 for a modification. FAN_CLOSE_WRITE by itself says only
    // that a writable descriptor was closed, so it is not reported, but together with FAN_OPEN it
    // counts as a modification: 1 + 2 = 3.
    const Case cases[] = {
        {FAN_CLOSE_WRITE, -1},
        {FAN_MODIFY | FAN_CLOSE_WRITE, 2},
        {FAN_OPEN | FAN_MODIFY, 3},
        {FAN_OPEN, 1},
        {FAN_MODIFY, 2},
        {FAN_OPEN | FAN_CLOSE_WRITE, 3},
        {FAN_OPEN | FAN_MODIFY | FAN_CLOSE_WRITE, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mask 0x" << std::hex << c.mask);
        m_h1.Clear();
        // Every record needs a descriptor of its own, because the engine closes the one it is
        // given; the CloseCounter below checks that it does so exactly once, also for a record it
        // does not report. The path is never put in the record: the engine has to get it from this
        // descriptor.
        int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::vector<unsigned char> buf;
        AppendRecord(buf, c.mask, fd, 4242);
        CloseCounter closes;
        m_engine->ProcEventBuffer(buf.data(), buf.size());
        EXPECT_EQ(closes.Count(fd), 1);
        std::vector<fanotifytest::FileEvent> events = m_h1.Events();
        if (c.nType < 0) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        // The pid 4242 exists only in the made-up record, so finding it here shows that it was
        // taken from there and not from the running process.
        EXPECT_EQ(events[0].nPid, 4242u);
        EXPECT_EQ(events[0].nValue, 0u);
        EXPECT_EQ(events[0].nType, static_cast<unsigned int>(c.nType));
        EXPECT_EQ(events[0].strPath, file);
    }
}

TEST_F(FanotifyDispatch, KernelEventsCarryTheOpenAndModifyBits)
{
    enum Action { kRead, kCloseUnwritten, kWrite };
    struct Case {
        const char* pszName;
        unsigned int nBits;
        Action action;
        unsigned int nTypes;  // union of the reported types; 0: nothing reported
    };
    const Case cases[] = {
        {"open bit, read", 1, kRead, 1},
        {"open bit, write", 1, kWrite, 1},
        {"modify bit, read", 2, kRead, 0},
        {"modify bit, closed unwritten (FAN_CLOSE_WRITE alone)", 2, kCloseUnwritten, 0},
        {"modify bit, write", 2, kWrite, 2},
        {"both bits, write", 3, kWrite, 3},
        {"both bits, read", 3, kRead, 1},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        // Each case has an engine and a directory of its own, so no mark or queued event of one
        // case can show up in the next.
        std::unique_ptr<CFanotify> engine = NewEngine(false);
        ASSERT_TRUE(engine);
        StopThread(*engine);
        const std::string dir = Dir("k" + std::to_string(i++));
        const std::string file = File(dir + "/f");
        RecordingHandler handler;
        ASSERT_TRUE(AddList(*engine, &handler, {Rule(dir, c.nBits)}, true));
        switch (c.action) {
            case kRead: OpenReadClose(file); break;
            case kCloseUnwritten: OpenWriteCloseUnwritten(file); break;
            case kWrite: testutil::WriteFile(file, "data"); break;
        }
        Drain(*engine);
        // TypesFor joins the types of all events for the file, because the kernel may deliver one
        // write as a single merged record or as several. The line after it checks that no event
        // named any other path.
        EXPECT_EQ(handler.TypesFor(file), c.nTypes);
        EXPECT_EQ(handler.EventCount(), handler.CountPath(file));
        for (const fanotifytest::FileEvent& e : handler.Events())
            EXPECT_EQ(e.nPid, static_cast<unsigned>(getpid()));
    }
}

TEST_F(FanotifyDispatch, HostRulesMatchBelowTheirDirectoryAndOnlyHostRules)
{
    StopThread();
    const std::string app = Dir("app");
    Dir("appx");
    Dir("app/sub");
    const std::string index = File(app + "/index.php");
    File(*m_mnt / "appx/f");
    File(app + "/sub/deep.php");
    // This rule is stored as "app/" with the slash, which is what keeps "appx/f" from matching:
    // the text "app" alone would be a prefix of it. The container's rule stays without a slash and
    // the file rule keeps its plain name.
    ASSERT_TRUE(AddList(&m_h1, {Rule(app, 1)}));
    ASSERT_TRUE(AddList(&m_h2, {Rule(app, 1, 1234)}));  // a container's rule on the host engine
    ASSERT_TRUE(AddList(&m_h3, {Rule(index, 1)}));
    EXPECT_EQ(RulePaths(CFanotifyTestPeer::Rules(*m_engine, &m_h1)), std::vector<std::string>{app + "/"});
    EXPECT_EQ(RulePaths(CFanotifyTestPeer::Rules(*m_engine, &m_h2)), std::vector<std::string>{app});
    EXPECT_EQ(RulePaths(CFanotifyTestPeer::Rules(*m_engine, &m_h3)), std::vector<std::string>{index});

    struct Case {
        std::string strPath;
        size_t nH1, nH3;
    };
    const Case cases[] = {
        {index, 1, 1},
        {app, 0, 0},  // the directory itself is not below "app/"
        {*m_mnt / "appx/f", 0, 0},
        {app + "/sub/deep.php", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strPath);
        m_h1.Clear();
        m_h3.Clear();
        int fd = open(c.strPath.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::vector<unsigned char> buf;
        // A made-up record tests the matching alone, whatever marks the kernel holds. That is how
        // "app/sub/deep.php" can match here: the rule covers everything below its directory.
        AppendRecord(buf, FAN_OPEN, fd, 7);
        m_engine->ProcEventBuffer(buf.data(), buf.size());
        EXPECT_EQ(m_h1.CountPath(c.strPath), c.nH1);
        EXPECT_EQ(m_h3.CountPath(c.strPath), c.nH3);
    }
    // And from the kernel: the container rule's mark fires, but the host engine never reports it.
    m_h1.Clear();
    OpenReadClose(index);
    Drain();
    EXPECT_EQ(m_h1.TypesFor(index), 1u);
    EXPECT_EQ(m_h2.EventCount(), 0u);
}

TEST_F(FanotifyDispatch, ContainerEngineStripsTheProcRootPrefixAndAddsTheContainerBit)
{
    std::unique_ptr<CFanotify> container = NewEngine(true);
    ASSERT_TRUE(container);
    StopThread(*container);
    const std::string srv = Dir("srv");
    // The file is made before the rule, so its creation leaves no event in the group and the
    // single read below must give exactly one.
    const std::string file = File(srv + "/x");
    // The container's view of the host directory, through our own /proc/PID/root.
    const std::string viaProc = "/proc/" + std::to_string(getpid()) + "/root" + srv;
    // The rule carries container id 42 and keeps its path as given, with the /proc prefix and
    // without a closing slash. The events below come out under the plain path, so the prefix has
    // been taken off by the time the handler is called.
    ASSERT_TRUE(AddList(*container, &m_h1, {Rule(viaProc, 1, 42)}, true));
    EXPECT_EQ(RulePaths(CFanotifyTestPeer::Rules(*container, &m_h1)), std::vector<std::string>{viaProc});

    OpenReadClose(file);
    Drain(*container);
    std::vector<fanotifytest::FileEvent> events = m_h1.Events();
    ASSERT_EQ(events.size(), 1u);
    // The container bit 0x80 plus the open bit 1. The made-up record further down carries a
    // modification and gives 0x80 + 2 = 0x82.
    EXPECT_EQ(events[0].nType, 0x81u);
    EXPECT_EQ(events[0].strPath, file);

    m_h1.Clear();
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<unsigned char> buf;
    AppendRecord(buf, FAN_MODIFY | FAN_CLOSE_WRITE, fd, 9);
    container->ProcEventBuffer(buf.data(), buf.size());
    EXPECT_EQ(m_h1.TypesFor(file), 0x82u);
}

TEST_F(FanotifyDispatch, OneCallPerHandlerHoweverManyRulesMatch)
{
    StopThread();
    const std::string top = Dir("t");
    Dir("t/a");
    const std::string deep = Dir("t/a/b");
    const std::string file = File(deep + "/f");
    // Three rules of one handler, top, top/a and top/a/b, are all prefixes of the file's path. The
    // second handler has one matching rule. Each must still be called once for the one open.
    ASSERT_TRUE(AddList(&m_h1, {Rule(top, 1), Rule(top + "/a", 1)}));
    ASSERT_TRUE(AddList(&m_h1, {Rule(deep, 1)}));
    ASSERT_TRUE(AddList(&m_h2, {Rule(deep, 1)}));
    ASSERT_EQ(CFanotifyTestPeer::Rules(*m_engine, &m_h1).size(), 3u);
    OpenReadClose(file);
    Drain();
    EXPECT_EQ(m_h1.EventCount(), 1u);
    EXPECT_EQ(m_h2.EventCount(), 1u);
}

TEST_F(FanotifyDispatch, AnEmptyReadPausesTenMillisecondsAndReportsNothing)
{
    StopThread();
    const std::string dir = Dir("d");
    ASSERT_TRUE(AddList(&m_h1, {Rule(dir, 1)}));
    m_sleep.Clear();
    m_engine->ProcEvent();
    EXPECT_EQ(m_sleep.Calls(), std::vector<uint64_t>{10});
    // File opens the file once to create it and OpenReadClose opens it again. Both opens come from
    // the same process on the same file, so the kernel merges them while they wait, and a single
    // ProcEvent delivers a single call. As this read finds something, it must not sleep.
    OpenReadClose(File(dir + "/f"));
    m_sleep.Clear();
    m_engine->ProcEvent();
    EXPECT_TRUE(m_sleep.Calls().empty());
    EXPECT_EQ(m_h1.EventCount(), 1u);
}

// ---------------------------------------------------------------------------------------------
// The rule table.

using FanotifyRules = FanotifyKernel;

TEST_F(FanotifyRules, ListFormAppendsOrReplacesAndAnswersForItsLastMark)
{
    const std::string a = Dir("a");
    const std::string b = Dir("b");
    File(*m_mnt / "rel");
    ASSERT_TRUE(AddList(&m_h1, {Rule(a, 1)}));
    ASSERT_TRUE(AddList(&m_h1, {Rule(a, 1)}));
    // Appending does not look for duplicates: the same rule given twice is stored twice. The
    // single-path form behaves differently, see SinglePathFormDeduplicates.
    EXPECT_EQ(RulePaths(CFanotifyTestPeer::Rules(*m_engine, &m_h1)), (std::vector<std::string>{a + "/", a + "/"}));
    ASSERT_TRUE(AddList(&m_h1, {Rule(b, 2)}, false));
    EXPECT_EQ(RulePaths(CFanotifyTestPeer::Rules(*m_engine, &m_h1)), std::vector<std::string>{b + "/"});

    // A relative path the kernel refuses (fanotify_mark is given no directory descriptor).
    ScopedChdir cwd(m_mnt->Path());
    ASSERT_TRUE(cwd.Ok());
    const stProcFileNode good = Rule(a, 1);
    const stProcFileNode bad = Rule("rel", 1);
    struct Case {
        const char* pszName;
        std::list<stProcFileNode> rules;
        bool bAppend;
        bool bResult;
        int nErrno;
    };
    // In append mode the result follows the last mark only, while the errno keeps a failure from
    // earlier on: {bad, good} returns true and still hands back EBADF. Replace mode returns true
    // even when its only rule fails. The cases share one handler and run in this order, so the
    // last one leaves it registered with no rules.
    const Case cases[] = {
        {"append, last fails", {good, bad}, true, false, EBADF},
        {"append, earlier fails", {bad, good}, true, true, EBADF},
        {"append, all succeed", {good}, true, true, -7},
        {"append, nothing to mark", {}, true, true, -7},
        {"replace, all fail", {bad}, false, true, EBADF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        int nErrno = 0;
        EXPECT_EQ(AddList(&m_h2, c.rules, c.bAppend, &nErrno), c.bResult);
        EXPECT_EQ(nErrno, c.nErrno);
    }
    EXPECT_TRUE(m_log.Contains("Failed to add rel to fanotify, ret 9", 2));
    // The refused file keeps its inode-table entry.
    bool bRelInTable = false;
    for (const auto& entry : CFanotifyTestPeer::PathNodes(*m_engine))
        bRelInTable |= entry.second.strPath == "rel";
    EXPECT_TRUE(bRelInTable);
    // The last call replaced everything by nothing: the entry stays, empty.
    EXPECT_TRUE(m_engine->IsFileNotify(&m_h2));
    EXPECT_TRUE(CFanotifyTestPeer::Rules(*m_engine, &m_h2).empty());
}

TEST_F(FanotifyRules, ReplaceModeReloadsEveryHandlersMarks)
{
    StopThread();
    const std::string c = Dir("c");
    const std::string file = File(c + "/x");
    ASSERT_TRUE(AddList(&m_h2, {Rule(c, 1)}));
    m_engine->ClearFileNotifyRules(false);
    OpenReadClose(file);
    Drain();
    ASSERT_EQ(m_h2.EventCount(), 0u) << "the flush should have removed the mark";
    // The path does not exist, so this rule adds no mark itself. If the other handler hears of the
    // open below, it can only be because replace mode marked the rules of all handlers again.
    ASSERT_TRUE(AddList(&m_h1, {Rule(*m_mnt / "missing", 1)}, false));
    OpenReadClose(file);
    Drain();
    EXPECT_EQ(m_h2.TypesFor(file), 1u);
}

TEST_F(FanotifyRules, SinglePathFormDeduplicates)
{
    const std::string m = Dir("m");
    EXPECT_TRUE(m_engine->SetFileNotify(&m_h1, m, true, 0));
    // With or without the closing slash, and whether or not a mount is asked for, the three calls
    // mean one directory. The first one wins: the stored rule keeps its mount flag although the
    // third call passes false.
    EXPECT_TRUE(m_engine->SetFileNotify(&m_h1, m + "/", true, 0));
    EXPECT_TRUE(m_engine->SetFileNotify(&m_h1, m, false, 1));
    std::list<stProcFileNode> rules = CFanotifyTestPeer::Rules(*m_engine, &m_h1);
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules.front().strPath, m + "/");
    EXPECT_TRUE(rules.front().bMount);
    EXPECT_EQ(rules.front().nEventMask, 0u);
    EXPECT_TRUE(m_log.Contains("add path to monitor success:" + m + ",1", 4));
    EXPECT_TRUE(CFanotifyTestPeer::PathNodes(*m_engine).empty()) << "only the list form audits";

    // A file keeps its own name (with a "/" its events could never match), and is removed by it.
    const std::string file = File(*m_mnt / "f.php");
    EXPECT_TRUE(m_engine->SetFileNotify(&m_h2, file, false, 1));
    EXPECT_EQ(RulePaths(CFanotifyTestPeer::Rules(*m_engine, &m_h2)), std::vector<std::string>{file});
    m_engine->RemoveFileNotify(&m_h2, file, 0);
    EXPECT_FALSE(m_engine->IsFileNotify(&m_h2));
}

TEST_F(FanotifyRules, RemoveAndClearTakeRulesOut)
{
    StopThread();
    const std::string mount = Dir("mnt");
    const std::string listed = Dir("listed");
    const std::string file = File(*m_mnt / "f");
    // A plain path, not a mount mark. That matters further down: no mount mark covers the file, so
    // once its own mark is gone a write to it must produce nothing.
    ASSERT_TRUE(m_engine->SetFileNotify(&m_h1, mount, false, 1));
    ASSERT_TRUE(AddList(&m_h1, {Rule(listed, 1), Rule(file, 2)}));

    // The one-rule form finds only single-path rules (event bits 0).
    m_engine->RemoveFileNotify(&m_h1, listed, 0);
    m_engine->RemoveFileNotify(&m_h2, mount, 0);  // a handler that never registered
    EXPECT_EQ(CFanotifyTestPeer::Rules(*m_engine, &m_h1).size(), 3u);
    m_engine->RemoveFileNotify(&m_h1, mount, 0);
    EXPECT_EQ(RulePaths(CFanotifyTestPeer::Rules(*m_engine, &m_h1)), (std::vector<std::string>{listed + "/", file}));

    // Clearing by rules drops the inode entries and the marks of those paths; the list-form
    // rules themselves stay (the one-rule removal does not find them).
    std::list<stProcFileNode> clear{Rule(file, 0)};
    m_engine->ClearFileNotify(&m_h1, clear);
    EXPECT_TRUE(CFanotifyTestPeer::PathNodes(*m_engine).count(m_engine->GetInode(file.c_str())) == 0);
    testutil::WriteFile(file, "data");
    Drain();
    EXPECT_EQ(m_h1.CountPath(file), 0u);
    EXPECT_EQ(CFanotifyTestPeer::Rules(*m_engine, &m_h1).size(), 2u);

    m_engine->RemoveFileNotify(&m_h1);
    EXPECT_FALSE(m_engine->IsFileNotify(&m_h1));
    // Removing a handler twice does nothing the second time, and clearing by rules for a handler
    // that never registered must not create an entry for it.
    m_engine->RemoveFileNotify(&m_h1);
    m_engine->ClearFileNotify(&m_h2, clear);
    EXPECT_FALSE(m_engine->IsFileNotify(&m_h2));
}

TEST_F(FanotifyRules, FlushKeepsMountMarksAndReloadRestoresTheRest)
{
    StopThread();
    const std::string dir = Dir("d");
    const std::string inDir = File(dir + "/y");
    const std::string top = File(*m_mnt / "x");
    ASSERT_TRUE(m_engine->SetFileNotify(&m_h1, m_mnt->Path(), true, 0));  // FAN_MODIFY on the mount
    ASSERT_TRUE(AddList(&m_h2, {Rule(dir, 1), Rule(top, 1)}));
    const size_t nInodes = CFanotifyTestPeer::PathNodes(*m_engine).size();
    // The directory and the file from the list form. The mount comes from the single-path form,
    // which makes no inode entry.
    ASSERT_EQ(nInodes, 2u);

    m_engine->ClearFileNotifyRules(false);
    EXPECT_TRUE(m_log.Contains("clear all watch file rules", 4));
    EXPECT_EQ(CFanotifyTestPeer::PathNodes(*m_engine).size(), nInodes);
    testutil::WriteFile(top, "data");
    OpenReadClose(inDir);
    Drain();
    EXPECT_EQ(m_h1.TypesFor(top), 2u) << "the mount mark survives the flush";
    EXPECT_EQ(m_h2.TypesFor(inDir), 0u) << "the directory mark does not";
    // The rule for this file asks only for opens, yet its handler gets the modification. The event
    // bits decide which mark is placed; once an event arrives through any mark, the path alone
    // decides who hears of it.
    EXPECT_EQ(m_h2.TypesFor(top), 2u) << "h2's rule covers the mount mark's event";

    m_h1.Clear();
    m_h2.Clear();
    m_engine->ReloadNofity();
    EXPECT_EQ(m_log.CountContaining("is not exist"), 0u);
    OpenReadClose(inDir);
    OpenReadClose(top);
    Drain();
    EXPECT_EQ(m_h2.TypesFor(inDir), 1u);
    EXPECT_EQ(m_h2.TypesFor(top), 1u) << "a file rule is marked again by the reload";

    // Passing true empties the inode table as well, but the rules stay with their handlers in both
    // forms.
    m_engine->ClearFileNotifyRules(true);
    EXPECT_TRUE(CFanotifyTestPeer::PathNodes(*m_engine).empty());
    EXPECT_EQ(CFanotifyTestPeer::Rules(*m_engine, &m_h2).size(), 2u);
}

TEST_F(FanotifyRules, BadInputIsRefusedWithItsMessage)
{
    File(*m_mnt / "rel");
    const std::string existing = File(*m_mnt / "ok");
    // One slash and PATH_MAX - 1 letters make PATH_MAX characters, one too many once the closing
    // zero is added, so no system call can accept the path.
    const std::string longPath = "/" + std::string(PATH_MAX - 1, 'a');
    ScopedChdir cwd(m_mnt->Path());
    ASSERT_TRUE(cwd.Ok());
    struct Case {
        std::string strPath;
        unsigned int nBits;
        bool bAppend;
        std::string strMessage;  // empty: nothing logged for the rule
        int nLevel;
    };
    // A missing path is logged in replace mode and passed over silently in append mode. Event bits
    // 4 and 0 contain neither open nor modify, so nothing could be marked for them. No case leaves
    // a rule behind.
    const Case cases[] = {
        {*m_mnt / "missing", 1, false, " is not exist", 2},
        {*m_mnt / "missing", 1, true, "", 0},
        {"no/such/file", 2, false, " is not exist", 2},
        {"rel", 1, false, "Failed to add rel to fanotify, ret 9", 2},
        {longPath, 1, false, " is not exist", 2},
        {existing, 4, false, " is no mask", 3},
        {existing, 0, true, " is no mask", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strPath.substr(0, 64));
        m_log.Clear();
        const size_t nInodes = CFanotifyTestPeer::PathNodes(*m_engine).size();
        AddList(&m_h1, {Rule(c.strPath, c.nBits)}, c.bAppend);
        EXPECT_TRUE(CFanotifyTestPeer::Rules(*m_engine, &m_h1).empty());
        std::string strExpected = c.strMessage;
        // A message that starts with a blank is the end of a line that begins with the path
        // itself, so the path is put in front; the others are complete as written.
        if (!strExpected.empty() && strExpected[0] == ' ') strExpected = c.strPath + strExpected;
        if (strExpected.empty()) {
            EXPECT_EQ(m_log.Records().size(), 1u) << "only the list form's own line";
        } else {
            EXPECT_TRUE(m_log.Contains(strExpected, c.nLevel)) << strExpected.substr(0, 80);
        }
        // The relative file does exist and is refused only when it is marked, so it keeps its
        // inode entry. All other cases must leave the table as it was.
        if (c.strPath != "rel") {
            EXPECT_EQ(CFanotifyTestPeer::PathNodes(*m_engine).size(), nInodes);
        }
    }

    m_log.Clear();
    const std::string missing = *m_mnt / "gone";
    EXPECT_FALSE(m_engine->SetFileNotify(&m_h2, missing, false, 1));
    EXPECT_TRUE(m_log.Contains(missing + " is not exist", 2));
    EXPECT_TRUE(m_log.CountContaining("add path to monitor fail:" + missing + ",0,") == 1u);
    EXPECT_FALSE(m_engine->IsFileNotify(&m_h2));
    EXPECT_FALSE(m_engine->SetFileNotify(&m_h2, longPath, true, 0));
}

// ---------------------------------------------------------------------------------------------
// Flood protection: the rate limit and CPU shedding.

using FanotifyFlood = FanotifyKernel;

// The trip takes away the marks of whole mounts, which carry a flood, and keeps the group and the
// list form's marks: a marked file and the files of a marked directory are still reported.
TEST_F(FanotifyFlood, RateTripShedsMountMarksAndKeepsListFormMarks)
{
    StopThread();
    const std::string strMarkedFile = File(*m_mnt / "config.php");
    const std::string strMarkedDir = Dir("d");
    const std::string strInMarkedDir = File(strMarkedDir + "/f");
    const std::string strElsewhere = File(Dir("flood") + "/x");
    ASSERT_TRUE(AddList(&m_h1, {Rule(strMarkedFile, 2), Rule(strMarkedDir, 2)}));
    ASSERT_TRUE(m_engine->SetFileNotify(&m_h2, m_mnt->Path(), true, 0));
    const int nGroup = CFanotifyTestPeer::FanotifyFd(*m_engine);
    const int nFds = testutil::CountOpenFds();

    // Sets up a window of exactly 30020 ms with 150100 events: 150100 * 1000 / 30020 = 5000 a
    // second, the limit itself, and the trip comes already there. One of the 100 calls below is
    // the one that looks at the window.
    CFanotifyTestPeer::SetLastRateCheckTime(*m_engine, m_clock.Now());
    CFanotifyTestPeer::SetEventCount(*m_engine, 150100);
    m_clock.Advance(30020);
    for (int i = 0; i < 100; ++i)
        m_engine->CheckRate();
    ASSERT_TRUE(m_engine->IsRateLimit());
    EXPECT_TRUE(m_log.Contains("proc_file event rate limit,disable event:5000 > 5000,count:150100, time:30020", 4));
    EXPECT_TRUE(m_log.Contains("proc_file rate limit: mount marks removed, marks of single files kept", 3));
    EXPECT_EQ(CFanotifyTestPeer::FanotifyFd(*m_engine), nGroup);
    EXPECT_EQ(testutil::CountOpenFds(), nFds);
    EXPECT_EQ(CFanotifyTestPeer::PathNodes(*m_engine).size(), 2u) << "the marked files are still audited";
    // Only the kernel's mark on the mount was taken away. The rule stays with its handler, which
    // is what allows the later registration to mark the mount again.
    EXPECT_EQ(CFanotifyTestPeer::Rules(*m_engine, &m_h2).size(), 1u);

    for (const std::string& strPath : {strElsewhere, strMarkedFile, strInMarkedDir})
        testutil::WriteFile(strPath, "data");
    Drain();
    EXPECT_EQ(m_h2.TypesFor(strElsewhere), 0u) << "the mount's mark is gone";
    EXPECT_EQ(m_h1.TypesFor(strMarkedFile), 2u);
    EXPECT_EQ(m_h1.TypesFor(strInMarkedDir), 2u);

    // A registration that marks every rule again brings the mount back.
    ASSERT_TRUE(AddList(&m_h1, {Rule(strMarkedFile, 2), Rule(strMarkedDir, 2)}, false));
    EXPECT_FALSE(m_engine->IsRateLimit());
    testutil::WriteFile(strElsewhere, "data");
    Drain();
    EXPECT_EQ(m_h2.TypesFor(strElsewhere), 2u);
}

// Events dropped under a flood: the kernel's queue was full (it says so once), or the agent's CPU
// monitor asked for relief. A marked file written meanwhile is then found by its ctime and
// reported without a pid, once; a marked file that did not change is not.
class DroppedMarkedWrite : public FanotifyKernel, public testing::WithParamInterface<bool> {};

// The parameter picks the cause of the loss: true fills the kernel's queue, false lets the CPU
// monitor ask for relief. Both have to end in the same single report, which can be told from a
// normal event by its pid of 0.
TEST_P(DroppedMarkedWrite, IsFoundByItsCtime)
{
    const bool bOverflow = GetParam();
    StopThread();
    const std::string strChanged = File(*m_mnt / "config.php");
    const std::string strQuiet = File(*m_mnt / "quiet.php");
    ASSERT_TRUE(AddList(&m_h1, {Rule(strChanged, 2), Rule(strQuiet, 2)}));
    ASSERT_TRUE(m_engine->SetFileNotify(&m_h2, m_mnt->Path(), true, 0));
    // This write is reported in the normal way and drained before the loss begins. The later
    // report must therefore be about the second write and not this one again.
    testutil::WriteFile(strChanged, "before");
    Drain();
    ASSERT_EQ(m_h1.TypesFor(strChanged), 2u);
    m_h1.Clear();

    if (bOverflow) {
        // More files written than the queue holds, each its own event (and emptied again, so the
        // tmpfs keeps no page for it).
        std::ifstream limit("/proc/sys/fs/fanotify/max_queued_events");
        // The kernel's usual limit, kept if the proc file cannot be opened, since a failed stream
        // leaves the variable alone.
        size_t nQueueMax = 16384;
        limit >> nQueueMax;
        const std::string strFlood = Dir("flood");
        // A hundred files more than the queue holds. Each has to be a different file, because
        // waiting events of one process on one file are merged and would take up a single place.
        for (size_t i = 0; i < nQueueMax + 100; ++i) {
            const std::string strFile = strFlood + "/" + std::to_string(i);
            int fd = open(strFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0) << strFile;
            ASSERT_EQ(write(fd, "x", 1), 1);
            ASSERT_EQ(ftruncate(fd, 0), 0);
            close(fd);
        }
    } else {
        m_monitor.SetLimit(true);
    }
    // With the queue already full, or relief already asked for, no event of this write reaches the
    // handler. Its only trace is the changed ctime of the file.
    testutil::WriteFile(strChanged, "during");
    Drain();
    m_monitor.SetLimit(false);
    EXPECT_EQ(m_engine->GetOverflowCount(), bOverflow ? 1u : 0u);
    std::vector<fanotifytest::FileEvent> vecEvents = m_h1.Events();
    ASSERT_EQ(vecEvents.size(), 1u) << "only the changed file, once";
    EXPECT_EQ(vecEvents[0].strPath, strChanged);
    EXPECT_EQ(vecEvents[0].nPid, 0u);
    EXPECT_EQ(vecEvents[0].nType, 2u);
    EXPECT_TRUE(m_log.Contains(
        "proc_file events dropped (queue overflow or CPU relief): 1 marked files changed meanwhile, reported", 3));

    // Told once: later events, nothing dropped, compare nothing.
    testutil::WriteFile(strQuiet, "now");
    Drain();
    // The changed file still has only its one report; the second event in the list belongs to the
    // quiet file, which was now written for real.
    EXPECT_EQ(m_h1.TypesFor(strChanged), 2u);
    EXPECT_EQ(m_h1.Events().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Causes, DroppedMarkedWrite, testing::Bool(), [](const testing::TestParamInfo<bool>& info) {
    return info.param ? "QueueOverflow" : "CpuRelief";
});

TEST_F(FanotifyFlood, CpuSheddingDropsKernelEventsButCountsThem)
{
    StopThread();
    const std::string dir = Dir("d");
    // The files are made before the rule, so their creation puts no event in the group. That
    // leaves one open for each of the 20 files to be counted below.
    for (int i = 0; i < 20; ++i)
        File(dir + "/f" + std::to_string(i));
    ASSERT_TRUE(AddList(&m_h1, {Rule(dir, 1)}));
    const int nFds = testutil::CountOpenFds();
    m_monitor.SetLimit(true);
    for (int i = 0; i < 20; ++i)
        OpenReadClose(dir + "/f" + std::to_string(i));
    Drain();
    EXPECT_EQ(m_h1.EventCount(), 0u);
    // Shed events are still read and counted, so the rate limit keeps seeing the load, and their
    // descriptors are closed, as the next line checks. The single open after relief ends brings
    // the count to 21.
    EXPECT_EQ(CFanotifyTestPeer::EventCount(*m_engine), 20u);
    EXPECT_EQ(testutil::CountOpenFds(), nFds);

    m_monitor.SetLimit(false);
    OpenReadClose(dir + "/f0");
    Drain();
    EXPECT_EQ(m_h1.TypesFor(dir + "/f0"), 1u);
    EXPECT_EQ(CFanotifyTestPeer::EventCount(*m_engine), 21u);
}

// ---------------------------------------------------------------------------------------------
// The inode audit: a marked file replaced at its path is marked again.

class FanotifyAudit : public FanotifyKernel {
protected:
    void SetUp() override
    {
        FanotifyKernel::SetUp();
        // A skip or a fatal failure in the base SetUp returns from that function only. Without
        // this check the code below would go on with a null engine.
        if (IsSkipped() || HasFatalFailure()) return;
        StopThread();
        m_strFile = File(*m_mnt / "conf.php");
        ASSERT_TRUE(AddList(&m_h1, {Rule(m_strFile, 2)}));
    }
    // The inode now at the path. The audit table is keyed by this number, so comparing it with
    // Keys tells whether the table has caught up with a replaced file.
    unsigned long Inode() { return m_engine->GetInode(m_strFile.c_str()); }
    std::vector<unsigned long> Keys()
    {
        std::vector<unsigned long> v;
        for (const auto& entry : CFanotifyTestPeer::PathNodes(*m_engine))
            v.push_back(entry.first);
        return v;
    }
    // The new file is created while the old one still exists, so the two cannot share an inode
    // number. The rename then puts it in place in one step, and the mark stays behind on the old
    // inode.
    void ReplaceByRename()
    {
        testutil::WriteFile(m_strFile + ".new", "new");
        ASSERT_EQ(rename((m_strFile + ".new").c_str(), m_strFile.c_str()), 0);
    }
    // Turns until the sweep has run once (at most 100: one of them is the shared 100th).
    void Sweep()
    {
        // The engine records the time of each sweep, so a change of that value shows that one has
        // run. When none is due, the loop ends after 100 turns with nothing done, which the tests
        // also use to show that it was too early.
        const uint64_t nBefore = CFanotifyTestPeer::LastInodeCheckTime(*m_engine);
        for (int i = 0; i < 100 && CFanotifyTestPeer::LastInodeCheckTime(*m_engine) == nBefore; ++i) {
            m_engine->CheckAllFileNotify();
        }
    }
    bool NewFileIsMarked()
    {
        m_h1.Clear();
        testutil::WriteFile(m_strFile, "again");
        Drain();
        return m_h1.TypesFor(m_strFile) == 2;
    }
    std::string m_strFile;
};

TEST_F(FanotifyAudit, EventOnTheReplacedInodeIsReportedUnderTheRegisteredPath)
{
    const unsigned long nOld = Inode();
    ASSERT_EQ(Keys(), std::vector<unsigned long>{nOld});
    // Held open across the rename, this descriptor keeps the old inode and its mark alive, so that
    // closing it still causes an event there.
    int fd = open(m_strFile.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ReplaceByRename();
    const unsigned long nNew = Inode();
    ASSERT_NE(nNew, nOld);
    close(fd);  // FAN_CLOSE_WRITE alone, on the old inode, now "conf.php (deleted)"
    Drain();
    std::vector<fanotifytest::FileEvent> events = m_h1.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].strPath, m_strFile);
    // A lone FAN_CLOSE_WRITE is otherwise not reported, see
    // ReportedTypeIsRebuiltFromTheRecordMask. Here it shows that the file at a registered path was
    // exchanged, so it becomes a modification under that path, without the kernel's "(deleted)"
    // ending.
    EXPECT_EQ(events[0].nType, 2u);
    EXPECT_EQ(Keys(), std::vector<unsigned long>{nNew});
    EXPECT_TRUE(m_log.Contains(" " + m_strFile + " inode change, add to fanotify", 4));
    EXPECT_TRUE(NewFileIsMarked());
}

TEST_F(FanotifyAudit, RegisteredUnderAnotherSpellingTheFileIsStillChecked)
{
    // The link of an event's descriptor reads as the kernel's path; a registered path spelled
    // otherwise cannot be taken as proof that the file is still in place.
    const std::string dir = Dir("sub");
    const std::string canonical = File(dir + "/a.php");
    // The doubled slash names the same file but not the same text. The mark works, since it sits
    // on the inode, while comparing the event's path with the rule's does not.
    const std::string spelled = *m_mnt / "sub//a.php";
    ASSERT_TRUE(AddList(&m_h2, {Rule(spelled, 2)}));
    testutil::WriteFile(canonical, "same file");
    Drain();
    EXPECT_EQ(m_h2.CountPath(canonical), 0u) << "its rule is spelled otherwise";
    // The paths differ but the inode is the same, so the check must not take the other spelling
    // for a replacement.
    EXPECT_EQ(m_log.CountContaining("inode change"), 0u);

    int fd = open(canonical.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    testutil::WriteFile(canonical + ".new", "new");
    ASSERT_EQ(rename((canonical + ".new").c_str(), canonical.c_str()), 0);
    close(fd);
    Drain();
    EXPECT_EQ(m_h2.TypesFor(spelled), 2u);
    EXPECT_TRUE(m_log.Contains(" " + spelled + " inode change, add to fanotify", 4));
}

TEST_F(FanotifyAudit, HourlySweepRepairsAReplacementNobodyTouched)
{
    const unsigned long nOld = Inode();
    ReplaceByRename();
    // Exactly 3600000 ms after the last sweep nothing happens yet; it takes one millisecond more.
    // The old key after the first Sweep and the new key after the second show both sides of that
    // limit.
    m_clock.Advance(3600000);
    Sweep();
    EXPECT_EQ(Keys(), std::vector<unsigned long>{nOld}) << "an hour exactly is not yet due";
    m_clock.Advance(1);
    Sweep();
    EXPECT_EQ(Keys(), std::vector<unsigned long>{Inode()});
    EXPECT_TRUE(NewFileIsMarked());
}

TEST_F(FanotifyAudit, DeletedFileMovesToKeyZeroAndBackWhenItReturns)
{
    ASSERT_EQ(unlink(m_strFile.c_str()), 0);
    m_clock.Advance(3600001);
    Sweep();
    // A path with no file has no inode, so its entry is kept under key 0. The entry is what lets a
    // later sweep find the file again. The 2 in the log line is ENOENT.
    EXPECT_EQ(Keys(), std::vector<unsigned long>{0});
    EXPECT_TRUE(m_log.Contains("Failed to add " + m_strFile + " to fanotify, ret 2", 2));

    m_clock.Advance(3600001);
    Sweep();
    EXPECT_EQ(Keys(), std::vector<unsigned long>{0}) << "still missing: left alone";

    testutil::WriteFile(m_strFile, "back");
    m_clock.Advance(3600001);
    Sweep();
    EXPECT_EQ(Keys(), std::vector<unsigned long>{Inode()});
    EXPECT_TRUE(NewFileIsMarked());
}

// ---------------------------------------------------------------------------------------------
// The thread: descriptors, waking, stopping.

using FanotifyThread = FanotifyKernel;

TEST_F(FanotifyThread, TenThousandEventsLeaveExactlyTheDescriptorsHeldBefore)
{
    // The fixture's engine is destroyed first, so that the next count holds no descriptor of any
    // engine and can be compared with the count after the last reset.
    m_engine.reset();
    const int nBeforeEngine = testutil::CountOpenFds();
    m_engine = NewEngine(false);
    ASSERT_TRUE(m_engine);
    const int nFiles = 10000;
    std::vector<std::string> vecFiles;
    for (int i = 0; i < nFiles; ++i)
        vecFiles.push_back(File(*m_mnt / ("f" + std::to_string(i))));
    ASSERT_TRUE(m_engine->SetFileNotify(&m_h1, m_mnt->Path(), true, 0));
    const int nBefore = testutil::CountOpenFds();
    for (const std::string& file : vecFiles)
        testutil::WriteFile(file, "y");  // one FAN_MODIFY each
    // The engine's own thread does the reading here. Each event brings an open descriptor, so one
    // that was not closed in 10000 would show in the count below.
    EXPECT_TRUE(
        testutil::WaitFor([&] { return m_h1.EventCount() >= static_cast<size_t>(nFiles); }, std::chrono::seconds(60)))
        << m_h1.EventCount();
    EXPECT_EQ(testutil::CountOpenFds(), nBefore);
    m_engine.reset();
    EXPECT_EQ(testutil::CountOpenFds(), nBeforeEngine);
}

TEST_F(FanotifyThread, DestructionDoesNotWaitForTheEpollTimeout)
{
    // Let the thread settle into its 5000 ms epoll_wait.
    const std::string file = File(*m_mnt / "f");
    ASSERT_TRUE(m_engine->SetFileNotify(&m_h1, m_mnt->Path(), true, 0));
    testutil::WriteFile(file, "y");
    ASSERT_TRUE(testutil::WaitFor([&] { return m_h1.EventCount() > 0; }));
    const auto tStart = std::chrono::steady_clock::now();
    m_engine.reset();
    const auto elapsed = std::chrono::steady_clock::now() - tStart;
    // Far below the 5000 ms the thread would sleep if nothing woke it, with room left for a slow
    // machine.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 1000);
}

TEST_F(FanotifyThread, GroupResetWakesTheThreadWhichClosesTheOldPairAndPollsTheNew)
{
    const std::string dir = Dir("d");
    const std::string file = File(dir + "/f");
    ASSERT_TRUE(AddList(&m_h1, {Rule(dir, 2)}));
    const int nFds = testutil::CountOpenFds();
    const int nOldGroup = CFanotifyTestPeer::FanotifyFd(*m_engine);
    const auto tStart = std::chrono::steady_clock::now();
    m_engine->SetEnableProcFile(false);
    // The two numbers must differ, because the new group is opened before the old one is closed.
    // For a moment both pairs of group and epoll descriptors are open; the wait below ends when
    // the thread has closed the old pair.
    EXPECT_NE(CFanotifyTestPeer::FanotifyFd(*m_engine), nOldGroup);
    EXPECT_TRUE(testutil::WaitFor([&] { return testutil::CountOpenFds() == nFds; }, std::chrono::seconds(3)));
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart).count(),
              1000)
        << "the old pair waited for the epoll timeout";

    // The new group starts without marks, so nothing is reported until the rules are marked again.
    m_engine->ReloadNofity();
    testutil::WriteFile(file, "data");
    EXPECT_TRUE(testutil::WaitFor([&] { return m_h1.TypesFor(file) == 2; }));
}

TEST_F(FanotifyThread, FailedGroupResetKeepsTheOldGroupEmptied)
{
    const std::string dir = Dir("d");
    const std::string file = File(dir + "/f");
    ASSERT_TRUE(AddList(&m_h1, {Rule(dir, 2)}));
    ASSERT_TRUE(m_engine->SetFileNotify(&m_h2, m_mnt->Path(), true, 0));
    const int nGroup = CFanotifyTestPeer::FanotifyFd(*m_engine);
    StopThread();

    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit tight = saved;
    // A soft limit of 0 makes every attempt to get a new descriptor fail with EMFILE, the 24 in
    // the expected log line, while those already open go on working. The limit is restored right
    // after the one call under test, since the checks and the thread need descriptors again.
    tight.rlim_cur = 0;  // no new descriptor can be had
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    m_engine->SetEnableProcFile(false);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_TRUE(m_log.Contains("Failled to fanotify init, ret 24", 2));
    EXPECT_EQ(CFanotifyTestPeer::FanotifyFd(*m_engine), nGroup);
    ASSERT_TRUE(CFanotifyTestPeer::StartThread(*m_engine));
    testutil::WriteFile(file, "data");
    m_engine->ReloadNofity();
    // Written after the reload, so its event comes behind anything queued earlier. Once it has
    // been reported, an event for the first file would have been seen too, and its absence is
    // meaningful.
    const std::string marker = File(dir + "/marker");
    EXPECT_TRUE(testutil::WaitFor([&] { return m_h1.TypesFor(marker) == 2; }));
    EXPECT_EQ(m_h1.CountPath(file), 0u) << "the emptied group reported a write made before the reload";
}

// Until it ends, the process can open only nRoom more descriptors.
class DescriptorRoom {
public:
    explicit DescriptorRoom(rlim_t nRoom)
    {
        // dup returns the lowest free number, and the limit is a bound on descriptor numbers, not
        // on how many are open. If the lowest free one is 9, a room of 1 sets the limit to 10 and
        // leaves only number 9 to be had.
        const int nLowestFree = dup(0);
        if (nLowestFree < 0 || getrlimit(RLIMIT_NOFILE, &m_saved) != 0) return;
        close(nLowestFree);
        struct rlimit tight = m_saved;
        tight.rlim_cur = static_cast<rlim_t>(nLowestFree) + nRoom;
        m_bOk = setrlimit(RLIMIT_NOFILE, &tight) == 0;
    }
    ~DescriptorRoom()
    {
        // Restores the limit only if the constructor lowered it; otherwise m_saved may never have
        // been filled.
        if (m_bOk) setrlimit(RLIMIT_NOFILE, &m_saved);
    }
    bool Ok() const { return m_bOk; }

private:
    struct rlimit m_saved;
    bool m_bOk = false;
};

// A group reset that fails half-way closes what it had opened: with room for no descriptor the
// group itself fails, with room for one the epoll set does and the new group must not stay open.
TEST_F(FanotifyThread, FailedGroupResetLeavesNoDescriptorBehind)
{
    const std::string dir = Dir("d");
    ASSERT_TRUE(AddList(&m_h1, {Rule(dir, 2)}));
    StopThread();
    const struct {
        rlim_t nRoom;
        const char* pszLine;
    } kCases[] = {{0, "Failled to fanotify init, ret 24"}, {1, "failed to create epoll:24"}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.pszLine);
        m_log.Clear();
        const int nGroup = CFanotifyTestPeer::FanotifyFd(*m_engine);
        const int nFds = testutil::CountOpenFds();
        {
            // The inner block ends the limit before the checks, which may need descriptors
            // themselves.
            DescriptorRoom room(c.nRoom);
            ASSERT_TRUE(room.Ok());
            m_engine->SetEnableProcFile(false);
        }
        EXPECT_TRUE(m_log.Contains(c.pszLine, 2));
        EXPECT_EQ(CFanotifyTestPeer::FanotifyFd(*m_engine), nGroup) << "the old group is kept";
        EXPECT_EQ(testutil::CountOpenFds(), nFds);
    }
}

TEST_F(FanotifyThread, ReadsThatLoseEventsAreCountedAndSaidOncePerMinute)
{
    ASSERT_TRUE(m_engine->SetFileNotify(&m_h1, m_mnt->Path(), true, 0));
    StopThread();
    Drain();
    // With no descriptor to give the event the kernel fails the read (EMFILE) and drops it.
    auto failedRead = [&](const std::string& name) {
        // The file is written before the limit falls, so the event is waiting in the queue and
        // only the read fails. ProcEvent is called once, which gives one failed read for each call
        // of this lambda.
        testutil::WriteFile(File(*m_mnt / name), "y");
        DescriptorRoom room(0);
        ASSERT_TRUE(room.Ok());
        m_engine->ProcEvent();
    };
    failedRead("a");
    EXPECT_EQ(m_engine->GetReadErrorCount(), 1u);
    EXPECT_TRUE(m_log.Contains("fanotify read failed:24, events lost, total 1", 2));
    failedRead("b");
    EXPECT_EQ(m_engine->GetReadErrorCount(), 2u);
    EXPECT_EQ(m_log.CountContaining("fanotify read failed"), 1u) << "a second line within the minute";
    // The second failure was counted but not logged. After a full minute the third is logged
    // again, and its total of 3 takes in the silent one.
    m_clock.Advance(60000);
    failedRead("c");
    EXPECT_TRUE(m_log.Contains("fanotify read failed:24, events lost, total 3", 2));
    EXPECT_EQ(m_h1.EventCount(), 0u);

    Drain();
    EXPECT_EQ(m_engine->GetReadErrorCount(), 3u) << "a read that finds no event is no error";
}

TEST_F(FanotifyThread, WakeDescriptorThatCannotJoinTheEpollSetIsSaid)
{
    ASSERT_TRUE(AddList(&m_h1, {Rule(Dir("d"), 2)}));
    StopThread();  // the thread reads the wake descriptor's number
    int& nWakeFd = CFanotifyTestPeer::WakeFd(*m_engine);
    const int nRealWakeFd = nWakeFd;
    nWakeFd = 1 << 20;  // never a descriptor of this process: EBADF
    m_engine->SetEnableProcFile(false);
    // The real number goes back before anything else runs, so that the engine wakes and closes its
    // own descriptor. The second reset then shows that a later group takes it in again.
    nWakeFd = nRealWakeFd;
    EXPECT_TRUE(m_log.Contains("failed to add wake to epoll:9", 3));
    m_log.Clear();
    m_engine->SetEnableProcFile(false);
    EXPECT_EQ(m_log.CountContaining("failed to add wake"), 0u) << "the real wake descriptor joins";
}

TEST_F(FanotifyThread, OpenAgainKeepsTheRegisteredGroup)
{
    const int nFds = testutil::CountOpenFds();
    const int nGroup = CFanotifyTestPeer::FanotifyFd(*m_engine);
    // Open and Init on an engine that is already open report success and do nothing: a new group
    // here would lose every mark placed so far.
    EXPECT_TRUE(m_engine->Open());
    EXPECT_TRUE(m_engine->Init());
    EXPECT_EQ(CFanotifyTestPeer::FanotifyFd(*m_engine), nGroup);
    EXPECT_EQ(testutil::CountOpenFds(), nFds);
}

// ---------------------------------------------------------------------------------------------
// The own output: a log on a marked mount costs no event, through every reset of the marks; a
// file marked by name keeps its events.

class FanotifyOwnOutput : public FanotifyKernel {
protected:
    void SetUp() override
    {
        FanotifyKernel::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        StopThread();
        m_strOutput = *m_mnt / "agent.log";
        m_strSibling = File(*m_mnt / "sibling.php");
        m_output.reset(open(m_strOutput.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        ASSERT_TRUE(m_output);
        // Kept so that IgnoredMask can find the output's inode among the group's marks, even after
        // the file has been renamed.
        ASSERT_EQ(fstat(m_output.get(), &m_stOutput), 0);
        // The mount, as monitor-all marks it.
        ASSERT_TRUE(m_engine->SetFileNotify(&m_h2, m_mnt->Path(), true, 0));
    }

    void WriteOutput(int nLines)
    {
        for (int i = 0; i < nLines; ++i)
            ASSERT_EQ(write(m_output.get(), "a line\n", 7), 7);
    }
    // The events the engine reads for what fnAct writes.
    uint64_t EventsOf(const std::function<void()>& fnAct)
    {
        // The counter is set to zero first and covers every event read up to the empty queue,
        // reported or not. An event still waiting from earlier would be counted too, so a test
        // drains before it leaves events behind.
        CFanotifyTestPeer::SetEventCount(*m_engine, 0);
        fnAct();
        Drain();
        return CFanotifyTestPeer::EventCount(*m_engine);
    }
    uint64_t IgnoredMask()
    {
        return fanotifytest::InodeIgnoredMask(CFanotifyTestPeer::FanotifyFd(*m_engine), m_stOutput);
    }
    void ExpectOutputIgnored()
    {
        m_h2.Clear();
        EXPECT_EQ(EventsOf([&] { WriteOutput(500); }), 0u) << "500 lines written to the own output";
        // The control for the line above it: a write to another file on the same mount must still
        // be read. Otherwise zero events could just mean that the mount's mark is gone.
        EXPECT_GT(EventsOf([&] { testutil::WriteFile(m_strSibling, "x"); }), 0u) << "a write to its sibling";
        EXPECT_EQ(m_h2.TypesFor(m_strOutput), 0u);
        EXPECT_EQ(m_h2.TypesFor(m_strSibling), 2u);
    }

    std::string m_strOutput;
    std::string m_strSibling;
    UniqueFd m_output;
    struct stat m_stOutput;
};

TEST_F(FanotifyOwnOutput, AWriteLoopCostsNoEventOnceIgnoredAndAgainOnceDropped)
{
    EXPECT_GT(EventsOf([&] { WriteOutput(500); }), 0u) << "not ignored yet: the mount's mark reports it";
    const int nFds = testutil::CountOpenFds();
    ASSERT_TRUE(m_engine->IgnoreOwnOutput(m_output.get()));
    // The engine holds a descriptor to the file itself, so it can place the ignore again after a
    // reset; StopIgnoringOwnOutput has to give it back, which the count further down checks.
    EXPECT_EQ(testutil::CountOpenFds(), nFds + 1) << "the engine keeps a descriptor of its own";
    EXPECT_NE(IgnoredMask() & FAN_MODIFY, 0u);
    ExpectOutputIgnored();

    m_engine->StopIgnoringOwnOutput(m_output.get());
    EXPECT_EQ(testutil::CountOpenFds(), nFds);
    EXPECT_EQ(IgnoredMask(), 0u);
    EXPECT_GT(EventsOf([&] { WriteOutput(500); }), 0u);
}

TEST_F(FanotifyOwnOutput, OneFileGivenTwiceStaysIgnoredUntilBothAreDropped)
{
    // Two descriptors of one file lead to one inode, where the kernel keeps a single ignore. The
    // engine has to remember both requests, or dropping the first would bring the events back
    // while the second still stands.
    UniqueFd second(dup(m_output.get()));  // stdout and stderr on one log
    ASSERT_TRUE(m_engine->IgnoreOwnOutput(m_output.get()));
    ASSERT_TRUE(m_engine->IgnoreOwnOutput(second.get()));
    m_engine->StopIgnoringOwnOutput(second.get());
    ExpectOutputIgnored();
    m_engine->StopIgnoringOwnOutput(m_output.get());
    EXPECT_GT(EventsOf([&] { WriteOutput(1); }), 0u);
}

TEST_F(FanotifyOwnOutput, OnlyARegularFileIsTaken)
{
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);
    UniqueFd dir(open(m_mnt->Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int nFds = testutil::CountOpenFds();
    // A pipe and a directory are valid descriptors but not regular files, so the engine refuses
    // them with EINVAL. In every refused case, -1 included, it must not keep a descriptor.
    for (int fd : {writeEnd.get(), dir.get()}) {
        errno = 0;
        EXPECT_FALSE(m_engine->IgnoreOwnOutput(fd));
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_FALSE(m_engine->IgnoreOwnOutput(-1));
    EXPECT_EQ(testutil::CountOpenFds(), nFds);
}

// Every way the group's marks go: the ignore is there again at once, and writes to the output
// still cost nothing once the mount is marked again.
struct ResetCase {
    const char* pszName;
    // Plain function pointers are enough, because the lambdas in the table below capture nothing
    // and get the engine and the clock passed in.
    void (*pfnReset)(CFanotify& engine, fakehost::FakeClock& clock);
    void (*pfnMarkAgain)(CFanotify& engine);
};

void PrintTo(const ResetCase& c, std::ostream* pOut)
{
    *pOut << c.pszName;
}

class OwnOutputReset : public FanotifyOwnOutput, public testing::WithParamInterface<ResetCase> {};

TEST_P(OwnOutputReset, TheIgnoreIsPlacedAgain)
{
    ASSERT_TRUE(m_engine->IgnoreOwnOutput(m_output.get()));
    const int nFds = testutil::CountOpenFds();
    GetParam().pfnReset(*m_engine, m_clock);
    // Checked before the rules are marked again: the ignore has to be back as part of the reset
    // itself, or the output could cause events in between. The mask is read from the group the
    // engine holds now, which after a group reset is a new one.
    EXPECT_NE(IgnoredMask() & FAN_MODIFY, 0u) << "in the group as it is after the reset";
    GetParam().pfnMarkAgain(*m_engine);
    ExpectOutputIgnored();
    EXPECT_EQ(testutil::CountOpenFds(), nFds);
}

INSTANTIATE_TEST_SUITE_P(
    Resets, OwnOutputReset,
    testing::Values(
        // The trip flushes the marks of mounts and file systems; the resume marks the mount again.
        ResetCase{"RateLimitTripAndResume",
                  [](CFanotify& engine, fakehost::FakeClock& clock) {
                      CFanotifyTestPeer::SetLastRateCheckTime(engine, clock.Now());
                      CFanotifyTestPeer::SetEventCount(engine, 150100);
                      clock.Advance(30020);
                      for (int i = 0; i < 100; ++i)
                          engine.CheckRate();
                      ASSERT_TRUE(engine.IsRateLimit());
                  },
                  [](CFanotify& engine) { engine.ResumeAfterRateLimit(); }},
        // The trip's fallback, and delivery switched off: a new group.
        ResetCase{"GroupReset", [](CFanotify& engine, fakehost::FakeClock&) { engine.SetEnableProcFile(false); },
                  [](CFanotify& engine) { engine.ReloadNofity(); }},
        // The flush of the file and directory marks.
        ResetCase{"FlushOfFileMarks",
                  [](CFanotify& engine, fakehost::FakeClock&) { engine.ClearFileNotifyRules(false); },
                  [](CFanotify& engine) { engine.ReloadNofity(); }}),
    [](const testing::TestParamInfo<ResetCase>& info) { return std::string(info.param.pszName); });

// A file the agent marks by name (or whose directory it marks) is its to hear of, whoever
// writes: no ignore hides that, whichever came first; once the rule is forgotten, the ignore
// comes (a rule's mark left in the group until a flush reports to nobody).
struct OutputCase {
    const char* pszName;
    bool bOnDirectory;  // the rule marks the file's directory, not the file
    bool bIgnoreFirst;  // the ignore is asked for before the rule comes
};

class OwnOutputNamed : public FanotifyOwnOutput, public testing::WithParamInterface<OutputCase> {};

void PrintTo(const OutputCase& c, std::ostream* pOut)
{
    *pOut << c.pszName;
}

TEST_P(OwnOutputNamed, KeepsItsEvents)
{
    const OutputCase& c = GetParam();
    const std::list<stProcFileNode> rules = {Rule(c.bOnDirectory ? m_mnt->Path() : m_strOutput, 2)};
    if (c.bIgnoreFirst) {
        ASSERT_TRUE(m_engine->IgnoreOwnOutput(m_output.get()));
    }
    ASSERT_TRUE(AddList(&m_h1, rules));
    if (!c.bIgnoreFirst) {
        ASSERT_TRUE(m_engine->IgnoreOwnOutput(m_output.get()));
    }
    // A rule of the agent wins over the ignore in either order: no ignored mask may be on the
    // file, whether the rule names it or its directory.
    EXPECT_EQ(IgnoredMask(), 0u);
    EXPECT_GT(EventsOf([&] { WriteOutput(1); }), 0u);
    EXPECT_EQ(m_h1.TypesFor(m_strOutput), 2u) << "reported to the rule's handler";

    // With its last rule gone the output is ignored from this moment, without a second call to
    // IgnoreOwnOutput: the request made earlier is remembered.
    m_engine->RemoveFileNotify(&m_h1);
    ExpectOutputIgnored();
}

// With complete reporting the name is marked again on the file that replaced it: moved onto a
// marked name, the output becomes the agent's to hear of.
TEST_F(FanotifyOwnOutput, MovedOntoAMarkedNameItKeepsItsEvents)
{
    const std::string strMarked = File(*m_mnt / "config.php");
    m_engine->SetCompleteReport(true);
    ASSERT_TRUE(AddList(&m_h1, {Rule(strMarked, 2)}));
    ASSERT_TRUE(m_engine->IgnoreOwnOutput(m_output.get()));
    // At first the output and the marked file are two different inodes, so the ignore is in force.
    // Only the rename below brings the two together.
    ASSERT_NE(IgnoredMask() & FAN_MODIFY, 0u);

    ASSERT_EQ(rename(m_strOutput.c_str(), strMarked.c_str()), 0);
    // CheckReplacedMarks is called in every round of the wait, because the engine's thread is
    // stopped and nothing else would notice the replaced file.
    ASSERT_TRUE(testutil::WaitFor([&] {
        m_engine->CheckReplacedMarks();
        return IgnoredMask() == 0;
    })) << "the ignore is still on the file now marked by name";
    // The descriptor still leads to the same inode, now under the marked name, so these lines are
    // reported there as modifications.
    EXPECT_GT(EventsOf([&] { WriteOutput(1); }), 0u);
    EXPECT_EQ(m_h1.TypesFor(strMarked), 2u);
}

INSTANTIATE_TEST_SUITE_P(Rules, OwnOutputNamed,
                         testing::Values(OutputCase{"FileMarkedThenIgnored", false, false},
                                         OutputCase{"FileIgnoredThenMarked", false, true},
                                         OutputCase{"DirectoryMarkedThenIgnored", true, false},
                                         OutputCase{"DirectoryIgnoredThenMarked", true, true}),
                         [](const testing::TestParamInfo<OutputCase>& info) {
                             return std::string(info.param.pszName);
                         });

// A kernel that refuses the legacy ignored mask on a report-fid group gets FAN_MARK_IGNORE, and
// the mark comes off again in the form it took.
int RefuseLegacyIgnore(int nGroupFd, unsigned int uFlags, uint64_t uMask, int nDirFd, const char* pszPath)
{
    // Refuses the legacy flag for adding and removing alike and hands every other call to the
    // kernel. The code under test must therefore use the newer form in both directions; a removal
    // in the legacy form would fail and leave the ignore in place.
    if (uFlags & FAN_MARK_IGNORED_MASK) {
        errno = EINVAL;
        return -1;
    }
    return fanotify_mark(nGroupFd, uFlags, uMask, nDirFd, pszPath);
}

TEST(OwnOutputIgnoreForm, FallsBackToMarkIgnoreWhereTheLegacyMaskIsRefused)
{
    FANOTIFY_REQUIRE_PRIVILEGE();
    TmpfsMount mnt;
    ASSERT_TRUE(mnt.Mounted());
    UniqueFd group(fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_REPORT_DFID_NAME | FAN_REPORT_FID, O_RDONLY));
    ASSERT_TRUE(group);
    ASSERT_EQ(fanotify_mark(group.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_MODIFY, AT_FDCWD, mnt.Path().c_str()),
              0);
    const std::string strOutput = mnt / "agent.log";
    UniqueFd output(open(strOutput.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(output);
    struct stat st;
    ASSERT_EQ(fstat(output.get(), &st), 0);

    // The replacement applies to the whole process, so the earlier function is kept and put back
    // before the results are checked. No assertion that could leave the test stands between the
    // two.
    const PfnFanotifyMark pfnBefore = pfnFanotifyMark.exchange(&RefuseLegacyIgnore);
    const int nErr = AddOutputIgnore(group.get(), output.get(), FAN_MODIFY);
    const uint64_t uIgnored = fanotifytest::InodeIgnoredMask(group.get(), st);
    RemoveOutputIgnore(group.get(), output.get(), FAN_MODIFY);
    const uint64_t uAfter = fanotifytest::InodeIgnoredMask(group.get(), st);
    pfnFanotifyMark = pfnBefore;
    EXPECT_EQ(nErr, 0);
    EXPECT_NE(uIgnored & FAN_MODIFY, 0u);
    EXPECT_EQ(uAfter, 0u);
}

}  // namespace
