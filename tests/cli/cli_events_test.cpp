// The command's choice of what it says: deletions (--deletes), the directory events kept
// (--event), the progress lines dropped (--quiet), and counts in the singular. The built binary
// on real temporary trees.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/cli/CommandRunner.h"
#include "tests/support/TestUtil.h"

namespace {

using clitest::CommandRunner;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testutil::RealPath;

// Tests call this before they touch the tree, so that each change happens while the command is
// watching. The text may stand anywhere in stderr's text, and the wait gives up after 20 seconds.
bool WaitReady(CommandRunner& run)
{
    return run.WaitForErr([](const std::string& s) { return s.find("ready: ") != std::string::npos; }, seconds(20));
}

// rename() works only within one file system, so both paths must be on the same one. A failed
// ASSERT leaves only this helper: the calling test is marked failed but carries on.
void MustRename(const std::string& from, const std::string& to)
{
    ASSERT_EQ(rename(from.c_str(), to.c_str()), 0) << from << " -> " << to;
}

// The lines of stdout that name a path under strRoot, in order.
std::vector<std::string> LinesUnder(CommandRunner& run, const std::string& strRoot)
{
    std::vector<std::string> vecLines;
    for (const std::string& s : run.Out()) {
        if (s.find(strRoot) != std::string::npos) vecLines.push_back(s);
    }
    return vecLines;
}

// Whole lines are compared, so a line for "/sub/inner.php" doesn't count as one for "/sub".
bool Has(const std::vector<std::string>& vec, const std::string& s)
{
    return std::find(vec.begin(), vec.end(), s) != vec.end();
}

// ---------------------------------------------------------------------------------------------

TEST(CommandDeletes, DeletionsAndMovesOutAreReportedOnlyWhenAskedFor)
{
    testutil::TempDir tmp;
    testutil::TempDir outside;
    const std::string strRoot = RealPath(tmp.Path());
    // Both passes use the same two directories, so each must leave them empty for the next: a
    // rename of sub onto a non-empty sub left in outside would fail.
    for (bool bDeletes : {false, true}) {
        SCOPED_TRACE(bDeletes ? "--deletes" : "without --deletes");
        testutil::WriteFile(strRoot + "/gone.php");
        testutil::WriteFile(strRoot + "/out.php");
        testutil::MakeDir(strRoot + "/sub");
        // Gives sub some content, so that a whole tree moves out with one rename; only the line
        // for sub itself is checked below.
        testutil::WriteFile(strRoot + "/sub/inner.php");
        std::vector<std::string> vecArgs = {strRoot};
        if (bDeletes) vecArgs.insert(vecArgs.begin(), "--deletes");
        CommandRunner run(vecArgs);
        ASSERT_TRUE(WaitReady(run)) << run.ErrText();

        ASSERT_EQ(unlink((strRoot + "/gone.php").c_str()), 0);
        MustRename(strRoot + "/out.php", outside / "out.php");
        MustRename(strRoot + "/sub", outside / "sub");
        // A file written last: once it is reported, every earlier event has been.
        testutil::WriteFile(strRoot + "/marker");
        ASSERT_TRUE(run.WaitForOutLine("dir add " + strRoot + "/marker")) << run.ErrText();
        const std::vector<std::string> vecLines = LinesUnder(run, strRoot);
        for (const char* pszGone : {"/gone.php", "/out.php", "/sub"}) {
            // Comparing with bDeletes tests both ways: the line must be there with --deletes and
            // must be absent without it.
            EXPECT_EQ(Has(vecLines, "dir delete " + strRoot + pszGone), bDeletes) << pszGone;
        }
        run.Signal(SIGTERM);
        EXPECT_EQ(run.WaitExit(), 0);
        // The star stays outside the quotes so that the shell expands it; the directory itself is
        // kept for the next pass.
        ASSERT_EQ(system(("rm -rf " + clitest::Quote(outside.Path()) + "/*").c_str()), 0);
        // Otherwise the marker would exist before the second command starts, and writing it again
        // would not create it.
        ASSERT_EQ(unlink((strRoot + "/marker").c_str()), 0);
    }
}

TEST(CommandDeletes, JsonLinesCarryTheDeleteEvent)
{
    testutil::TempDir tmp;
    const std::string strRoot = RealPath(tmp.Path());
    testutil::WriteFile(strRoot + "/a.php");
    CommandRunner run({"--json", "--deletes", strRoot});
    ASSERT_TRUE(WaitReady(run)) << run.ErrText();
    ASSERT_EQ(unlink((strRoot + "/a.php").c_str()), 0);
    // Only the end of the object is fixed here; what comes before "source" is left open. The path
    // is pasted in as it is, which holds as long as it has no character that JSON escapes.
    const std::string strTail = R"(,"source":"dir","event":"delete","path":")" + strRoot + R"(/a.php"})";
    EXPECT_TRUE(run.WaitForOut(
        [&](const std::string& s) {
            // The size test comes first because the subtraction is unsigned and would wrap on a
            // line shorter than the tail.
            return s.size() > strTail.size() && s.compare(s.size() - strTail.size(), strTail.size(), strTail) == 0;
        },
        seconds(10)))
        << run.ErrText();
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitExit(), 0);
}

// One --event list and which of the three kinds of line it must let through for a file that is
// created, written and deleted.
struct EventCase {
    const char* pszEvents;
    bool bAdd;
    bool bModify;
    bool bDelete;
};

// GoogleTest finds this by argument lookup and shows the list in its messages instead of the
// struct's raw bytes.
void PrintTo(const EventCase& c, std::ostream* pOut)
{
    *pOut << c.pszEvents;
}

class CommandEventFilter : public ::testing::TestWithParam<EventCase> {};

// A file written, then deleted: each kind of line appears exactly when --event names it (and
// naming delete is enough to have deletions reported).
TEST_P(CommandEventFilter, OnlyTheNamedDirectoryEventsArePrinted)
{
    const EventCase& c = GetParam();
    testutil::TempDir tmp;
    const std::string strRoot = RealPath(tmp.Path());
    CommandRunner run({"--event", c.pszEvents, strRoot});
    ASSERT_TRUE(WaitReady(run)) << run.ErrText();
    // Real content, so that the file is modified as well as created.
    testutil::WriteFile(strRoot + "/a.php", "<?php");
    ASSERT_EQ(unlink((strRoot + "/a.php").c_str()), 0);
    // The marker's own line is of a kind --event keeps.
    testutil::WriteFile(strRoot + "/marker", "x");
    // Takes the first kind the case expects, in the order add, modify, delete: "modify,add,modify"
    // waits for "dir add", while "modify" waits for "dir modify".
    const std::string strMarker = std::string("dir ") + (c.bAdd ? "add" : c.bModify ? "modify" : "delete");
    // With delete alone, writing the marker prints nothing, so it must be removed to get a line to
    // wait for.
    if (!c.bAdd && !c.bModify) {
        ASSERT_EQ(unlink((strRoot + "/marker").c_str()), 0);
    }
    ASSERT_TRUE(run.WaitForOutLine(strMarker + " " + strRoot + "/marker")) << run.ErrText();

    const std::vector<std::string> vecLines = LinesUnder(run, strRoot);
    EXPECT_EQ(Has(vecLines, "dir add " + strRoot + "/a.php"), c.bAdd);
    EXPECT_EQ(Has(vecLines, "dir modify " + strRoot + "/a.php"), c.bModify);
    EXPECT_EQ(Has(vecLines, "dir delete " + strRoot + "/a.php"), c.bDelete);
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitExit(), 0);
}

// The last list shows that order and repeats don't matter: modify named twice is accepted and
// means the same as once.
INSTANTIATE_TEST_SUITE_P(Lists, CommandEventFilter,
                         ::testing::Values(EventCase{"add", true, false, false},
                                           EventCase{"modify", false, true, false},
                                           EventCase{"delete", false, false, true},
                                           EventCase{"add,delete", true, false, true},
                                           EventCase{"modify,add,modify", true, true, false}),
                         [](const ::testing::TestParamInfo<EventCase>& info) {
                             std::string s = info.param.pszEvents;
                             // GoogleTest refuses a comma in a test name, so "add,delete" becomes
                             // "add_delete".
                             std::replace(s.begin(), s.end(), ',', '_');
                             return s;
                         });

// A plain TEST runs once, without a parameter; the cases above run under the prefix "Lists/".
TEST(CommandEventFilter, BadListsAreUsageErrors)
{
    testutil::TempDir tmp;
    // The first five are malformed lists: an unknown word, an empty list, a trailing comma, a
    // doubled comma and capitals. The other four are well-formed options that may not be combined.
    const std::vector<std::vector<std::string>> cases = {
        {"--event", "open", tmp.Path()},          {"--event", "", tmp.Path()},
        {"--event", "add,", tmp.Path()},          {"--event", "add,,modify", tmp.Path()},
        {"--event", "ADD", tmp.Path()},           {"--deletes", "--event", "add", tmp.Path()},
        {"--event", "add", "--mark", tmp.Path()}, {"--deletes", "--mark", tmp.Path()},
        {"--deletes", "--unbounded", tmp.Path()}};
    for (const auto& vecArgs : cases) {
        std::string strArgs;
        // The quotes keep the empty argument visible in the trace.
        for (const std::string& s : vecArgs)
            strArgs += " '" + s + "'";
        SCOPED_TRACE(strArgs);
        CommandRunner run(vecArgs);
        // No signal is sent: the command must end by itself, with 2 for a usage error.
        EXPECT_EQ(run.WaitExit(), 2);
        // Must stop the test on failure, since the next check reads the first element.
        ASSERT_EQ(run.Err().size(), 1u) << run.ErrText();
        // The prefix "filewatch: " is 11 characters long.
        EXPECT_EQ(run.Err()[0].compare(0, 11, "filewatch: "), 0) << run.Err()[0];
        EXPECT_TRUE(run.Out().empty());
    }
}

// ---------------------------------------------------------------------------------------------

TEST(CommandQuiet, NoProgressLinesButTheWarningsStay)
{
    testutil::TempDir tmp;
    const std::string strRoot = RealPath(tmp.Path());
    const std::string strLate = strRoot + "/late";
    // strLate is never created. With --quiet there is no "ready: " line to wait for, so the
    // warning about this directory serves as the sign that the command is up.
    CommandRunner run({"--quiet", strRoot, strLate});
    // The missing DIR is a warning, said all the same.
    ASSERT_TRUE(run.WaitForErrText("does not exist yet")) << run.ErrText();
    testutil::WriteFile(strRoot + "/a.php");
    ASSERT_TRUE(run.WaitForOutLine("dir add " + strRoot + "/a.php")) << run.ErrText();
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitExit(), 0);
    // Checked after the exit, so that a progress line printed late would be caught too.
    for (const std::string& s : run.Err()) {
        EXPECT_EQ(s.find("ready: "), std::string::npos) << s;
        EXPECT_EQ(s.find("watching: "), std::string::npos) << s;
    }
}

TEST(CommandCounts, OneDirectoryIsSaidInTheSingular)
{
    testutil::TempDir tmp;
    const std::string strRoot = RealPath(tmp.Path());
    CommandRunner run({strRoot});
    ASSERT_TRUE(WaitReady(run)) << run.ErrText();
    // The ready line has already been seen, so no further waiting is needed. The new directory has
    // no subdirectories, which makes the count 1, and the text after the number would not match
    // "directories".
    EXPECT_TRUE(run.WaitForErrText("ready: 1 directory watched in ", milliseconds(0))) << run.ErrText();
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitExit(), 0);
}

}  // namespace
