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
