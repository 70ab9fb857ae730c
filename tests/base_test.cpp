// The helpers below every layer: the mountinfo parser and the path spelling checks.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/MountInfo.h"
#include "base/PathChecks.h"

namespace {

// Feeds literal text to the mountinfo parser and the path checks, mostly from tables of an input
// and its expected result. The parser is tested from the inside out: unescaping one field, parsing
// one line, then a whole table, where refused lines are skipped and the rest keep their order. A
// last parser test runs it on this process's real table. The path checks stand apart and judge
// spelling only.
TEST(MountInfoUnescape, UndoesCompleteOctalTriplesOnly)
{
    struct Case {
        const char* pszIn;
        const char* pszOut;
    };
    // An escape is a backslash and three octal digits with a value up to 255: \040 is 32, a space.
    // \477 would be 319 and wrap to 63, a question mark, so it is kept as text.
    const std::vector<Case> vecCases = {
        {"/plain", "/plain"},
        {"/a\\040b", "/a b"},
        {"/tab\\011", "/tab\t"},
        {"\\012", "\n"},
        {"/back\\134slash", "/back\\slash"},
        {"/two\\040\\040", "/two  "},
        {"/short\\04", "/short\\04"},
        {"/end\\", "/end\\"},
        {"/nonoctal\\089", "/nonoctal\\089"},
        // Above \377 is no byte: left as it stands rather than wrapped.
        {"/big\\477", "/big\\477"},
        {"/big\\777", "/big\\777"},
        {"/top\\377", "/top\377"},
        // An escaped backslash is not the start of another escape.
        {"/x\\134040", "/x\\040"},
    };
    for (const Case& c : vecCases)
        EXPECT_EQ(UnescapeMountField(c.pszIn), c.pszOut) << c.pszIn;
}

TEST(MountInfoLineParse, ReadsEveryField)
{
    // One object serves all three parses, so each must overwrite what the last one left: the
    // optional fields have to become empty and, in the third, the source too.
    MountInfoLine line;
    ASSERT_TRUE(
        ParseMountInfoLine("36 35 98:0 /mnt\\0401 /mnt/par\\011ent rw,noatime shared:1 master:2 - ext3 "
                           "/dev/my\\040root rw,errors=continue",
                           line));
    EXPECT_EQ(line.nMountId, 36u);
    EXPECT_EQ(line.nParentId, 35u);
    EXPECT_EQ(line.nMajor, 98u);
    EXPECT_EQ(line.nMinor, 0u);
    // The escape takes exactly three digits, so in "\0401" the 1 is an ordinary character after
    // the space.
    EXPECT_EQ(line.strRoot, "/mnt 1");
    EXPECT_EQ(line.strMountPoint, "/mnt/par\tent");
    EXPECT_EQ(line.strOptions, "rw,noatime");
    // There may be any number of these fields; the lone "-" ends them.
    EXPECT_EQ(line.vecOptionalFields, (std::vector<std::string>{"shared:1", "master:2"}));
    EXPECT_EQ(line.strFsType, "ext3");
    EXPECT_EQ(line.strSource, "/dev/my root");
    EXPECT_EQ(line.strSuperOptions, "rw,errors=continue");

    // No optional fields, a root that is no path, ids past 32 bits.
    ASSERT_TRUE(ParseMountInfoLine("4294967296 1 0:4 net:[4026531840] /run/netns/a rw - nsfs nsfs rw", line));
    // This is 2^32, so the ids need more than 32 bits. The same number is refused as a device
    // major in the next test.
    EXPECT_EQ(line.nMountId, 4294967296u);
    EXPECT_TRUE(line.vecOptionalFields.empty());
    EXPECT_EQ(line.strRoot, "net:[4026531840]");
    EXPECT_EQ(line.strFsType, "nsfs");

    // A line that ends after the type still names it.
    ASSERT_TRUE(ParseMountInfoLine("5 1 0:5 / /t rw - tmpfs", line));
    EXPECT_EQ(line.strFsType, "tmpfs");
    EXPECT_EQ(line.strSource, "");
}

TEST(MountInfoLineParse, RefusesMalformedLinesAndLeavesTheOutputAlone)
{
    // Each line breaks one rule. The double space after "-" leaves the type empty,
    // 99999999999999999999 is beyond 64 bits, and a mount point must be absolute, although a root
    // such as "net:[4026531840]" need not be.
    const std::vector<std::string> vecLines = {
        "",
        "garbage",
        "41 28 0:46 / /no/separator rw ext4 /dev/x rw",
        "41 28 0:46 / /nothing/after rw -",
        "41 28 0:46 / /few -  ext4",
        "x1 28 0:46 / /bad/id rw - ext4 /dev/x rw",
        "41 -28 0:46 / /bad/parent rw - ext4 /dev/x rw",
        "42 28 bad / /bad/device rw - ext4 /dev/y rw",
        "42 28 1: / /half/device rw - ext4 /dev/y rw",
        "42 28 4294967296:0 / /wide/major rw - ext4 /dev/y rw",
        "99999999999999999999 28 0:1 / /overflow rw - ext4 /dev/y rw",
        "43 28 0:47 / relative rw - tmpfs tmpfs rw",
    };
    for (const std::string& strLine : vecLines) {
        MountInfoLine line;
        // A marker: a parser that filled the output before it had checked the whole line would
        // overwrite it.
        line.strFsType = "untouched";
        EXPECT_FALSE(ParseMountInfoLine(strLine, line)) << strLine;
        EXPECT_EQ(line.strFsType, "untouched") << strLine;
    }
}

TEST(MountInfoParse, KeepsWellFormedLinesInOrderAndSkipsTheRest)
{
    std::istringstream in(
        "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
        "40 28 0:45 / /srv/my\\040site rw shared:1 master:2 - tmpfs tmpfs rw\n"
        "garbage\n"
        "\n"
        "41 40 0:46 / /srv/my\\040site rw - overlay overlay rw,lowerdir=/a\n");
    const std::vector<MountInfoLine> vecLines = ParseMountInfo(in);
    // Five lines go in; "garbage" and the blank one are dropped without ending the parse.
    ASSERT_EQ(vecLines.size(), 3u);
    EXPECT_EQ(vecLines[0].strMountPoint, "/");
    EXPECT_EQ(vecLines[1].strMountPoint, "/srv/my site");
    EXPECT_EQ(vecLines[1].strFsType, "tmpfs");
    EXPECT_EQ(vecLines[2].strMountPoint, "/srv/my site");
    // Mounts 40 and 41 share one mount point and both are kept. 41 has 40 as its parent, so it
    // lies on top, and order tells a caller which comes later.
    EXPECT_EQ(vecLines[2].nMountId, 41u);
}

TEST(MountInfoParse, ReadsThisProcessTable)
{
    std::ostringstream text;
    std::ifstream in("/proc/self/mountinfo");
    ASSERT_TRUE(in);
    // Read once, with both counts taken from this copy, because the table can change between two
    // reads.
    text << in.rdbuf();
    size_t nLines = 0;
    for (char c : text.str())
        nLines += c == '\n' ? 1 : 0;
    const std::vector<MountInfoLine> vecLines = ParseMountInfo(text.str());
    // Equal counts mean that no line of the real table was refused.
    EXPECT_EQ(vecLines.size(), nLines);
    bool bRoot = false;
    for (const MountInfoLine& line : vecLines)
        bRoot = bRoot || line.strMountPoint == "/";
    EXPECT_TRUE(bRoot);
}

TEST(PathChecks, CleanAbsoluteSpellings)
{
    struct Case {
        const char* pszPath;
        bool bClean;
    };
    // A clean path starts with a slash and has no empty, "." or ".." component. A trailing slash
    // is allowed only in "/" itself, and "..x" is a plain name.
    const std::vector<Case> vecCases = {
        {"/", true},           {"/srv", true},     {"/srv/web", true}, {"/srv/.hidden", true}, {"/srv/..x", true},
        {"", false},           {"srv", false},     {"/srv/", false},   {"//srv", false},       {"/srv//web", false},
        {"/srv/./web", false}, {"/srv/..", false}, {"/.", false},      {"/srv/web/.", false},
    };
    for (const Case& c : vecCases)
        EXPECT_EQ(IsCleanAbsolute(c.pszPath), c.bClean) << c.pszPath;
}

TEST(PathChecks, WithinByComponents)
{
    struct Case {
        const char* pszPath;
        const char* pszTree;
        bool bWithin;
    };
    // A path is within a tree when it equals it or goes on with a slash, so "/srv/web2" is outside
    // "/srv/web". The tree "/" already ends in its slash and takes in every absolute path, but no
    // relative or empty one.
    const std::vector<Case> vecCases = {
        {"/srv/web", "/srv/web", true},   {"/srv/web/a", "/srv/web", true},
        {"/srv/web2", "/srv/web", false}, {"/srv", "/srv/web", false},
        {"/anything", "/", true},         {"/", "/", true},
        {"relative", "/", false},         {"", "/", false},
    };
    for (const Case& c : vecCases)
        EXPECT_EQ(IsPathWithin(c.pszPath, c.pszTree), c.bWithin) << c.pszPath << " in " << c.pszTree;
}

}  // namespace
