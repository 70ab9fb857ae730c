// The recursive directory walk, on real trees, with the pauses going through the fake sleep.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "inotify/InotifyUtil.h"
#include "tests/support/FakeHost.h"
#include "tests/support/TestUtil.h"

namespace {

// Records every question of the walk (and every pause, through the fake sleep) in one sequence.
class Recorder : public IWatcherEventNotify {
public:
    explicit Recorder(fakehost::FakeSleep& sleep)
    {
        sleep.SetOnSleep([this](uint64_t ms) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_vecSeq.push_back("sleep:" + std::to_string(ms));
        });
    }
    bool AddDirNofiy(std::string& path, bool bNewDir) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecSeq.push_back("ask:" + path);
        m_vecAsked.push_back(path);
        m_vecFlags.push_back(bNewDir);
        return m_setRefuse.count(path) == 0 && !m_bRefuseAll;
    }
    std::vector<std::string> m_vecSeq;
    std::vector<std::string> m_vecAsked;
    std::vector<bool> m_vecFlags;
    std::set<std::string> m_setRefuse;
    bool m_bRefuseAll = false;
    std::mutex m_mutex;
};

// Entry names of a directory in the order readdir gives them, "." and ".." left out.
std::vector<std::string> DirectoryOrder(const std::string& path)
{
    std::vector<std::string> names;
    DIR* pDir = opendir(path.c_str());
    while (struct dirent* pEntry = readdir(pDir)) {
        std::string name = pEntry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(pDir);
    return names;
}

std::set<std::string> WatchedPaths(Inotify& in, const std::vector<std::string>& candidates)
{
    std::set<std::string> found;
    for (const std::string& p : candidates) {
        if (in.FindWatch(p) != nullptr) found.insert(p);
    }
    return found;
}

class InotifyWalkTest : public ::testing::Test {
protected:
    void MakeDirs(std::initializer_list<const char*> names)
    {
        for (const char* name : names)
            testutil::MakeDir(dir / name);
    }

    fakehost::FakeSleep sleep;
    fakehost::CapturingLog log;
    Recorder notify{sleep};
    testutil::TempDir dir;
    Inotify in;
};

TEST_F(InotifyWalkTest, WholeTreeBreadthFirstWithEveryDirectoryAskedFirst)
{
    MakeDirs({"a", "b", "a/aa", "a/aa/aaa", "b/bb"});
    testutil::WriteFile(dir / "a/file.php");
    std::string path = dir.Path();
    EXPECT_EQ(in.AddDir(path, 1, -1, &notify, true), 1);
    EXPECT_EQ(path, dir.Path());
    EXPECT_EQ(in.GetWatchedDirCount(), 6);
    ASSERT_EQ(notify.m_vecAsked.size(), 6u);
    // Each level of the tree is finished before the next.
    auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
    for (size_t i = 1; i < notify.m_vecAsked.size(); ++i) {
        EXPECT_LE(depth(notify.m_vecAsked[i - 1]), depth(notify.m_vecAsked[i])) << notify.m_vecAsked[i];
    }
    EXPECT_EQ(notify.m_vecAsked.front(), dir.Path());
    EXPECT_EQ(notify.m_vecAsked.back(), dir / "a/aa/aaa");
    // The flag is handed through unchanged; every watch has the directory mask.
    EXPECT_TRUE(std::all_of(notify.m_vecFlags.begin(), notify.m_vecFlags.end(), [](bool b) { return b; }));
    for (const std::string& p : notify.m_vecAsked) {
        ASSERT_NE(in.FindWatch(p), nullptr) << p;
        EXPECT_EQ(in.FindWatch(p)->GetMask(), 0x83CAu);
    }
    EXPECT_EQ(in.FindWatch(dir / "a/file.php"), nullptr);
}

TEST_F(InotifyWalkTest, NotADirectoryOrNoBudgetAddsNothingAndKeepsThePath)
{
    testutil::WriteFile(dir / "file");
    struct Case {
        std::string path;
        int budget;
    } cases[] = {{dir / "file", -1}, {dir / "missing", -1}, {dir.Path(), 0}};
    for (Case& c : cases) {
        std::string path = c.path;
        EXPECT_EQ(in.AddDir(path, 1, c.budget, &notify, false), 0) << c.path;
        EXPECT_EQ(path, c.path);
    }
    EXPECT_EQ(in.GetWatchedDirCount(), 0);
    EXPECT_TRUE(notify.m_vecAsked.empty());
}

TEST_F(InotifyWalkTest, SymlinkToDirectoryRewritesThePathToTheTarget)
{
    MakeDirs({"target", "target/sub"});
    ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
    std::string path = dir / "link";
    EXPECT_EQ(in.AddDir(path, 1, -1, &notify, false), 1);
    EXPECT_EQ(path, dir / "target");
    EXPECT_NE(in.FindWatch(dir / "target"), nullptr);
    EXPECT_NE(in.FindWatch(dir / "target/sub"), nullptr);
    EXPECT_EQ(in.FindWatch(dir / "link"), nullptr);
}

// A relative link target names a directory beside the link, not one below the process's working
// directory.
TEST_F(InotifyWalkTest, RelativeSymlinkTargetIsTakenFromTheLinksDirectory)
{
    MakeDirs({"releases", "releases/v2", "site"});
    ASSERT_EQ(symlink("../releases/v2", (dir / "site/current").c_str()), 0);
    std::string resolved;
    EXPECT_TRUE(GetRealDir(dir / "site/current", resolved));
    EXPECT_EQ(resolved, dir / "site/../releases/v2");

    std::string path = dir / "site/current";
    EXPECT_EQ(in.AddDir(path, 1, -1, &notify, false), 1);
    EXPECT_EQ(path, dir / "site/../releases/v2");
    EXPECT_EQ(in.GetWatchedDirCount(), 1);
    ASSERT_NE(in.FindWatch(path), nullptr);
    struct stat watched, real;
    ASSERT_EQ(stat(path.c_str(), &watched), 0);
    ASSERT_EQ(stat((dir / "releases/v2").c_str(), &real), 0);
    EXPECT_EQ(watched.st_ino, real.st_ino);
}

TEST_F(InotifyWalkTest, RecursionSwitchZeroWatchesOnlyTheGivenDirectory)
{
    MakeDirs({"a", "b"});
    std::string path = dir.Path();
    EXPECT_EQ(in.AddDir(path, 0, -1, &notify, false), 1);
    EXPECT_EQ(in.GetWatchedDirCount(), 1);
    EXPECT_NE(in.FindWatch(dir.Path()), nullptr);
    // Already watched: nothing added, still 1.
    EXPECT_EQ(in.AddDir(path, 0, -1, &notify, false), 1);
    EXPECT_EQ(in.GetWatchedDirCount(), 1);
}

TEST_F(InotifyWalkTest, BudgetThreeOnFiveSubdirectoriesTakesTheFirstTwoInDirectoryOrder)
{
    MakeDirs({"d1", "d2", "d3", "d4", "d5"});
    std::vector<std::string> order = DirectoryOrder(dir.Path());
    ASSERT_EQ(order.size(), 5u);
    std::vector<std::string> all;
    for (const std::string& n : order)
        all.push_back(dir / n);
    std::string path = dir.Path();
    int budget = 3;
    EXPECT_EQ(in.AddDir(path, 1, budget, &notify, false), 1);
    EXPECT_EQ(budget, 3);
    EXPECT_EQ(in.GetWatchedDirCount(), 3);
    EXPECT_NE(in.FindWatch(dir.Path()), nullptr);
    EXPECT_EQ(WatchedPaths(in, all), (std::set<std::string>{all[0], all[1]}));
}

TEST_F(InotifyWalkTest, NegativeBudgetWatchesTheWholeTree)
{
    std::string sub = dir.Path();
    for (int i = 0; i < 12; ++i) {
        sub += "/n" + std::to_string(i);
        testutil::MakeDir(sub);
    }
    std::string path = dir.Path();
    EXPECT_EQ(in.AddDir(path, 1, -7, &notify, false), 1);
    EXPECT_EQ(in.GetWatchedDirCount(), 13);
}

TEST_F(InotifyWalkTest, LinksBackIntoTheTreeEndTheWalk)
{
    MakeDirs({"a", "a/b"});
    ASSERT_EQ(symlink(dir.Path().c_str(), (dir / "a/b/to-top").c_str()), 0);
    ASSERT_EQ(symlink("..", (dir / "a/b/up").c_str()), 0);
    ASSERT_EQ(symlink("../..", (dir / "a/b/up2").c_str()), 0);
    std::string path = dir.Path();
    EXPECT_EQ(in.AddDir(path, 1, -1, &notify, false), 1);
    EXPECT_EQ(in.GetWatchedDirCount(), 3);
    EXPECT_NE(in.FindWatch(dir / "a/b"), nullptr);
}

TEST_F(InotifyWalkTest, RefusedSubdirectoryIsNeitherWatchedNorScanned)
{
    MakeDirs({"ok", "no", "no/below", "target"});
    ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "ok/link").c_str()), 0);
    notify.m_setRefuse.insert(dir / "no");
    notify.m_setRefuse.insert(dir / "target");  // asked under its resolved path
    std::string path = dir.Path();
    EXPECT_EQ(in.AddDir(path, 1, -1, &notify, false), 1);
    EXPECT_EQ(in.FindWatch(dir / "no"), nullptr);
    EXPECT_EQ(in.FindWatch(dir / "no/below"), nullptr);
    EXPECT_EQ(in.FindWatch(dir / "target"), nullptr);
    EXPECT_NE(in.FindWatch(dir / "ok"), nullptr);
    const auto& asked = notify.m_vecAsked;
    EXPECT_EQ(std::count(asked.begin(), asked.end(), dir / "no/below"), 0);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), dir / "ok/link"), 0);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), dir / "target"), 2);  // directly and through the link
    EXPECT_EQ(in.GetWatchedDirCount(), 2);
}

TEST_F(InotifyWalkTest, RegularFilesAreNeverCandidatesAndLinksToFilesAreDropped)
{
    MakeDirs({"sub"});
    for (int i = 0; i < 5; ++i)
        testutil::WriteFile(dir / ("f" + std::to_string(i)));
    ASSERT_EQ(symlink((dir / "f0").c_str(), (dir / "link-to-file").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    std::string path = dir.Path();
    EXPECT_EQ(in.AddDir(path, 1, -1, &notify, false), 1);
    EXPECT_EQ(notify.m_vecAsked, (std::vector<std::string>{dir.Path(), dir / "sub"}));
    EXPECT_EQ(in.GetWatchedDirCount(), 2);
}

TEST_F(InotifyWalkTest, AddFileAndAddLogAddOneWatchOnce)
{
    testutil::WriteFile(dir / "f");
    testutil::WriteFile(dir / "log");
    std::string file = dir / "f";
    std::string logPath = dir / "log";
    EXPECT_EQ(in.AddFile(file), 1);
    EXPECT_EQ(in.AddFile(file), 0);
    EXPECT_EQ(in.AddLog(logPath), 1);
    EXPECT_EQ(in.GetWatchedDirCount(), 2);
    EXPECT_EQ(in.FindWatch(file)->GetMask(), 0x83CAu);
    EXPECT_EQ(in.FindWatch(logPath)->GetMask(), static_cast<uint32_t>(IN_MODIFY));
    std::string missing = dir / "missing";
    EXPECT_EQ(in.AddFile(missing), 0);
    EXPECT_TRUE(notify.m_vecAsked.empty());
}

// 40 subdirectories: 41 candidates, so one 300 ms pause, just before the 32nd; 42 entries read in
// the top directory (with "." and ".."), so one 100 ms pause; the candidate count goes on across
// walks of the same instance.
TEST_F(InotifyWalkTest, PausesBeforeEvery32ndCandidateAndEvery25Entries)
{
    testutil::MakeDir(dir / "top");
    for (int i = 0; i < 40; ++i)
        testutil::MakeDir(dir / ("top/s" + std::to_string(i)));
    std::string path = dir / "top";
    EXPECT_EQ(in.AddDir(path, 1, -1, &notify, false), 1);
    EXPECT_EQ(sleep.Count(300), 1u);
    EXPECT_EQ(sleep.Count(100), 1u);
    EXPECT_EQ(sleep.Calls().size(), 2u);
    const auto& seq = notify.m_vecSeq;
    std::vector<size_t> asks;
    for (size_t i = 0; i < seq.size(); ++i) {
        if (seq[i].rfind("ask:", 0) == 0) asks.push_back(i);
    }
    ASSERT_EQ(asks.size(), 41u);
    EXPECT_EQ(seq[asks[31] - 1], "sleep:300");

    // 41 taken so far; the next walk's 23rd candidate is the 64th of the instance's life.
    testutil::MakeDir(dir / "second");
    for (int i = 0; i < 23; ++i)
        testutil::MakeDir(dir / ("second/s" + std::to_string(i)));
    notify.m_vecSeq.clear();
    path = dir / "second";
    EXPECT_EQ(in.AddDir(path, 1, -1, &notify, false), 1);
    EXPECT_EQ(sleep.Count(300), 2u);
    asks.clear();
    for (size_t i = 0; i < seq.size(); ++i) {
        if (seq[i].rfind("ask:", 0) == 0) asks.push_back(i);
    }
    ASSERT_EQ(asks.size(), 24u);
    EXPECT_EQ(seq[asks[22] - 1], "sleep:300");
}

// Subdirectories past what the budget can still watch are read without pauses: they can only be
// left for later. 300 subdirectories and a budget of 50: two pauses (at the 25th and 50th), not 12.
TEST_F(InotifyWalkTest, EntriesPastTheBudgetAreReadWithoutPauses)
{
    testutil::MakeDir(dir / "top");
    for (int i = 0; i < 300; ++i)
        testutil::MakeDir(dir / ("top/s" + std::to_string(i)));
    std::string path = dir / "top";
    InotifyWalkRules rules;
    InotifyWalkReport report;
    EXPECT_EQ(in.AddDir(path, 1, 51, &notify, false, rules, report), 1);
    EXPECT_EQ(sleep.Count(100), 2u);
    EXPECT_EQ(report.nAdded, 51);
    EXPECT_TRUE(report.bBudgetSpent);
    EXPECT_EQ(report.vecLeftByBudget.size(), 250u) << "what it left, for when watches are free";
}

TEST_F(InotifyWalkTest, MoreThan10000CandidatesInOneDirectoryWarnOnceAndQueue10000)
{
    for (int i = 0; i <= 10000; ++i)
        testutil::MakeDir(dir / ("d" + std::to_string(i)));
    // Refuse everything but the top directory, so only the queue is counted.
    struct TopOnly : IWatcherEventNotify {
        std::string top;
        size_t asked = 0;
        bool AddDirNofiy(std::string& path, bool) override
        {
            ++asked;
            return path == top;
        }
    } topOnly;
    topOnly.top = dir.Path();
    std::string path = dir.Path();
    InotifyWalkRules rules;
    InotifyWalkReport report;
    EXPECT_EQ(in.AddDir(path, 1, -1, &topOnly, false, rules, report), 1);
    EXPECT_EQ(topOnly.asked, 10001u);
    EXPECT_EQ(report.nCountLimited, 1u);
    EXPECT_EQ(report.vecCountLimited, std::vector<std::string>{dir.Path()}) << "said, for the command's stderr";
    EXPECT_EQ(log.Count("count limit on dir:" + dir.Path(), zul::ZUL_LOG_WARN), 1u);
    EXPECT_EQ(log.Records().size(), 1u);
    EXPECT_EQ(log.Records()[0].strSource, "InotifyUtil.cpp");
    EXPECT_EQ(in.GetWatchedDirCount(), 1);
}

}  // namespace

namespace {

// More than 100000 candidates waiting: one warning per walk, naming the directory whose scan took
// pending past the limit; every later scan ends at its first candidate. Eleven directories of
// 10000 links each (to a directory, so each one taken off the queue is asked about and refused).
// A scratch directory on tmpfs where the machine has one: a tree of 110000 entries is built and
// removed there in half the time.
std::unique_ptr<testutil::TempDir> ScratchOnTmpfs()
{
    const char* pOld = getenv("TMPDIR");
    const std::string strOld = pOld != nullptr ? pOld : "";
    struct stat st;
    const bool bShm = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0;
    if (bShm) setenv("TMPDIR", "/dev/shm", 1);
    std::unique_ptr<testutil::TempDir> pDir(new testutil::TempDir());
    if (bShm) {
        if (pOld != nullptr) {
            setenv("TMPDIR", strOld.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }
    return pDir;
}

// Entries that can never become watches neither pause the walk nor count toward the limit of
// 10000 candidates: ten subdirectories beside thousands of files or FIFOs are all watched at once.
struct CrowdCase {
    const char* pszName;
    int nEntries;
    bool bFifo;
};

class WalkCrowd : public InotifyWalkTest, public ::testing::WithParamInterface<CrowdCase> {};

TEST_P(WalkCrowd, OnlyDirectoriesCountTowardPausesAndLimits)
{
    std::unique_ptr<testutil::TempDir> pScratch = ScratchOnTmpfs();
    const std::string strTop = *pScratch / "top";
    testutil::MakeDir(strTop);
    for (int i = 0; i < GetParam().nEntries; ++i) {
        const std::string strEntry = strTop + "/e" + std::to_string(i);
        if (GetParam().bFifo) {
            ASSERT_EQ(mkfifo(strEntry.c_str(), 0644), 0);
        } else {
            testutil::WriteFile(strEntry, "");
        }
    }
    for (int i = 0; i < 10; ++i)
        testutil::MakeDir(strTop + "/sub" + std::to_string(i));
    std::string path = strTop;
    InotifyWalkRules rules;
    InotifyWalkReport report;
    EXPECT_EQ(in.AddDir(path, 1, -1, &notify, false, rules, report), 1);
    EXPECT_EQ(report.nAdded, 11);
    for (int i = 0; i < 10; ++i)
        EXPECT_NE(in.FindWatch(strTop + "/sub" + std::to_string(i)), nullptr) << i;
    EXPECT_EQ(sleep.Count(100), 0u) << "ten subdirectories read: no pause";
    EXPECT_EQ(report.nCountLimited, 0u);
    EXPECT_EQ(log.CountContaining("count limit"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Entries, WalkCrowd,
                         ::testing::Values(CrowdCase{"Files20000", 20000, false}, CrowdCase{"Fifos12000", 12000, true}),
                         [](const ::testing::TestParamInfo<CrowdCase>& info) { return info.param.pszName; });

TEST_F(InotifyWalkTest, MoreThan100000PendingCandidatesWarnOncePerWalk)
{
    std::unique_ptr<testutil::TempDir> pScratch = ScratchOnTmpfs();
    const testutil::TempDir& scratch = *pScratch;
    testutil::MakeDir(scratch / "target");
    testutil::MakeDir(scratch / "top");
    const std::string target = scratch / "target";
    for (int d = 0; d < 11; ++d) {
        const std::string sub = scratch / ("top/s" + std::to_string(d));
        testutil::MakeDir(sub);
        for (int i = 0; i < 10000; ++i)
            ASSERT_EQ(symlink(target.c_str(), (sub + "/l" + std::to_string(i)).c_str()), 0);
    }
    struct CountAsks : IWatcherEventNotify {
        std::string strTarget;
        size_t nTargetAsks = 0;
        size_t nOther = 0;
        bool AddDirNofiy(std::string& path, bool) override
        {
            if (path == strTarget) {
                ++nTargetAsks;
                return false;
            }
            ++nOther;
            return true;
        }
    } asks;
    asks.strTarget = target;
    std::string path = scratch / "top";
    EXPECT_EQ(in.AddDir(path, 1, -1, &asks, false), 1);
    EXPECT_EQ(asks.nOther, 12u);  // top and its eleven subdirectories
    // Pending is 11 after the top's scan, and each later scan adds its entries less the one taken:
    // the tenth subdirectory's scan passes 100000 at its last entry, the eleventh queues nothing.
    EXPECT_EQ(asks.nTargetAsks, 9u * 10000u + 9999u);
    const std::vector<std::string> order = DirectoryOrder(scratch / "top");
    ASSERT_EQ(order.size(), 11u);
    ASSERT_EQ(log.Records().size(), 1u);
    EXPECT_EQ(log.Records()[0].strText, "count limit on dir:" + (scratch / "top/") + order[9]);
    EXPECT_EQ(log.Records()[0].nLevel, zul::ZUL_LOG_WARN);
}

}  // namespace
