// Hostile names: newlines, control characters, invalid UTF-8, leading dashes, paths near
// PATH_MAX. Handlers get them byte for byte; the stand-in logger never lets one break or forge
// a line.
#include <gtest/gtest.h>
#include <limits.h>

#include <fstream>
#include <list>
#include <mutex>
#include <regex>
#include <set>

#include "agent/AgentControl.h"
#include "fanotify/FanotifyUtil.h"
#include "filewatch/FileWatch.h"
#include "filewatch/FileWatchEventHandler.h"
#include "filewatch/FileWatchPrivate.h"
#include "host/System.h"
#include "tests/support/FakeHost.h"
#include "tests/support/RecordingHandler.h"
#include "tests/support/TestUtil.h"

namespace {

struct HostileName {
    const char* pszCase;
    std::string strName;
};

void PrintTo(const HostileName& name, std::ostream* pOut)
{
    *pOut << name.pszCase;
}

const HostileName kNames[] = {
    {"Newline", "line\nbreak.php"},
    {"ForgedLogLine", "x\n2026-01-01 00:00:00.000 ERROR FileWatchPrivate_linux.cpp:1 forged"},
    {"ControlCharacters", "\r\x1b[31mred\x07\x7f\t.php"},
    {"InvalidUtf8", "bad\xff\xfe\xc3(\xed\xa0\x80.php"},
    {"LeadingDashes", "--help"},
    {"LeadingDash", "-rf"},
    {"BlanksAndQuotes", " \"quoted\" 'single' "},
    {"Backslashes", "back\\slash\\n.php"},
    {"JsonBreakers", "\",\"path\":\"forged\"}"},
    {"LongestName", std::string(NAME_MAX, 'n')},
};

using testutil::RecordingHandler;

bool HasDir(const RecordingHandler& handler, const std::string& path)
{
    return handler.AskCount(path) != 0;
}

// Reported by either side: the inotify pass or a fanotify event.
bool HasFile(const RecordingHandler& handler, const std::string& path)
{
    return handler.Saw(testutil::ADD, path) || handler.CountPath(path) != 0;
}

class HostileNames : public ::testing::TestWithParam<HostileName> {};

TEST_P(HostileNames, DirectorySideReportsThemByteForByte)
{
    fakehost::FakeSleep sleep(10);
    testutil::TempDir dir;
    RecordingHandler handler;  // outlives the engine, which may call it until it stops
    CFileWatch watch;
    ASSERT_TRUE(watch.Init());
    ASSERT_TRUE(watch.AddFileWatch(&handler, dir.Path()));
    ASSERT_TRUE(testutil::WaitFor([&] { return watch.IsFileWatched(&handler, dir.Path()); }));

    const std::string strFile = dir / GetParam().strName;
    testutil::WriteFile(strFile);
    EXPECT_TRUE(testutil::WaitFor([&] { return HasFile(handler, strFile); }));
    // A directory of that name is offered, watched, and what appears in it is reported.
    const std::string strDir = dir / (GetParam().strName + ".d");
    if (GetParam().strName.size() + 2 <= NAME_MAX) {
        testutil::MakeDir(strDir);
        EXPECT_TRUE(testutil::WaitFor([&] { return HasDir(handler, strDir); }));
        EXPECT_TRUE(testutil::WaitFor([&] { return watch.GetPrivate()->IsDirWatched(strDir); }));
        testutil::WriteFile(strDir + "/" + GetParam().strName);
        EXPECT_TRUE(testutil::WaitFor([&] { return HasFile(handler, strDir + "/" + GetParam().strName); }));
    }
    watch.ClearFileWatch(&handler);
    watch.UnInit();
}

TEST_P(HostileNames, ProcFileSideReportsThemByteForByte)
{
    testutil::TempDir dir;
    RecordingHandler handler;  // outlives the engine, which may call it until it stops
    CFanotify fan;
    if (!fan.Init()) GTEST_SKIP() << "needs CAP_SYS_ADMIN (fanotify_init refused)";
    std::list<stProcFileNode> rules(1);
    rules.front().strPath = dir.Path();
    rules.front().nEventMask = 3;
    int nErrno = 0;
    ASSERT_TRUE(fan.SetFileNotify(&handler, rules, nErrno, false));
    const std::string strFile = dir / GetParam().strName;
    testutil::WriteFile(strFile);
    EXPECT_TRUE(testutil::WaitFor([&] { return HasFile(handler, strFile); }));
    fan.RemoveFileNotify(&handler);
}

INSTANTIATE_TEST_SUITE_P(Names, HostileNames, ::testing::ValuesIn(kNames),
                         [](const ::testing::TestParamInfo<HostileName>& info) {
                             return std::string(info.param.pszCase);
                         });

// A tree as deep as PATH_MAX allows: every directory is watched and a file whose path is one
// byte short of PATH_MAX is reported whole.
TEST(HostileNamesLong, PathNearPathMaxIsWatchedAndReportedWhole)
{
    fakehost::FakeSleep sleep(10);
    testutil::TempDir dir;
    std::string strDeepest = dir.Path();
    while (strDeepest.size() + 1 + 200 + 1 + 20 < PATH_MAX) {
        strDeepest += "/" + std::string(200, 'd');
        testutil::MakeDir(strDeepest);
    }
    RecordingHandler handler;  // outlives the engine, which may call it until it stops
    CFileWatch watch;
    ASSERT_TRUE(watch.Init());
    ASSERT_TRUE(watch.AddFileWatch(&handler, dir.Path()));
    ASSERT_TRUE(testutil::WaitFor([&] { return watch.GetPrivate()->IsDirWatched(strDeepest); }));
    const std::string strFile = strDeepest + "/" + std::string(PATH_MAX - 2 - strDeepest.size(), 'f');
    ASSERT_EQ(strFile.size(), static_cast<size_t>(PATH_MAX - 1));
    testutil::WriteFile(strFile);
    EXPECT_TRUE(testutil::WaitFor([&] { return HasFile(handler, strFile); }));
    watch.ClearFileWatch(&handler);
    watch.UnInit();
}

// What the engine logs about hostile names reaches the log file one line per message, with
// the name escaped: no name can start a line of its own.
TEST(HostileNamesLog, LoggedNamesNeverBreakOrForgeALine)
{
    fakehost::FakeSleep sleep(10);
    testutil::TempDir dir;
    testutil::TempDir logDir;
    const std::string strLog = logDir / "agent.log";
    const int nPreviousLevel = agent::GetLogLevel();
    agent::SetLogLevel(4);
    ASSERT_TRUE(agent::SetLogFile(strLog));
    std::vector<std::string> vecDirs;
    {
        RecordingHandler handler;  // outlives the engine, which may call it until it stops
        CFileWatch watch;
        ASSERT_TRUE(watch.Init());
        for (const HostileName& name : kNames) {
            if (name.strName.size() + 2 > NAME_MAX) continue;
            vecDirs.push_back(dir / (name.strName + ".d"));
            testutil::MakeDir(vecDirs.back());
        }
        ASSERT_TRUE(watch.AddFileWatch(&handler, dir.Path()));
        for (const std::string& path : vecDirs) {
            ASSERT_TRUE(testutil::WaitFor([&] { return watch.GetPrivate()->IsDirWatched(path); }));
        }
        // Each removal ends a watch: the engine logs "IN_IGNORED -->:" with the path.
        for (const std::string& path : vecDirs)
            rmdir(path.c_str());
        for (const std::string& path : vecDirs) {
            ASSERT_TRUE(testutil::WaitFor([&] { return !watch.GetPrivate()->IsDirWatched(path); }));
        }
        watch.ClearFileWatch(&handler);
        watch.UnInit();
    }
    agent::SetLogToStderr();
    agent::SetLogLevel(nPreviousLevel);

    std::ifstream in(strLog);
    std::string strContent((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::regex lineStart(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [A-Z]+ +\S+:\d+ )");
    size_t nIgnored = 0;
    size_t nPos = 0;
    while (nPos < strContent.size()) {
        size_t nEnd = strContent.find('\n', nPos);
        ASSERT_NE(nEnd, std::string::npos) << "the log ends inside a line";
        const std::string strLine = strContent.substr(nPos, nEnd - nPos);
        EXPECT_TRUE(std::regex_search(strLine, lineStart)) << "a line of its own: " << strLine;
        for (unsigned char c : strLine)
            EXPECT_TRUE(c >= 0x20 && c != 0x7f) << "raw control byte in: " << strLine;
        nIgnored += strLine.find("IN_IGNORED -->:") != std::string::npos;
        nPos = nEnd + 1;
    }
    EXPECT_EQ(nIgnored, vecDirs.size());
    for (const std::string& path : vecDirs) {
        EXPECT_NE(strContent.find("IN_IGNORED -->:" + agent::EscapeLogText(path)), std::string::npos) << path;
    }
}

}  // namespace
