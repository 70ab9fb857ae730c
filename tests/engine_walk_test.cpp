// What the engine's walks may spend and what they say: links planted in a watched tree, the
// kernel's refusals retried by the audit. Real kernel, fake clock, sleep and logger.
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/DeepTree.h"
#include "tests/support/EngineFixture.h"

namespace {

using enginetest::EngineTest;
using enginetest::MakeSubdirs;
using enginetest::MustRename;
using enginetest::MustSymlink;
using enginetest::RecordingHandler;

using EngineWalk = EngineTest;

// Anyone who can write into the web tree used to be able to blind the watcher: a directory
// moved in with a link to a large tree made the walk spend the whole budget there, and the
// directories made afterwards were never watched.
TEST_F(EngineWalk, LinkInAMovedInDirectoryDoesNotSpendTheBudget)
{
    const std::string strWww = testutil::RealPath(m_dir.Path()) + "/www";
    const std::string strOutside = testutil::RealPath(m_dir.Path()) + "/outside";
    testutil::MakeDir(strWww);
    testutil::MakeDir(strOutside);
    MakeSubdirs(strOutside, 1200);
    RecordingHandler handler;
    Watch(handler, strWww);
    ASSERT_EQ(WatchCount(), 1u);

    testutil::MakeDir(strWww + "/x2");
    MustSymlink(strOutside, strWww + "/x2/y");
    MustSymlink("/", strWww + "/x2/root");
    MustRename(strWww + "/x2", strWww + "/x3");
    Pass();  // queues x3
    Pass();  // walks it
    EXPECT_EQ(WatchCount(), 2u) << "www and x3, nothing behind the links";
    EXPECT_FALSE(Engine().IsNotifyNodeLimit());
    EXPECT_EQ(m_log.CountContaining("link not followed:" + strWww + "/x3/y -> " + strOutside), 1u);
    EXPECT_EQ(m_log.CountContaining("link not followed:" + strWww + "/x3/root -> /"), 1u);
    std::vector<stWalkReport> vecReports;
    Engine().TakeWalkReports(vecReports);
    ASSERT_EQ(vecReports.size(), 1u);
    EXPECT_EQ(vecReports[0].strTree, strWww);
    EXPECT_EQ(vecReports[0].walk.vecLinks.size(), 2u);

    // A real directory made afterwards is watched, and the shell written into it reported.
    testutil::MakeDir(strWww + "/uploads");
    Pass();
    Pass();
    testutil::WriteFile(strWww + "/uploads/shell.php");
    Pass();
    EXPECT_TRUE(handler.Saw(testutil::ADD, strWww + "/uploads/shell.php"));
    EXPECT_EQ(WatchCount(), 3u);
}

// A link planted in the tree before a start (ln -s /usr www/0usr) used to take the budget from the
// tree itself: the walk followed it level by level beside the tree's own directories. Now every
// directory of the tree is watched first, and the link gets what is left, said in its report.
TEST_F(EngineWalk, ALinkPlantedInTheTreeGetsOnlyWhatTheTreeLeaves)
{
    const std::string strBase = testutil::RealPath(m_dir.Path());
    const std::string strWww = strBase + "/www";
    testutil::MakeDir(strWww);
    std::vector<std::string> vecOwn{strWww};
    for (int a = 0; a < 10; ++a) {
        const std::string strA = strWww + "/a" + std::to_string(a);
        testutil::MakeDir(strA);
        vecOwn.push_back(strA);
        for (int b = 0; b < 10; ++b) {
            const std::string strB = strA + "/b" + std::to_string(b);
            testutil::MakeDir(strB);
            vecOwn.push_back(strB);
            for (int c = 0; c < 5; ++c) {
                testutil::MakeDir(strB + "/c" + std::to_string(c));
                vecOwn.push_back(strB + "/c" + std::to_string(c));
            }
        }
    }
    testutil::MakeDir(strBase + "/big");
    MakeSubdirs(strBase + "/big", 1500);
    MustSymlink(strBase + "/big", strWww + "/0big");
    RecordingHandler handler;
    Watch(handler, strWww);

    size_t nOwnWatched = 0;
    for (const std::string& strDir : vecOwn)
        nOwnWatched += HasWatch(strDir) ? 1 : 0;
    EXPECT_EQ(nOwnWatched, vecOwn.size()) << "the tree's own directories first";
    EXPECT_EQ(WatchCount(), 1000u);
    std::vector<stWalkReport> vecReports;
    Engine().TakeWalkReports(vecReports);
    const stWalkReport* pLink = nullptr;
    for (const stWalkReport& report : vecReports)
        pLink = report.strLink == strWww + "/0big" ? &report : pLink;
    ASSERT_NE(pLink, nullptr) << "the followed link is reported";
    EXPECT_EQ(pLink->strTree, strWww);
    EXPECT_EQ(pLink->strLinkTarget, strBase + "/big");
    EXPECT_EQ(pLink->walk.nAdded, static_cast<int>(1000 - vecOwn.size()));
    EXPECT_TRUE(pLink->walk.bBudgetSpent);

    testutil::WriteFile(strWww + "/a9/b9/c4/shell.php");
    Pass();
    EXPECT_TRUE(handler.Saw(testutil::ADD, strWww + "/a9/b9/c4/shell.php"));
}

// www1/l2 -> www2 with both registered: www2's events used to reach www1's handler as
// www1/l2/..., and www2's none. The link is not followed; www2 is watched under its own name.
TEST_F(EngineWalk, ALinkIntoAnotherWatchedTreeIsNotFollowed)
{
    const std::string strBase = testutil::RealPath(m_dir.Path());
    testutil::MakeDir(strBase + "/www1");
    testutil::MakeDir(strBase + "/www2");
    testutil::MakeDir(strBase + "/www2/b");
    MustSymlink("../www2", strBase + "/www1/l2");
    RecordingHandler one;
    RecordingHandler two;
    ASSERT_TRUE(Engine().AddFileWatch(&one, strBase + "/www1"));
    ASSERT_TRUE(Engine().AddFileWatch(&two, strBase + "/www2"));
    Pass();
    EXPECT_EQ(WatchCount(), 3u) << "www1, www2, www2/b";
    EXPECT_TRUE(HasWatch(strBase + "/www2/b"));
    EXPECT_EQ(m_log.CountContaining("link not followed:" + strBase + "/www1/l2 -> " + strBase +
                                    "/www2: it leads into another watched tree"),
              1u);

    testutil::WriteFile(strBase + "/www2/b/x.php");
    Pass();
    EXPECT_TRUE(two.Saw(testutil::ADD, strBase + "/www2/b/x.php"));
    EXPECT_TRUE(one.Calls().empty());
}

// Directories whose path the kernel refuses as too long used to be skipped without a word.
TEST_F(EngineWalk, DirectoriesTooDeepForAPathAreCountedAndTriedAgainAtTheAudit)
{
    const std::string strWww = testutil::RealPath(m_dir.Path()) + "/www";
    testutil::MakeDir(strWww);
    testutil::DeepChain chain(strWww, 300, 100);
    RecordingHandler handler;
    Watch(handler, strWww);
    const int nNameable = chain.CountNameable(strWww);
    ASSERT_GT(nNameable, 10);
    EXPECT_EQ(WatchCount(), static_cast<size_t>(nNameable) + 1) << "www and every directory a path can name";

    std::vector<stWalkReport> vecReports;
    Engine().TakeWalkReports(vecReports);
    ASSERT_EQ(vecReports.size(), 1u);
    EXPECT_EQ(vecReports[0].strTree, strWww);
    EXPECT_EQ(vecReports[0].walk.nPathTooLong, 1u) << "the first one too deep; what lies below it is not read";

    // Still too long at the audit: tried, and said again with the same count.
    Engine().CheckAllFileNotify(true);
    vecReports.clear();
    Engine().TakeWalkReports(vecReports);
    ASSERT_EQ(vecReports.size(), 1u);
    EXPECT_EQ(vecReports[0].strTree, strWww);
    EXPECT_EQ(vecReports[0].walk.nPathTooLong, 1u);
    EXPECT_EQ(WatchCount(), static_cast<size_t>(nNameable) + 1);
}

}  // namespace
