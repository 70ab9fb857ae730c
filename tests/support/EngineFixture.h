// An engine whose inotify instance exists but whose worker is not started, so a test drives the
// inotify pass itself (ParseFileEvent) on its own thread; the agent's clock, sleep and logger are
// fakes. Kernel events are queued by the time a file system call returns, so one pass after the
// calls sees all of them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "filewatch/FileWatchEventHandler.h"
#include "filewatch/FileWatchPrivate.h"
#include "tests/support/FakeHost.h"
#include "tests/support/RecordingHandler.h"
#include "tests/support/TestUtil.h"

namespace enginetest {

using testutil::ADD;
using testutil::Call;
using testutil::DELETE;
using testutil::Kind;
using testutil::MODIFY;
using testutil::RecordingHandler;

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_pEngine.reset(new CFileWatchPrivate());
        ASSERT_TRUE(m_pEngine->InitWatcher());
    }
    void TearDown() override { m_pEngine.reset(); }

    CFileWatchPrivate& Engine() { return *m_pEngine; }
    void Pass() { m_pEngine->ParseFileEvent(); }
    // Registers and walks the directory at once.
    void Watch(RecordingHandler& handler, const std::string& path)
    {
        ASSERT_TRUE(Engine().AddFileWatch(&handler, path));
        Pass();
    }
    int32_t Remaining() { return Engine().GetMaxWatchDirs(-1); }
    size_t WatchCount() { return Engine().GetInotify()->GetWatchCount(); }
    bool HasWatch(const std::string& path) { return Engine().GetInotify()->FindWatch(path) != nullptr; }

    // The clock must exist before the engine, which reads it when constructed.
    fakehost::FakeClock m_clock;
    fakehost::FakeSleep m_sleep;
    fakehost::CapturingLog m_log;
    testutil::TempDir m_dir;
    std::unique_ptr<CFileWatchPrivate> m_pEngine;
};

// Creates n subdirectories "d0".."d<n-1>" of path.
inline void MakeSubdirs(const std::string& path, int n)
{
    for (int i = 0; i < n; ++i)
        testutil::MakeDir(path + "/d" + std::to_string(i));
}

// One kernel record, as a read of the instance gives it (the name NUL-padded to 16 bytes), for
// Inotify::ParseEventBuffer.
inline std::vector<unsigned char> Record(int32_t nWd, uint32_t uMask, const std::string& name)
{
    const size_t nHeader = offsetof(inotify_event, name);
    const size_t nNameLen = name.empty() ? 0 : ((name.size() + 1 + 15) / 16) * 16;
    std::vector<unsigned char> vec(nHeader + nNameLen, 0);
    const uint32_t uCookie = 0;
    const uint32_t uLen = static_cast<uint32_t>(nNameLen);
    memcpy(&vec[offsetof(inotify_event, wd)], &nWd, sizeof(nWd));
    memcpy(&vec[offsetof(inotify_event, mask)], &uMask, sizeof(uMask));
    memcpy(&vec[offsetof(inotify_event, cookie)], &uCookie, sizeof(uCookie));
    memcpy(&vec[offsetof(inotify_event, len)], &uLen, sizeof(uLen));
    if (!name.empty()) memcpy(&vec[nHeader], name.data(), name.size());
    return vec;
}

inline void MustRename(const std::string& from, const std::string& to)
{
    if (rename(from.c_str(), to.c_str()) != 0) {
        throw std::runtime_error("rename failed: " + from + " -> " + to + ": " + strerror(errno));
    }
}

inline void MustSymlink(const std::string& target, const std::string& link)
{
    if (symlink(target.c_str(), link.c_str()) != 0) throw std::runtime_error("symlink failed: " + link);
}

}  // namespace enginetest
