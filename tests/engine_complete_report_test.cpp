// Complete reporting: the files inotify cannot report because they were written before a watch
// existed are listed once it does; with the mode off, the same fixtures give what inotify alone
// gives. The passes are driven by the test, so the moment of every write is exact.
#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "filewatch/FileWatch.h"
#include "tests/support/EngineFixture.h"

namespace {

using enginetest::ADD;
using enginetest::EngineTest;
using enginetest::MustRename;
using enginetest::MustSymlink;
using enginetest::RecordingHandler;
using testutil::MakeDir;
using testutil::WriteFile;

std::set<std::string> AsSet(const std::vector<std::string>& vec)
{
    return std::set<std::string>(vec.begin(), vec.end());
}

std::vector<std::string> Missing(const std::vector<std::string>& vecWanted, const std::set<std::string>& setHave)
{
    std::vector<std::string> vecMissing;
    for (const std::string& s : vecWanted) {
        if (setHave.count(s) == 0) vecMissing.push_back(s);
    }
    return vecMissing;
}

// Files get the kernel's coarse time; the listing of a first walk allows a second before the
// registration, so files meant to be older than it are made that much earlier.
void WaitUntilOlderThanAMargin(const std::string& path)
{
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    ASSERT_TRUE(testutil::WaitFor(
        [&] {
            struct timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            return now.tv_sec > st.st_ctim.tv_sec + 1;
        },
        std::chrono::seconds(5)));
}

// Also notes the names of the threads that report modifications.
class ThreadNotingHandler : public RecordingHandler {
public:
    void OnFileModify(const std::string& path) override
    {
        char szName[16] = {0};
        pthread_getname_np(pthread_self(), szName, sizeof(szName));
        {
            std::lock_guard<std::mutex> lock(m_mutexNames);
            m_setNames.insert(szName);
        }
        RecordingHandler::OnFileModify(path);
    }
    std::set<std::string> ThreadNames()
    {
        std::lock_guard<std::mutex> lock(m_mutexNames);
        return m_setNames;
    }

private:
    std::mutex m_mutexNames;
    std::set<std::string> m_setNames;
};

class CompleteReport : public EngineTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        Engine().SetCompleteReport(GetParam());
        m_strRoot = testutil::RealPath(m_dir.Path());
    }
    bool On() const { return GetParam(); }
    std::string m_strRoot;
};

// mkdir -p a/b/c && echo > a/b/c/x.php, and a tree moved in whole: every directory exists, and
// every file is written, before any of their watches.
TEST_P(CompleteReport, FilesOfANewTreeWrittenBeforeItsWatchesAreListed)
{
    const std::string strWww = m_strRoot + "/www";
    MakeDir(strWww);
    RecordingHandler handler;
    Watch(handler, strWww);

    MakeDir(strWww + "/a");
    MakeDir(strWww + "/a/b");
    MakeDir(strWww + "/a/b/c");
    WriteFile(strWww + "/a/b/c/x.php");
    MakeDir(m_strRoot + "/rel");
    MakeDir(m_strRoot + "/rel/sub");
    std::vector<std::string> vecWanted = {strWww + "/a/b/c/x.php"};
    for (const char* pszName : {"index.php", "sub/lib.php", "sub/.htaccess"}) {
        WriteFile(m_strRoot + "/rel/" + pszName);
        vecWanted.push_back(strWww + "/rel/" + pszName);
    }
    ASSERT_EQ(symlink("index.php", (m_strRoot + "/rel/link.php").c_str()), 0);
    MustRename(m_strRoot + "/rel", strWww + "/rel");

    Pass();  // the new directories' events: a and rel are queued
    Pass();  // their walks
    Pass();  // whatever those walks' watches saw meanwhile

    const std::vector<std::string> vecMissing = Missing(vecWanted, AsSet(handler.Added()));
    if (On()) {
        EXPECT_TRUE(vecMissing.empty()) << vecMissing.size() << " not reported, e.g. " << vecMissing[0];
        // One report each: the listing runs once the watch exists, and nothing was written since.
        EXPECT_EQ(handler.Added().size(), vecWanted.size());
    } else {
        EXPECT_EQ(vecMissing.size(), vecWanted.size()) << "inotify alone never sees these";
    }
    EXPECT_FALSE(handler.Saw(ADD, strWww + "/rel/link.php")) << "a link is not a regular file";
    EXPECT_TRUE(handler.Modified().empty());
}

// The listing takes a directory's files from the walk's own read of it: what it reports is what
// a read of its own would find, for every entry type, and for the directory that took the last
// watch of the budget too, which the walk does not read.
TEST_P(CompleteReport, TheWalksOwnReadListsWhatASecondReadWouldFind)
{
    const std::string strWww = m_strRoot + "/www";
    MakeDir(strWww);
    RecordingHandler handler;
    Watch(handler, strWww);
    const std::string strRel = m_strRoot + "/rel";
    MakeDir(strRel);
    for (const char* pszName : {"a.php", "b.txt", ".hidden"})
        WriteFile(strRel + "/" + pszName);
    ASSERT_EQ(mkfifo((strRel + "/pipe").c_str(), 0600), 0);
    MustSymlink("a.php", strRel + "/link.php");
    MustSymlink("d0", strRel + "/linkdir");
    // More subdirectories than the budget leaves, each with a file.
    const int nDirs = Remaining() + 5;
    for (int i = 0; i < nDirs; ++i) {
        MakeDir(strRel + "/d" + std::to_string(i));
        WriteFile(strRel + "/d" + std::to_string(i) + "/f.php");
    }
    MustRename(strRel, strWww + "/rel");
    Pass();  // rel queued
    Pass();  // its walk, which spends the budget

    // A second read of every directory that got its watch.
    std::set<std::string> setWanted;
    std::vector<std::string> vecDirs = {strWww + "/rel"};
    for (int i = 0; i < nDirs; ++i)
        vecDirs.push_back(strWww + "/rel/d" + std::to_string(i));
    size_t nWatched = 0;
    for (const std::string& strDir : vecDirs) {
        if (!HasWatch(strDir)) continue;
        ++nWatched;
        DIR* pDir = opendir(strDir.c_str());
        ASSERT_NE(pDir, nullptr);
        while (struct dirent* pEntry = readdir(pDir)) {
            struct stat st;
            const std::string strPath = strDir + "/" + pEntry->d_name;
            if (lstat(strPath.c_str(), &st) == 0 && S_ISREG(st.st_mode)) setWanted.insert(strPath);
        }
        closedir(pDir);
    }
    ASSERT_LT(nWatched, vecDirs.size()) << "the budget no longer runs out in the walk";
    ASSERT_GT(nWatched, 1u);
    uint64_t nCounted = 0;
    uint64_t nUnwatched = 0;
    std::string strLast;
    Engine().GetWalkCounts(nCounted, nUnwatched, strLast);
    EXPECT_EQ(nCounted, 1 + nWatched) << "www, and every directory of rel that got its watch, the last one too";
    if (On()) {
        EXPECT_EQ(AsSet(handler.Added()), setWanted);
        EXPECT_EQ(handler.Added().size(), setWanted.size()) << "each file listed once";
    } else {
        EXPECT_TRUE(handler.Added().empty());
    }
}

// Files written while the first walk runs, into directories it has not reached: their create
// events happen before the watch, so only a listing can find them. Files older than the
// registration are not news and stay unreported.
TEST_P(CompleteReport, FirstWalkListsWhatChangedSinceTheRegistrationOnly)
{
    const std::string strWww = m_strRoot + "/www";
    MakeDir(strWww);
    const int kDirs = 40;
    enginetest::MakeSubdirs(strWww, kDirs);
    for (int i = 0; i < kDirs; ++i)
        WriteFile(strWww + "/d" + std::to_string(i) + "/old.php");
    WaitUntilOlderThanAMargin(strWww + "/d0/old.php");

    // The walk pauses 300 ms before its 32nd directory: by then d0..d29 are watched, the rest not.
    std::vector<std::string> vecNew;
    bool bWritten = false;
    m_sleep.SetOnSleep([&](uint64_t nMs) {
        if (nMs != 300 || bWritten) return;
        bWritten = true;
        for (int i = 0; i < kDirs; ++i) {
            vecNew.push_back(strWww + "/d" + std::to_string(i) + "/new.php");
            WriteFile(vecNew.back());
        }
    });
    RecordingHandler handler;
    Watch(handler, strWww);
    ASSERT_TRUE(bWritten);
    Pass();  // the events of the directories watched before the writes

    const std::set<std::string> setAdded = AsSet(handler.Added());
    const size_t nMissing = Missing(vecNew, setAdded).size();
    if (On()) {
        EXPECT_EQ(nMissing, 0u);
    } else {
        EXPECT_GT(nMissing, 0u) << "the fixture no longer writes ahead of the walk";
        EXPECT_LT(nMissing, vecNew.size()) << "the fixture no longer writes behind the walk";
    }
    EXPECT_EQ(handler.CountContaining(ADD, "/old.php"), 0u);
}

// Events the kernel dropped: the pass learns only that some were lost, from the overflow record.
TEST_P(CompleteReport, AnOverflowIsCaughtUpByARescanOfTheWatchedTrees)
{
    const std::string strWww = m_strRoot + "/www";
    MakeDir(strWww);
    MakeDir(strWww + "/sub");
    for (const char* pszName : {"/old.php", "/sub/old.php", "/touched.php"})
        WriteFile(strWww + pszName);
    WaitUntilOlderThanAMargin(strWww + "/touched.php");
    ThreadNotingHandler handler;
    Watch(handler, strWww);  // its read finds the queue empty: nothing was lost before it

    const std::vector<std::string> vecChanged = {strWww + "/new.php", strWww + "/sub/new.php", strWww + "/touched.php"};
    for (const std::string& strPath : vecChanged)
        WriteFile(strPath, "changed");
    MakeDir(strWww + "/fresh");
    WriteFile(strWww + "/fresh/a.php");
    // Lost: read and thrown away, as the kernel drops what does not fit its queue.
    Inotify* pInotify = Engine().GetInotify();
    {
        zul::CMutexLockUtil lock(pInotify->GetMutex());
        pInotify->WaitForEvents(false);
        InotifyEvent evt;
        while (pInotify->GetEvent(&evt)) {
        }
    }
    struct inotify_event overflow = {};
    overflow.wd = -1;
    overflow.mask = IN_Q_OVERFLOW;
    pInotify->ParseEventBuffer(reinterpret_cast<const unsigned char*>(&overflow), sizeof(overflow));
    Pass();

    if (On()) {
        ASSERT_TRUE(
            testutil::WaitFor([&] { return Engine().GetOverflowRescanCount() == 1; }, std::chrono::seconds(20)));
        EXPECT_FALSE(Engine().IsOverflowRescanRunning());
        EXPECT_EQ(m_log.CountContaining("overflow rescan started"), 1u);
        EXPECT_EQ(m_log.CountContaining("overflow rescan done: 1 rounds"), 1u);
        EXPECT_EQ(handler.ThreadNames(), std::set<std::string>{"fw_rescan"});  // its own thread, named
    } else {
        EXPECT_FALSE(Engine().IsOverflowRescanRunning());
        EXPECT_EQ(m_log.CountContaining("overflow rescan"), 0u);
    }
    Pass();  // walks fresh, which the rescan (or, with the mode off, the pass) queued as new

    const std::set<std::string> setModified = AsSet(handler.Modified());
    EXPECT_EQ(Missing(vecChanged, setModified).size(), On() ? 0u : vecChanged.size());
    EXPECT_EQ(handler.CountContaining(testutil::MODIFY, "old.php"), 0u) << "unchanged since the last empty read";
    EXPECT_TRUE(HasWatch(strWww + "/fresh"));
    EXPECT_EQ(handler.Saw(ADD, strWww + "/fresh/a.php"), On());
}

// What the audit walks stands at a registered path for the first time (a release moved onto
// www, a directory registered before it existed): all of its files are news.
struct AuditCase {
    const char* pszLabel;
    bool bReplace;  // true: www existed and is replaced; false: www appears
};

void PrintTo(const AuditCase& c, std::ostream* pOut)
{
    *pOut << c.pszLabel;
}

class CompleteReportAudit : public EngineTest, public ::testing::WithParamInterface<std::tuple<bool, AuditCase>> {};

TEST_P(CompleteReportAudit, TheTreeAnAuditFindsIsListed)
{
    const bool bOn = std::get<0>(GetParam());
    const AuditCase& c = std::get<1>(GetParam());
    Engine().SetCompleteReport(bOn);
    const std::string strRoot = testutil::RealPath(m_dir.Path());
    const std::string strWww = strRoot + "/www";
    if (c.bReplace) {
        MakeDir(strWww);
        WriteFile(strWww + "/old.php");
        WaitUntilOlderThanAMargin(strWww + "/old.php");
    }
    RecordingHandler handler;
    Watch(handler, strWww);
    MakeDir(strRoot + "/release");
    MakeDir(strRoot + "/release/lib");
    WriteFile(strRoot + "/release/index.php");
    WriteFile(strRoot + "/release/lib/a.php");
    if (c.bReplace) MustRename(strWww, strRoot + "/www.old");
    MustRename(strRoot + "/release", strWww);

    Engine().CheckAllFileNotify(true);
    Pass();

    const std::vector<std::string> vecWanted = {strWww + "/index.php", strWww + "/lib/a.php"};
    const size_t nMissing = Missing(vecWanted, AsSet(handler.Added())).size();
    EXPECT_EQ(nMissing, bOn ? 0u : vecWanted.size());
    EXPECT_EQ(handler.CountContaining(ADD, "old.php"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, CompleteReport, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "On" : "Off");
});

INSTANTIATE_TEST_SUITE_P(Modes, CompleteReportAudit,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(AuditCase{"Replaced", true},
                                                                                 AuditCase{"Appeared", false})),
                         [](const ::testing::TestParamInfo<std::tuple<bool, AuditCase>>& info) {
                             return std::string(std::get<0>(info.param) ? "On" : "Off") +
                                    std::get<1>(info.param).pszLabel;
                         });

// Removes the directory it is asked about, as a directory that goes between the question and
// its watch.
class RemovingHandler : public RecordingHandler {
public:
    explicit RemovingHandler(std::string strPath) : m_strPath(std::move(strPath)) {}
    bool OnDirAdd(const std::string& path, bool bNewDir) override
    {
        if (path == m_strPath) rmdir(path.c_str());
        return RecordingHandler::OnDirAdd(path, bNewDir);
    }

private:
    std::string m_strPath;
};

// With complete reporting on, a directory the walk read is settled from that read; the rest,
// as with the mode off, from the instance.
TEST_P(CompleteReport, WalkCountsSayWhatWasWatchedAndWhatCouldNotBe)
{
    const std::string& strRoot = m_strRoot;
    enginetest::MakeSubdirs(strRoot, 3);
    RemovingHandler handler(strRoot + "/d1");
    handler.Veto(strRoot + "/d2");
    ASSERT_TRUE(Engine().AddFileWatch(&handler, strRoot));
    EXPECT_TRUE(Engine().IsWalkPending());
    Pass();
    EXPECT_FALSE(Engine().IsWalkPending());

    uint64_t nWatched = 0;
    uint64_t nUnwatched = 0;
    std::string strLast;
    Engine().GetWalkCounts(nWatched, nUnwatched, strLast);
    EXPECT_EQ(nWatched, 2u) << "the root and d0; a vetoed directory is not counted";
    EXPECT_EQ(nUnwatched, 1u);
    EXPECT_EQ(strLast, strRoot + "/d1");

    // Registered again: the tree is watched already, and nothing is counted twice.
    ASSERT_TRUE(Engine().AddFileWatch(&handler, strRoot + "/d0"));
    Pass();
    Engine().GetWalkCounts(nWatched, nUnwatched, strLast);
    EXPECT_EQ(nWatched, 2u);
    EXPECT_EQ(nUnwatched, 1u);
}

// The facade with its worker, as an agent runs it: the switch, then the trees a deployment
// writes (a nested directory made and written at once, a copy of a 300-file tree).
TEST(CompleteReportFacade, EveryFileOfTreesWrittenIntoTheWatchedDirectoryIsReported)
{
    testutil::TempDir tmp;
    const std::string strRoot = testutil::RealPath(tmp.Path());
    const std::string strWww = strRoot + "/www";
    MakeDir(strWww);
    MakeDir(strRoot + "/src");
    std::vector<std::string> vecWanted = {strWww + "/a/b/c/x.php"};
    for (int i = 0; i < 20; ++i) {
        const std::string strSub = "/src/s" + std::to_string(i);
        MakeDir(strRoot + strSub);
        for (int j = 0; j < 15; ++j) {
            const std::string strFile = strSub + "/f" + std::to_string(j) + ".php";
            WriteFile(strRoot + strFile);
            vecWanted.push_back(strWww + strFile);
        }
    }

    RecordingHandler handler;  // outlives the engine, which may call it until it stops
    CFileWatch watch;
    ASSERT_TRUE(watch.Init());
    watch.SetCompleteReport(true);
    ASSERT_TRUE(watch.AddFileWatch(&handler, strWww));
    ASSERT_TRUE(testutil::WaitFor([&] { return watch.IsFileWatched(&handler, strWww); }, std::chrono::seconds(20)));

    ASSERT_EQ(system(("mkdir -p '" + strWww + "/a/b/c' && echo > '" + strWww + "/a/b/c/x.php' && cp -a '" + strRoot +
                      "/src' '" + strWww + "/'")
                         .c_str()),
              0);
    std::vector<std::string> vecMissing;
    testutil::WaitFor(
        [&] {
            vecMissing = Missing(vecWanted, AsSet(handler.Added()));
            return vecMissing.empty();
        },
        std::chrono::seconds(60), std::chrono::milliseconds(50));
    EXPECT_TRUE(vecMissing.empty()) << vecMissing.size() << " of " << vecWanted.size() << " not reported, e.g. "
                                    << vecMissing[0];
    watch.ClearFileWatch(&handler);
    watch.UnInit();
}

}  // namespace
