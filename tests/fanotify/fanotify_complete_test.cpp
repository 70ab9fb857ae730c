// Complete reporting on the fanotify side, against the real kernel on tmpfs mounts of a private
// mount namespace: marks kept on files replaced at their paths, and the mount marks placed again
// a minute after the rate limit tripped. With the mode off, both stay as they always were.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>

#include "fanotify/FanotifyHost.h"
#include "filewatch/FileWatch.h"
#include "filewatch/FileWatchPrivate.h"
#include "tests/fanotify/FanotifyTestSupport.h"
#include "tests/support/FakeHost.h"

using fanotifytest::RecordingHandler;
using fanotifytest::Rule;
using fanotifytest::TmpfsMount;
using std::chrono::seconds;

namespace {

void OpenReadClose(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) close(fd);
}

int Shell(const std::string& strCommand)
{
    return system(strCommand.c_str());
}

// Opens of the path by this process (the replacing commands open it too, as other processes).
size_t OwnOpens(const RecordingHandler& handler, const std::string& path)
{
    size_t n = 0;
    for (const testutil::FileEvent& e : handler.Events())
        n += e.strPath == path && e.nPid == static_cast<unsigned int>(getpid()) && (e.nType & 1) ? 1 : 0;
    return n;
}

bool AddList(CFanotify& engine, CFileWatchEventHandler* handler, std::list<stProcFileNode> rules)
{
    int nErrno = 0;
    return engine.SetFileNotify(handler, rules, nErrno, true);
}

// How a file is replaced at its path: a new inode each time.
struct Replacement {
    const char* pszName;
    const char* pszCommand;  // %s is the file
};

void PrintTo(const Replacement& r, std::ostream* os)
{
    *os << r.pszName;
}

std::string Expand(const char* pszCommand, const std::string& strFile)
{
    std::string s = pszCommand;
    for (size_t n = s.find("%s"); n != std::string::npos; n = s.find("%s"))
        s.replace(n, 2, "'" + strFile + "'");
    return s;
}

// Two marked files, index.php and the cookie whose open proves the earlier ones were handled.
class MarkedFiles : public testing::Test {
protected:
    void SetUp() override
    {
        FANOTIFY_REQUIRE_PRIVILEGE();
        m_mnt = std::make_unique<TmpfsMount>();
        ASSERT_TRUE(m_mnt->Mounted());
        ASSERT_TRUE(m_engine.Init());
        m_strFile = *m_mnt / "index.php";
        m_strCookie = *m_mnt / "cookie.php";
        testutil::WriteFile(m_strFile, "old");
        testutil::WriteFile(m_strCookie);
    }
    // Marks both files for opens and waits until an open of the file is reported, then until
    // every open of it made by the wait is handled: one handled after a replacement finds the
    // old file gone from its path, and the engine's inode audit marks the new one.
    void Mark()
    {
        ASSERT_TRUE(AddList(m_engine, &m_handler, {Rule(m_strFile, 1), Rule(m_strCookie, 1)}));
        ASSERT_TRUE(testutil::WaitFor([&] {
            OpenReadClose(m_strFile);
            return OwnOpens(m_handler, m_strFile) > 0;
        }));
        // Events come in order: once the cookie's open is in, every earlier open is.
        const size_t nCookie = OwnOpens(m_handler, m_strCookie);
        OpenReadClose(m_strCookie);
        ASSERT_TRUE(testutil::WaitFor([&] { return OwnOpens(m_handler, m_strCookie) > nCookie; }));
    }

    fakehost::CapturingLog m_log;
    std::unique_ptr<TmpfsMount> m_mnt;
    RecordingHandler m_handler;  // outlives the engine, whose thread may still report to it
    CFanotify m_engine;
    std::string m_strFile;
    std::string m_strCookie;
};

class ReplacedMark : public MarkedFiles, public testing::WithParamInterface<Replacement> {};

TEST_P(ReplacedMark, IsMarkedAgainWithTheModeOn)
{
    m_engine.SetCompleteReport(true);
    Mark();
    for (int nRound = 0; nRound < 2; ++nRound) {
        ASSERT_EQ(Shell(Expand(GetParam().pszCommand, m_strFile)), 0);
        const size_t nBefore = OwnOpens(m_handler, m_strFile);
        // The new file is marked a moment after its name comes back: open until it shows.
        EXPECT_TRUE(testutil::WaitFor(
            [&] {
                OpenReadClose(m_strFile);
                return OwnOpens(m_handler, m_strFile) > nBefore;
            },
            seconds(5)))
            << "round " << nRound;
    }
}

const Replacement kSedInPlace{"SedInPlace", "sed -i s/old/new/ %s"};
const Replacement kRenamedOver{"RenamedOver", "echo new > %s.tmp && mv %s.tmp %s"};
const Replacement kDeletedAndWrittenAgain{"DeletedAndWrittenAgain", "rm %s && echo again > %s"};

std::string ReplacementName(const testing::TestParamInfo<Replacement>& info)
{
    return info.param.pszName;
}

INSTANTIATE_TEST_SUITE_P(Ways, ReplacedMark, testing::Values(kSedInPlace, kRenamedOver, kDeletedAndWrittenAgain),
                         ReplacementName);

// Replacements that do not open the old file. sed reads it, and when its open is handled after
// the rename the old file is gone from its path, so the inode audit marks the new one, mode or
// not: whether the mark stays then depends on when the engine's thread ran.
class ReplacedUnreadMark : public ReplacedMark {};

TEST_P(ReplacedUnreadMark, StaysOnTheOldFileWithTheModeOff)
{
    Mark();
    ASSERT_EQ(Shell(Expand(GetParam().pszCommand, m_strFile)), 0);
    const size_t nBefore = OwnOpens(m_handler, m_strFile);
    OpenReadClose(m_strFile);
    // Events come in order: once the cookie's open is in, the file's would be too.
    const size_t nCookie = OwnOpens(m_handler, m_strCookie);
    ASSERT_TRUE(testutil::WaitFor([&] {
        OpenReadClose(m_strCookie);
        return OwnOpens(m_handler, m_strCookie) > nCookie;
    }));
    EXPECT_EQ(OwnOpens(m_handler, m_strFile), nBefore);
}

INSTANTIATE_TEST_SUITE_P(Ways, ReplacedUnreadMark, testing::Values(kRenamedOver, kDeletedAndWrittenAgain),
                         ReplacementName);

// A marked name replaced by a link, as ln -sf does it (a new link renamed over the name): what it
// leads to is marked where a directory walk would follow it, and reported under the name.
struct LinkCase {
    const char* pszName;
    const char* pszTarget;  // "@" is the mount's root, "%s" a sibling file
    const char* pszRefusal;
};

void PrintTo(const LinkCase& c, std::ostream* os)
{
    *os << c.pszName;
}

class MarkedNameReplacedByLink : public MarkedFiles, public testing::WithParamInterface<LinkCase> {
protected:
    // Opens of the name made since the handler was cleared are all in once the cookie's is.
    size_t OpensThroughTheName(int nOpens)
    {
        for (int i = 0; i < nOpens; ++i)
            OpenReadClose(m_strFile);
        const size_t nCookie = OwnOpens(m_handler, m_strCookie);
        EXPECT_TRUE(testutil::WaitFor([&] {
            OpenReadClose(m_strCookie);
            return OwnOpens(m_handler, m_strCookie) > nCookie;
        }));
        return OwnOpens(m_handler, m_strFile);
    }
};

TEST_P(MarkedNameReplacedByLink, IsFollowedOnlyWhereAWalkWould)
{
    const LinkCase& c = GetParam();
    m_engine.SetCompleteReport(true);
    Mark();
    const std::string strAway = *m_mnt / "away.php";
    testutil::WriteFile(strAway, "away");
    std::string strTarget = c.pszTarget;
    if (strTarget == "@") strTarget = m_mnt->Path();
    if (strTarget == "%s") strTarget = "away.php";  // relative, as ln -s away.php config.php makes it
    const std::string strTmp = m_strFile + ".tmp";
    ASSERT_EQ(symlink(strTarget.c_str(), strTmp.c_str()), 0);
    ASSERT_EQ(rename(strTmp.c_str(), m_strFile.c_str()), 0);

    std::vector<stMarkLinkNotice> vecNotices;
    ASSERT_TRUE(testutil::WaitFor([&] {
        std::vector<stMarkLinkNotice> vecNew;
        m_engine.TakeMarkLinkNotices(vecNew);
        vecNotices.insert(vecNotices.end(), vecNew.begin(), vecNew.end());
        return !vecNotices.empty();
    }));
    ASSERT_EQ(vecNotices.size(), 1u);
    EXPECT_EQ(vecNotices[0].strName, m_strFile);
    EXPECT_EQ(vecNotices[0].strRefusal, c.pszRefusal);
    char* pszReal = realpath(m_strFile.c_str(), nullptr);
    ASSERT_NE(pszReal, nullptr);
    EXPECT_EQ(vecNotices[0].strTarget, pszReal);
    const std::string strLine =
        m_strFile + " is now a link to " + pszReal +
        (*c.pszRefusal == '\0' ? ", marked there" : std::string(", not followed: ") + c.pszRefusal);
    free(pszReal);
    EXPECT_TRUE(m_log.Contains(strLine, 3)) << strLine;

    m_handler.Clear();
    const int kOpens = 5;
    if (*c.pszRefusal == '\0') {
        // One open at a time, each waited for: every one is reported, under the name.
        int nReported = 0;
        for (int i = 0; i < kOpens; ++i) {
            const size_t nBefore = OwnOpens(m_handler, m_strFile);
            OpenReadClose(m_strFile);
            nReported += testutil::WaitFor([&] { return OwnOpens(m_handler, m_strFile) > nBefore; }) ? 1 : 0;
        }
        EXPECT_EQ(nReported, kOpens) << "opens through the name reported under it";
        EXPECT_EQ(m_handler.TypesFor(strAway), 0u) << "never under the target's own name";
        struct stat stAway;
        ASSERT_EQ(stat(strAway.c_str(), &stAway), 0);
        EXPECT_TRUE(fanotifytest::IsInodeMarked(CFanotifyTestPeer::FanotifyFd(m_engine), stAway));
        // The target replaced at its path (sed -i, an editor's save): the name leads to the new file.
        const size_t nBeforeSave = OwnOpens(m_handler, m_strFile);
        testutil::WriteFile(strAway + ".new", "saved");
        ASSERT_EQ(rename((strAway + ".new").c_str(), strAway.c_str()), 0);
        EXPECT_TRUE(testutil::WaitFor([&] {
            OpenReadClose(m_strFile);
            return OwnOpens(m_handler, m_strFile) > nBeforeSave;
        })) << "after the target was replaced";
        nReported = static_cast<int>(OwnOpens(m_handler, m_strFile));
        // The name made a file again is marked as such, and the target's events are its own.
        testutil::WriteFile(strTmp, "file again");
        ASSERT_EQ(rename(strTmp.c_str(), m_strFile.c_str()), 0);
        ASSERT_TRUE(testutil::WaitFor([&] {
            OpenReadClose(m_strFile);
            return OwnOpens(m_handler, m_strFile) > static_cast<size_t>(nReported);
        }));
        OpensThroughTheName(0);  // every open made by the wait is handled
        m_handler.Clear();
        OpenReadClose(strAway);
        EXPECT_EQ(OpensThroughTheName(0), 0u);
    } else {
        // Not by a reload either, which marks every rule again by its name.
        m_engine.ReloadNofity();
        EXPECT_EQ(OpensThroughTheName(kOpens), 0u);
        struct stat st;
        ASSERT_EQ(stat(m_strFile.c_str(), &st), 0);
        EXPECT_FALSE(fanotifytest::IsInodeMarked(CFanotifyTestPeer::FanotifyFd(m_engine), st))
            << "the target is not marked";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Targets, MarkedNameReplacedByLink,
    testing::Values(LinkCase{"SiblingFile", "%s", ""}, LinkCase{"Root", "/", "it leads to the root directory"},
                    LinkCase{"AncestorOfAMarkedPath", "@", "it leads to an ancestor of a marked path"},
                    LinkCase{"ProcFile", "/proc/self/stat", "it leads into a proc file system"}),
    [](const testing::TestParamInfo<LinkCase>& info) { return info.param.pszName; });

// A name the agent registers that is a link already: its target is marked, as the registration
// asks, and its events come under the registered name.
TEST_F(MarkedFiles, ANameRegisteredAsALinkIsReportedUnderThatName)
{
    const std::string strReal = *m_mnt / "real.php";
    const std::string strLink = *m_mnt / "link.php";
    testutil::WriteFile(strReal);
    ASSERT_EQ(symlink("real.php", strLink.c_str()), 0);
    ASSERT_TRUE(AddList(m_engine, &m_handler, {Rule(strLink, 1)}));
    EXPECT_TRUE(testutil::WaitFor([&] {
        OpenReadClose(strReal);
        return OwnOpens(m_handler, strLink) > 0;
    }));
    EXPECT_EQ(OwnOpens(m_handler, strReal), 0u);
}

// Built before a fake clock: the process-wide drivers an earlier test started are ended, since
// their threads read the clock, and installing one under them would race with those reads.
struct NoDriverThreads {
    NoDriverThreads() { CFileWatch::ReleaseFanotifyDrivers(); }
};

// The rate limit with the engine's thread stopped and the clock in the test's hands.
class RateLimitResume : public testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        FANOTIFY_REQUIRE_PRIVILEGE();
        m_mnt = std::make_unique<TmpfsMount>();
        ASSERT_TRUE(m_mnt->Mounted());
        m_engine = std::make_unique<CFanotify>();
        ASSERT_TRUE(m_engine->Init());
        CFanotifyTestPeer::StopThread(*m_engine);
    }
    void TearDown() override
    {
        m_engine.reset();
        m_mnt.reset();
    }
    void Drain()
    {
        const size_t nEmptyReads = m_sleep.Count(10);
        for (int i = 0; i < 100000 && m_sleep.Count(10) == nEmptyReads; ++i)
            m_engine->ProcEvent();
    }
    void Trip()
    {
        CFanotifyTestPeer::SetLastRateCheckTime(*m_engine, m_clock.Now());
        CFanotifyTestPeer::SetEventCount(*m_engine, 150100);
        m_clock.Advance(30020);
        for (int i = 0; i < 100; ++i)
            m_engine->CheckRate();
    }

    NoDriverThreads m_noDrivers;  // first: before the clock
    fakehost::FakeClock m_clock;
    fakehost::FakeSleep m_sleep;
    fakehost::CapturingLog m_log;
    std::unique_ptr<TmpfsMount> m_mnt;
    std::unique_ptr<CFanotify> m_engine;
    RecordingHandler m_handler;       // marks files through the list form
    RecordingHandler m_mountHandler;  // the mount's rule, as monitor-all makes it
};

TEST_P(RateLimitResume, TheMountMarksComeBackAMinuteAfterATripOnlyWithTheModeOn)
{
    const bool bComplete = GetParam();
    const std::string strMarked = *m_mnt / "marked.php";
    const std::string strElsewhere = *m_mnt / "elsewhere.php";
    testutil::WriteFile(strMarked);
    testutil::WriteFile(strElsewhere);
    ASSERT_TRUE(AddList(*m_engine, &m_handler, {Rule(strMarked, 2)}));
    ASSERT_TRUE(m_engine->SetFileNotify(&m_mountHandler, m_mnt->Path(), true, 0));
    m_engine->SetCompleteReport(bComplete);

    Trip();
    ASSERT_TRUE(m_engine->IsRateLimit());
    EXPECT_EQ(m_log.Contains("proc_file rules registered again in 60 s", 3), bComplete);
    // Tripped: the marked file is reported, the rest of the mount is not.
    testutil::WriteFile(strElsewhere, "during");
    testutil::WriteFile(strMarked, "during");
    Drain();
    EXPECT_EQ(m_mountHandler.TypesFor(strElsewhere), 0u);
    EXPECT_EQ(m_handler.TypesFor(strMarked), 2u);

    m_clock.Advance(59999);
    m_engine->ResumeAfterRateLimitIfDue();
    EXPECT_TRUE(m_engine->IsRateLimit());
    m_clock.Advance(1);
    m_engine->ResumeAfterRateLimitIfDue();
    EXPECT_EQ(!m_engine->IsRateLimit(), bComplete);
    EXPECT_EQ(m_log.Contains("proc_file rules registered again after the rate limit", 4), bComplete);

    m_handler.Clear();
    testutil::WriteFile(strElsewhere, "after");
    testutil::WriteFile(strMarked, "after");
    Drain();
    EXPECT_EQ(m_mountHandler.TypesFor(strElsewhere), bComplete ? 2u : 0u) << "the mount";
    EXPECT_EQ(m_handler.TypesFor(strMarked), 2u) << "the marked file";
    // The marked file stayed in the audit throughout, once.
    EXPECT_EQ(CFanotifyTestPeer::PathNodes(*m_engine).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Mode, RateLimitResume, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "On" : "Off"; });

// Writes as nobody, in a loop, to a few files of a directory, until destroyed.
class UnprivilegedWriter {
public:
    explicit UnprivilegedWriter(const std::string& strDir)
    {
        const std::string strLoop = "cd '" + strDir + "' && while :; do for f in a b c d; do echo x > $f; done; done";
        const char* const argv[] = {
            "setpriv",       "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", "sh", "-c",
            strLoop.c_str(), nullptr};
        if (posix_spawnp(&m_pid, "setpriv", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) m_pid = -1;
    }
    ~UnprivilegedWriter() { Stop(); }
    bool Started() const { return m_pid > 0; }
    void Stop()
    {
        if (m_pid <= 0) return;
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

// The flood of an unprivileged user outside every prefix, through the mount's mark (as
// monitor-all places it), read by the engine's own thread; the windows' time is in the test's
// hands. The trip takes the mount's mark away, and a file marked one by one is reported all
// through the tripped minute, then the mount comes back.
TEST_F(RateLimitResume, AnUnprivilegedFloodCannotSilenceAMarkedFile)
{
    CFanotifyTestPeer::StartThread(*m_engine);
    const std::string strMarked = *m_mnt / "config.php";
    const std::string strFloodDir = *m_mnt / "uploads";
    testutil::WriteFile(strMarked);
    testutil::MakeDir(strFloodDir);
    ASSERT_EQ(chmod(strFloodDir.c_str(), 01777), 0);
    m_engine->SetCompleteReport(true);
    ASSERT_TRUE(AddList(*m_engine, &m_handler, {Rule(strMarked, 2)}));
    ASSERT_TRUE(m_engine->SetFileNotify(&m_mountHandler, m_mnt->Path(), true, 0));
    CFanotifyTestPeer::SetLastRateCheckTime(*m_engine, m_clock.Now());

    UnprivilegedWriter writer(strFloodDir);
    ASSERT_TRUE(writer.Started());
    // More than 5000 a second over the window once it closes, 30,020 ms on.
    ASSERT_TRUE(testutil::WaitFor([&] { return CFanotifyTestPeer::EventCount(*m_engine) > 150100; }, seconds(60)));
    EXPECT_GT(m_mountHandler.EventCount(), 0u) << "the flood was reported before the trip";
    m_clock.Advance(30020);
    ASSERT_TRUE(testutil::WaitFor([&] { return m_engine->IsRateLimit(); }, seconds(30)));

    // Tripped, the flood going on: every marked write is reported, one after the other.
    const int kMarkedWrites = 10;
    int nReported = 0;
    for (int i = 0; i < kMarkedWrites; ++i) {
        m_handler.Clear();
        testutil::WriteFile(strMarked, "during " + std::to_string(i));
        nReported += testutil::WaitFor([&] { return (m_handler.TypesFor(strMarked) & 2) != 0; }, seconds(5)) ? 1 : 0;
    }
    EXPECT_EQ(nReported, kMarkedWrites) << "marked writes reported during the trip";
    EXPECT_TRUE(m_engine->IsRateLimit());
    writer.Stop();

    m_clock.Advance(60000);
    // The thread looks at the end of a turn, which a quiet group ends only after 5 s.
    CFanotifyTestPeer::Wake(*m_engine);
    ASSERT_TRUE(testutil::WaitFor([&] { return !m_engine->IsRateLimit(); }, seconds(15)));
    m_handler.Clear();
    const std::string strUpload = strFloodDir + "/after.php";
    EXPECT_TRUE(testutil::WaitFor(
        [&] {
            testutil::WriteFile(strMarked, "after");
            testutil::WriteFile(strUpload, "after");
            return (m_handler.TypesFor(strMarked) & 2) && (m_mountHandler.TypesFor(strUpload) & 2);
        },
        seconds(5)));
}

// Through the facade: the engine's mode reaches the host driver it sets up, whose own thread
// then keeps a mark on a file that sed -i replaces.
TEST(CompleteReportFacade, TheEnginesModeKeepsTheHostDriversMarks)
{
    FANOTIFY_REQUIRE_PRIVILEGE();
    TmpfsMount mnt;
    ASSERT_TRUE(mnt.Mounted());
    const std::string strFile = mnt / "index.php";
    testutil::WriteFile(strFile, "old");
    RecordingHandler handler;  // outlives the engine, which may call it until it stops
    // The host driver and its thread end with the test, however it ends (after the engine, and
    // before the handler it may call).
    struct DriversEnd {
        RecordingHandler& handler;
        ~DriversEnd()
        {
            if (CFanotifyHost* pHost = CSingleton<CFanotifyHost>::GetInstance()) pHost->RemoveFileNotify(&handler);
            CFileWatch::ReleaseFanotifyDrivers();
        }
    } driversEnd{handler};
    CFileWatch watch;
    ASSERT_TRUE(watch.Init());
    watch.SetCompleteReport(true);
    ASSERT_TRUE(watch.GetPrivate()->InitFanotifyWatcher());
    CFanotifyHost* pHost = CSingleton<CFanotifyHost>::GetInstance();
    ASSERT_NE(pHost, nullptr);
    std::list<stProcFileNode> rules = {Rule(strFile, 1)};
    int nErrno = 0;
    ASSERT_TRUE(pHost->SetFileNotify(&handler, rules, nErrno, true));
    ASSERT_EQ(Shell("sed -i s/old/new/ '" + strFile + "'"), 0);
    EXPECT_TRUE(testutil::WaitFor(
        [&] {
            OpenReadClose(strFile);
            return OwnOpens(handler, strFile) > 0;
        },
        seconds(5)));
    pHost->RemoveFileNotify(&handler);
    pHost->ClearFileNotifyRules(true);
    watch.UnInit();
}

}  // namespace
