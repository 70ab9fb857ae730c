// An engine whose inotify instance exists but whose worker is not started, so a test drives the
// inotify pass itself (ParseFileEvent) on its own thread; the agent's clock, sleep and logger are
// fakes. Kernel events are queued by the time a file system call returns, so one pass after the
// calls sees all of them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "filewatch/FileWatchEventHandler.h"
#include "filewatch/FileWatchPrivate.h"
#include "tests/support/FakeHost.h"
#include "tests/support/TestUtil.h"

namespace enginetest {

enum Kind { ADD, MODIFY, DELETE };

struct Call {
    Kind kind;
    std::string strPath;
    bool operator==(const Call& o) const { return kind == o.kind && strPath == o.strPath; }
};

inline std::ostream& operator<<(std::ostream& os, const Call& c)
{
    static const char* const kNames[] = {"add", "modify", "delete"};
    return os << kNames[c.kind] << " " << c.strPath;
}

// Records every callback; refuses OnDirAdd for the paths in its veto set.
class RecordingHandler : public CFileWatchEventHandler {
public:
    bool OnDirAdd(const std::string& path, bool bNewDir) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecDirAsks.emplace_back(path, bNewDir);
        return m_setVeto.count(path) == 0;
    }
    void OnFileAdd(const std::string& path) override { Record(ADD, path); }
    void OnFileModify(const std::string& path) override { Record(MODIFY, path); }
    void OnFileDelete(const std::string& path) override { Record(DELETE, path); }

    void Veto(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_setVeto.insert(path);
    }
    void ClearVeto()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_setVeto.clear();
    }
    std::vector<Call> Calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecCalls;
    }
    size_t CallCount()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecCalls.size();
    }
    std::vector<std::pair<std::string, bool>> DirAsks()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecDirAsks;
    }
    size_t AskCount(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::count_if(m_vecDirAsks.begin(), m_vecDirAsks.end(),
                             [&](const std::pair<std::string, bool>& a) { return a.first == path; });
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecCalls.clear();
        m_vecDirAsks.clear();
    }

private:
    void Record(Kind kind, const std::string& path)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecCalls.push_back(Call{kind, path});
    }

    std::mutex m_mutex;
    std::vector<Call> m_vecCalls;
    std::vector<std::pair<std::string, bool>> m_vecDirAsks;
    std::set<std::string> m_setVeto;
};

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
