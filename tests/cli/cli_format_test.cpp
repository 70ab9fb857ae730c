// The command's output forms and its command line, without running it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "agent/cli/Escape.h"
#include "agent/cli/EventWriter.h"
#include "agent/cli/Options.h"
#include "agent/cli/PathFilter.h"
#include "tests/support/TestUtil.h"

namespace {

// Calls the command's escaping, line formatting, option parsing and path filtering directly, with
// no process started. Escapes and usage errors are tables: each row becomes a test of its own,
// named by its pszName. The parsing tests build their argument list as strings and pass it through
// Argv, which yields pointers into those strings, so the strings have to stay alive and unmoved
// until ParseOptions returns. The timestamp test changes the process-wide TZ and puts it back
// before it ends.
struct EscapeCase {
    const char* pszName;
    // A std::string rather than a char pointer, so that a case can hold a NUL byte; such a case
    // gives its length.
    std::string strIn;
    std::string strText;
    // The whole JSON value, with its enclosing quotes.
    std::string strJson;
};

// googletest finds this by argument-dependent lookup and prints the case's name in a failure
// instead of the raw bytes of the struct.
void PrintTo(const EscapeCase& c, std::ostream* pOut)
{
    *pOut << c.pszName;
}

// Carries the parameter only. Its tests run as Cases/Escaping, so the plain TEST(Escaping, ...)
// below is a separate suite.
class Escaping : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(Escaping, TextAndJsonForms)
{
    const EscapeCase& c = GetParam();
    EXPECT_EQ(cli::EscapeText(c.strIn), c.strText);
    EXPECT_EQ(cli::JsonString(c.strIn), c.strJson);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Escaping,
    ::testing::Values(
        EscapeCase{"plain", "/srv/www/a b.php", "/srv/www/a b.php", "\"/srv/www/a b.php\""},
        EscapeCase{"newline_cannot_forge_a_line", "/a\ndir add /etc/passwd", "/a\\ndir add /etc/passwd",
                   "\"/a\\ndir add /etc/passwd\""},
        EscapeCase{"backslash_stays_reversible", "/a\\nb", "/a\\\\nb", "\"/a\\\\nb\""},
        EscapeCase{"tab_cr_and_escape", std::string("/t\tr\r\x1b[2J"), "/t\\tr\\r\\x1b[2J", "\"/t\\tr\\r\\u001b[2J\""},
        EscapeCase{"nul_and_del", std::string("/a\0b\x7f", 5), "/a\\x00b\\x7f", "\"/a\\u0000b\\u007f\""},
        EscapeCase{"quote", "/q\"uote", "/q\"uote", "\"/q\\\"uote\""},
        EscapeCase{"valid_utf8_kept", "/caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80",
                   "/caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80", "\"/caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80\""},
        EscapeCase{"invalid_byte", "/a\xff", "/a\\xff", "\"/a\\udcff\""},
        EscapeCase{"latin1_e_acute_differs_from_utf8", "/caf\xe9", "/caf\\xe9", "\"/caf\\udce9\""},
        EscapeCase{"truncated_sequence", "/a\xe2\x82", "/a\\xe2\\x82", "\"/a\\udce2\\udc82\""},
        EscapeCase{"overlong_slash", "/a\xc0\xaf", "/a\\xc0\\xaf", "\"/a\\udcc0\\udcaf\""},
        EscapeCase{"utf8_surrogate", "/a\xed\xa0\x80", "/a\\xed\\xa0\\x80", "\"/a\\udced\\udca0\\udc80\""},
        EscapeCase{"above_unicode", "/a\xf4\x90\x80\x80", "/a\\xf4\\x90\\x80\\x80",
                   "\"/a\\udcf4\\udc90\\udc80\\udc80\""},
        EscapeCase{"c1_control_csi",
                   "/a\xc2\x9b"
                   "31m",
                   "/a\\xc2\\x9b31m", "\"/a\\u009b31m\""}),
    [](const ::testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.pszName); });

TEST(Escaping, ProcessNameIsOneBlankFreeField)
{
    // Unlike EscapeText, which keeps blanks, a field has its blank written as \x20, so a reader
    // can split the line at blanks.
    EXPECT_EQ(cli::EscapeField("Web Content"), "Web\\x20Content");
    EXPECT_EQ(cli::EscapeField("a\nb"), "a\\nb");
}

TEST(EventLine, TextAndJsonCarryTheSameFields)
{
    // The text form leaves out the time: the 5 passed here does not appear in the line. The flag
    // after the path says whether pid and comm are written at all.
    EXPECT_EQ(cli::EventWriter::FormatLine(false, 5, "dir", "add", "/w/a\nb", false, 0, ""), "dir add /w/a\\nb");
    EXPECT_EQ(cli::EventWriter::FormatLine(true, 1234567890123, "dir", "modify", "/w/x", false, 0, ""),
              "{\"time_ms\":1234567890123,\"source\":\"dir\",\"event\":\"modify\",\"path\":\"/w/x\"}");
    // A path cannot pose as the pid and comm fields: those are the last two blank-free fields.
    EXPECT_EQ(cli::EventWriter::FormatLine(false, 5, "file", "open", "/f pid=1 comm=init", true, 42, "my tool"),
              "file open /f pid=1 comm=init pid=42 comm=my\\x20tool");
    // With the flag set JSON gains pid as a number and comm as an escaped string; the quote in a"b
    // comes out as \".
    EXPECT_EQ(cli::EventWriter::FormatLine(true, 7, "file", "open", "/f", true, 42, "a\"b"),
              "{\"time_ms\":7,\"source\":\"file\",\"event\":\"open\",\"path\":\"/f\",\"pid\":42,\"comm\":\"a\\\"b\"}");
}

// Builds the argv array for ParseOptions. The argument is a non-const reference because the result
// points into its strings: adding, removing or changing one afterwards can leave the pointers
// dangling.
std::vector<char*> Argv(std::vector<std::string>& vecArgs)
{
    std::vector<char*> vecArgv;
    // By reference, since a copy would die at the end of each round. &s[0] is valid for an empty
    // string too, where it points at the terminator.
    for (std::string& s : vecArgs)
        vecArgv.push_back(&s[0]);
    // argv ends in a null pointer that argc does not count, which is why callers pass
    // vecArgs.size() and not vecArgv.size().
    vecArgv.push_back(nullptr);
    return vecArgv;
}

TEST(CommandLine, ParsesEveryOption)
{
    // Mixes "--option value" with "--option=value" and repeats --proc, --mark and --include, whose
    // values must pile up in the order given. After the bare "--" an argument that starts with
    // dashes is a DIR.
    std::vector<std::string> vecArgs = {
        "filewatch", "--json",        "--audit-interval", "30",       "--duration=5",    "--log-level",
        "4",         "--monitor-all", "--proc",           "/etc",     "--proc=/srv",     "--containers",
        "--mark",    "/f:open",       "--mark",           "/g",       "--exclude",       "/cache/",
        "--include", "\\.php$",       "--include=x",      "--output", "/var/log/fw.log", "/w1",
        "--",        "--odd-dir"};
    std::vector<char*> vecArgv = Argv(vecArgs);
    cli::Options opts;
    std::string strError;
    ASSERT_TRUE(cli::ParseOptions(static_cast<int>(vecArgs.size()), vecArgv.data(), opts, strError)) << strError;
    EXPECT_EQ(opts.vecExcludes, std::vector<std::string>{"/cache/"});
    EXPECT_EQ(opts.vecIncludes, (std::vector<std::string>{"\\.php$", "x"}));
    EXPECT_EQ(opts.strOutput, "/var/log/fw.log");
    EXPECT_TRUE(opts.bMonitorAll);
    EXPECT_TRUE(opts.bContainers);
    EXPECT_EQ(opts.nAuditIntervalSec, 30u);
    EXPECT_EQ(opts.nDurationSec, 5u);
    EXPECT_EQ(opts.nLogLevel, 4);
    EXPECT_EQ(opts.vecProcPrefixes, (std::vector<std::string>{"/etc", "/srv"}));
    ASSERT_EQ(opts.vecMarks.size(), 2u);
    EXPECT_EQ(opts.vecMarks[0].strPath, "/f");
    // Bit 1 stands for open and bit 2 for modify. The second mark names no type and so gets both,
    // 3.
    EXPECT_EQ(opts.vecMarks[0].nEventMask, 1u);
    EXPECT_EQ(opts.vecMarks[1].nEventMask, 3u);
    EXPECT_EQ(opts.vecDirs, (std::vector<std::string>{"/w1", "--odd-dir"}));
}

TEST(CommandLine, TimestampsAndDirsFromAFile)
{
    testutil::TempDir tmp;
    // Holds an empty line, a name with a blank, and a last line without a newline.
    testutil::WriteFile(tmp / "dirs", "/a\n\n/b c\n/d");
    // The DIR on the command line comes first, and the file's names are expected behind it.
    std::vector<std::string> vecArgs = {"filewatch", "--timestamps", "/w", "--from-file", tmp / "dirs"};
    std::vector<char*> vecArgv = Argv(vecArgs);
    cli::Options opts;
    std::string strError;
    ASSERT_TRUE(cli::ParseOptions(static_cast<int>(vecArgs.size()), vecArgv.data(), opts, strError)) << strError;
    EXPECT_TRUE(opts.bTimestamps);
    // Blank lines skipped, the rest of a line is the name (blanks included), no final newline needed.
    EXPECT_EQ(opts.vecDirs, (std::vector<std::string>{"/w", "/a", "/b c", "/d"}));
}

TEST(CommandLine, MarkTypesAreTakenFromTheEndOnly)
{
    // Only a last ":open" or ":modify" is cut off as the type; without one the mask is 3. In
    // "/a:open:modify" the final word gives mask 2 and "/a:open" is left as the path. In "/x:y/a"
    // a slash follows the colon, so nothing is cut.
    struct Case {
        const char* pszSpec;
        const char* pszPath;
        unsigned int nMask;
    } cases[] = {
        {"/a", "/a", 3},
        {"/a:open", "/a", 1},
        {"/a:modify", "/a", 2},
        {"/x:y/a", "/x:y/a", 3},
        {"/a:open:modify", "/a:open", 2},
        {"/x:1", "/x:1", 3},  // not a word: part of the path
    };
    for (const Case& c : cases) {
        cli::MarkSpec mark;
        std::string strError;
        ASSERT_TRUE(cli::ParseMarkSpec(c.pszSpec, mark, strError)) << c.pszSpec;
        EXPECT_EQ(mark.strPath, c.pszPath) << c.pszSpec;
        EXPECT_EQ(mark.nEventMask, c.nMask) << c.pszSpec;
    }
}

// vecArgs leaves out the program name, which the test adds. pszReason is just a part of the
// expected message, so the rest of the wording can change without breaking the case.
struct UsageCase {
    const char* pszName;
    std::vector<std::string> vecArgs;
    const char* pszReason;
};

void PrintTo(const UsageCase& c, std::ostream* pOut)
{
    *pOut << c.pszName;
}

class UsageErrors : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageErrors, GiveAOneLineReason)
{
    std::vector<std::string> vecArgs = GetParam().vecArgs;
    // Has to come before Argv: inserting at the front moves the strings and would invalidate
    // pointers already taken.
    vecArgs.insert(vecArgs.begin(), "filewatch");
    std::vector<char*> vecArgv = Argv(vecArgs);
    cli::Options opts;
    std::string strError;
    EXPECT_FALSE(cli::ParseOptions(static_cast<int>(vecArgs.size()), vecArgv.data(), opts, strError));
    EXPECT_NE(strError.find(GetParam().pszReason), std::string::npos) << strError;
    // The reason must fit on one line, whatever option or value it quotes.
    EXPECT_EQ(strError.find('\n'), std::string::npos);
}

// The number cases fail at two different checks: "ten" and "-3" are not whole numbers, while "0"
// and the 23-digit value are numbers out of range. "-3" is also taken as the value of --duration,
// not as an option. The bogus mark type is refused only as long as /nonexistent/f:bogus does not
// exist, and /dev/null serves as a list that can be read but is empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsageErrors,
    ::testing::Values(UsageCase{"unknown", {"--frobnicate", "/w"}, "unknown option '--frobnicate'"},
                      UsageCase{"missing_value", {"/w", "--duration"}, "--duration needs a value"},
                      UsageCase{"not_a_number", {"--audit-interval", "ten", "/w"}, "whole number of seconds"},
                      UsageCase{"zero_seconds", {"--duration", "0", "/w"}, "from 1 to"},
                      UsageCase{"negative", {"--duration", "-3", "/w"}, "whole number of seconds"},
                      UsageCase{"huge", {"--duration", "99999999999999999999999", "/w"}, "from 1 to"},
                      UsageCase{"level", {"--log-level", "9", "/w"}, "--log-level wants a level"},
                      UsageCase{"flag_with_value", {"--json=yes", "/w"}, "--json takes no value"},
                      UsageCase{"empty_mark", {"--mark", ":open"}, "--mark wants PATH"},
                      UsageCase{"unknown_mark_type", {"--mark", "/nonexistent/f:bogus"}, "unknown event type ':bogus'"},
                      UsageCase{"empty_dir", {"/w", ""}, "an empty DIR"},
                      UsageCase{"bad_regex", {"--exclude", "(", "/w"}, "--exclude wants a POSIX extended"},
                      UsageCase{"timestamps_json", {"--timestamps", "--json", "/w"}, "--timestamps is for text"},
                      UsageCase{"missing_list", {"--from-file", "/nonexistent/list"}, "--from-file cannot read"},
                      UsageCase{"empty_list", {"--from-file", "/dev/null"}, "lists no DIR"},
                      UsageCase{"empty_output", {"--output=", "/w"}, "--output wants a file name"},
                      UsageCase{"proc_alone", {"--proc", "/etc", "/w"}, "add one of them"},
                      UsageCase{"nothing", {}, "nothing to watch"}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.pszName); });

TEST(CommandLine, AMarkPathThatExistsKeepsItsColon)
{
    testutil::TempDir tmp;
    // The same ":bogus" ending that is a usage error above is accepted here because a file of that
    // full name exists; the mask is then the default 3.
    testutil::WriteFile(tmp / "f:bogus");
    cli::MarkSpec mark;
    std::string strError;
    ASSERT_TRUE(cli::ParseMarkSpec(tmp / "f:bogus", mark, strError)) << strError;
    EXPECT_EQ(mark.strPath, tmp / "f:bogus");
    EXPECT_EQ(mark.nEventMask, 3u);
}

TEST(EventLine, TimestampIsIso8601LocalTimeWithMilliseconds)
{
    // POSIX TZ strings count the offset westward, so the sign is the reverse of the one printed:
    // "EST5" gives -05:00 and "<+0530>-5:30" gives +05:30. With EST5 the local date also falls
    // back a day, from 02:20 on the 22nd to 21:20 on the 21st.
    struct Case {
        const char* pszTz;
        uint64_t nTimeMs;
        const char* pszWant;
    } cases[] = {
        {"UTC0", 0, "1970-01-01T00:00:00.000+00:00"},
        {"UTC0", 1766370000123, "2025-12-22T02:20:00.123+00:00"},
        {"<+0530>-5:30", 1766370000999, "2025-12-22T07:50:00.999+05:30"},
        {"EST5", 1766370000007, "2025-12-21T21:20:00.007-05:00"},
    };
    const char* pszOldTz = getenv("TZ");
    // Copied because setenv below may invalidate the pointer getenv returned; after that the
    // pointer is only compared with null.
    const std::string strOldTz = pszOldTz != nullptr ? pszOldTz : "";
    for (const Case& c : cases) {
        setenv("TZ", c.pszTz, 1);
        // Makes the C library take up the new TZ; localtime_r need not read the variable again by
        // itself.
        tzset();
        // Starts non-empty to show that the timestamp is appended and what was there is kept.
        std::string strOut = "x";
        cli::EventWriter::AppendTimestamp(strOut, c.nTimeMs);
        EXPECT_EQ(strOut, std::string("x") + c.pszWant) << c.pszTz;
    }
    if (pszOldTz != nullptr) {
        setenv("TZ", strOldTz.c_str(), 1);
    } else {
        // An unset TZ means the system's zone, while an empty one means UTC, so the two must not
        // be mixed up when restoring.
        unsetenv("TZ");
    }
    tzset();
}

TEST(PathFilter, ExcludeWinsIncludeNarrowsDirectoriesAreOnlyExcluded)
{
    // Excludes come first, then includes.
    cli::PathFilter filter({"/cache(/|$)", "\\.swp$"}, {"\\.php$", "^/etc/"});
    struct Case {
        const char* pszPath;
        bool bAccepted;
        bool bDirExcluded;
    } cases[] = {
        {"/srv/www/index.php", true, false},    {"/srv/www/notes.txt", false, false},  // no include matches; as a
                                                                                       // directory still walked
        {"/etc/passwd", true, false},           {"/srv/www/cache/x.php", false, true}, {"/srv/www/cache", false, true},
        {"/srv/www/cachet/x.php", true, false},  // the expression is on the whole path, as written
        {"/srv/www/.a.php.swp", false, true},
    };
    // Accepts answers for a file, Excludes for a directory. "/srv/www/cache/x.php" matches an
    // include but is still refused, as the exclude wins. In "/srv/www/cachet/x.php" a "t" follows
    // "/cache" where the expression wants a slash or the end, so it passes.
    for (const Case& c : cases) {
        EXPECT_EQ(filter.Accepts(c.pszPath), c.bAccepted) << c.pszPath;
        EXPECT_EQ(filter.Excludes(c.pszPath), c.bDirExcluded) << c.pszPath;
    }
    // With no includes there is nothing to narrow by, so every path is accepted.
    cli::PathFilter none({}, {});
    EXPECT_TRUE(none.Accepts("/any"));
    EXPECT_FALSE(none.Excludes("/any"));
}

}  // namespace
