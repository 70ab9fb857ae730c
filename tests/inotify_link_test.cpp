// Which links the walk follows: never to "/", to an ancestor of a watched tree or into a pseudo
// file system; from a directory that appeared later, only into a watched tree. Real trees, real
// links, the pauses through the fake sleep.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "inotify/InotifyUtil.h"
#include "tests/support/FakeHost.h"
#include "tests/support/TestUtil.h"

namespace {

class AcceptAll : public IWatcherEventNotify {};

struct LinkCase {
    const char* pszName;
    std::string strTarget;  // "@" stands for the test's own temporary directory
    bool bNewDir;           // walked as a directory that appeared after registration
    bool bFollowed;
    const char* pszReason;  // part of the reason when not followed
};

void PrintTo(const LinkCase& c, std::ostream* pOut)
{
    *pOut << c.pszName;
}

class WalkLinks : public ::testing::TestWithParam<LinkCase> {
protected:
    fakehost::FakeSleep m_sleep;
    fakehost::CapturingLog m_log;
    testutil::TempDir m_dir;
    Inotify m_in;
};

TEST_P(WalkLinks, FollowedOrRefusedAndSaidOnce)
{
    const LinkCase& c = GetParam();
    const std::string strBase = testutil::RealPath(m_dir.Path());
    const std::string strTree = strBase + "/tree";
    testutil::MakeDir(strTree);
    testutil::MakeDir(strTree + "/sub");
    testutil::MakeDir(strTree + "/other");
    testutil::MakeDir(strTree + "/other/below");
    testutil::MakeDir(strBase + "/outside");
    testutil::MakeDir(strBase + "/outside/below");
    std::string strTarget = c.strTarget;
    if (strTarget[0] == '@') strTarget = strBase + strTarget.substr(1);
    const std::string strLink = strTree + "/sub/link";
    ASSERT_EQ(symlink(strTarget.c_str(), strLink.c_str()), 0);

    InotifyWalkRules rules;
    rules.fnTrees = [&] { return std::vector<std::string>{strTree}; };
    AcceptAll accept;
    for (int nWalk = 0; nWalk < 2; ++nWalk) {
        // A new directory's walk begins at it; a registration's at the tree.
        std::string strPath = c.bNewDir ? strTree + "/sub" : strTree;
        InotifyWalkReport report;
        EXPECT_EQ(m_in.AddDir(strPath, 1, -1, &accept, c.bNewDir, rules, report), 1);
        // A followed link's directory is watched under its target, its children through the link.
        const bool bWatched = m_in.FindWatch(strTarget) != nullptr && m_in.FindWatch(strLink + "/below") != nullptr;
        EXPECT_EQ(bWatched, c.bFollowed);
        if (c.bFollowed) {
            EXPECT_TRUE(report.vecLinks.empty());
            continue;
        }
        EXPECT_EQ(m_in.GetWatchCount(), c.bNewDir ? 1u : 4u) << "nothing behind the link";
        if (nWalk == 0) {
            ASSERT_EQ(report.vecLinks.size(), 1u);
            EXPECT_EQ(report.vecLinks[0].strLink, strLink);
            EXPECT_EQ(report.vecLinks[0].strTarget, testutil::RealPath(strTarget));
            EXPECT_NE(report.vecLinks[0].strReason.find(c.pszReason), std::string::npos)
                << report.vecLinks[0].strReason;
        } else {
            EXPECT_TRUE(report.vecLinks.empty()) << "a refused link is said once";
        }
        EXPECT_EQ(m_log.CountContaining("link not followed:" + strLink + " -> "), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, WalkLinks,
    ::testing::Values(LinkCase{"RootDirectory", "/", false, false, "root directory"},
                      LinkCase{"AncestorOfTheTree", "@", false, false, "ancestor of a watched tree"},
                      LinkCase{"Proc", "/proc/self", false, false, "proc file system"},
                      LinkCase{"Sysfs", "/sys", false, false, "sysfs file system"},
                      LinkCase{"OutsideFromTheFirstWalk", "@/outside", false, true, ""},
                      LinkCase{"OutsideFromANewDirectory", "@/outside", true, false, "out of the watched trees"},
                      LinkCase{"InsideFromANewDirectory", "@/tree/other", true, true, ""}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.pszName); });

}  // namespace
