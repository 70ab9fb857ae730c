// The command's lines for what the walks left unwatched: what each report says, and that a fact
// is said once (a count again only when it changes).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/cli/WalkNotices.h"

namespace {

// Feeds hand-made walk reports to cli::WalkNotices and compares the lines it returns, with no tree
// walked. Report builds a report whose tree is also its top and which has nothing to tell until a
// test sets a field. WalkNotices remembers what it has said, so each test starts with a new one,
// and the order of the Lines calls within a test matters.
stWalkReport Report(const std::string& strTree)
{
    stWalkReport report;
    report.strTree = strTree;
    report.strTop = strTree;
    return report;
}

TEST(WalkNotices, EachKindIsSaidWithItsTreeAndCount)
{
    cli::WalkNotices notices;
    stWalkReport unwalked = Report("/srv/b");
    unwalked.bNotWalked = true;
    stWalkReport full = Report("/srv/a");
    full.walk.bBudgetSpent = true;
    full.walk.nLeftByBudget = 503;
    full.walk.nPathTooLong = 2;
    full.walk.nWatchLimit = 7;
    full.walk.vecLinks.push_back({"/srv/a/x3/y", "/usr/share", "it leads out of the watched trees"});
    full.walk.nCountLimited = 1;
    full.walk.vecCountLimited.push_back("/srv/a/cache");
    const std::vector<std::string> vecLines = notices.Lines({unwalked, full}, 0);
    // Compares the order too: the lines come out by kind, not in the order the fields were set
    // above, where the link was added before the count limit.
    EXPECT_EQ(vecLines,
              (std::vector<std::string>{
                  "/srv/b is not watched: the budget of 1000 watched directories is spent (watch a smaller tree)",
                  "503 directories found under /srv/a are not watched, nor what lies below them: the budget of 1000 "
                  "watched directories is spent (watch a smaller tree)",
                  "2 directories under /srv/a could not be watched: path too long",
                  "7 directories under /srv/a could not be watched: watch limit (raise "
                  "/proc/sys/fs/inotify/max_user_watches; they are tried again at the next audit)",
                  "the walk stopped reading /srv/a/cache at its count limit (10000 subdirectories in one directory, "
                  "100000 waiting in one walk): the subdirectories past it are not watched",
                  "/srv/a/x3/y -> /usr/share is not followed: it leads out of the watched trees"}));
    EXPECT_TRUE(notices.IsUnwalked("/srv/b"));
    // This tree spent its budget but was walked in part, so it does not count as unwalked.
    EXPECT_FALSE(notices.IsUnwalked("/srv/a"));
    EXPECT_TRUE(notices.SaidBudget());
}

TEST(WalkNotices, SaidOnceAndACountAgainOnlyWhenItChanges)
{
    cli::WalkNotices notices;
    stWalkReport report = Report("/srv/a");
    report.walk.nWatchLimit = 7;
    report.walk.vecLinks.push_back({"/srv/a/l", "/", "it leads to the root directory"});
    // One line for the watch limit and one for the link.
    EXPECT_EQ(notices.Lines({report}, 0).size(), 2u);
    EXPECT_TRUE(notices.Lines({report}, 0).empty()) << "the audit's retry found the same";
    // A smaller count is a change as well: 7 to 3 brings the line back, while the link, already
    // told, stays silent.
    report.walk.nWatchLimit = 3;
    EXPECT_EQ(notices.Lines({report}, 0),
              (std::vector<std::string>{"3 directories under /srv/a could not be watched: watch limit (raise "
                                        "/proc/sys/fs/inotify/max_user_watches; they are tried again at the next "
                                        "audit)"}));
    EXPECT_FALSE(notices.SaidBudget());
}

TEST(WalkNotices, NamesAreEscapedAndDroppedReportsCounted)
{
    cli::WalkNotices notices;
    // The newline in the tree's name must come out as \n, or the rest would stand as a line of its
    // own.
    stWalkReport report = Report("/srv/a\nforged");
    // A count of one takes the singular, "1 directory".
    report.walk.nPathTooLong = 1;
    // The second argument is the number of reports that were dropped; when it is not zero it adds
    // a closing line, here for 4.
    EXPECT_EQ(notices.Lines({report}, 4),
              (std::vector<std::string>{"1 directory under /srv/a\\nforged could not be watched: path too long",
                                        "4 more reports of directories left unwatched came too fast to be kept"}));
}

}  // namespace
