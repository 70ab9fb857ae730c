// A handler that records every callback under a mutex, for tests to poll from their own thread.
#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "filewatch/FileWatchEventHandler.h"

namespace testutil {

// Keeps what a file watcher reports, so that a test can check it while the watcher's thread goes
// on calling. The callbacks append to three lists, and the queries copy or count those lists. One
// mutex guards the lists and the veto set, and each query takes it separately, so the results of
// two queries may belong to different moments. Clear starts a new phase of a test without lifting
// its vetoes.
enum Kind { ADD, MODIFY, DELETE };

// One OnFileAdd, OnFileModify or OnFileDelete call.
struct Call {
    Kind kind;
    std::string strPath;
    bool operator==(const Call& o) const { return kind == o.kind && strPath == o.strPath; }
};

inline std::ostream& operator<<(std::ostream& os, const Call& c)
{
    // Indexed by the value of Kind, so the names must stay in the order of the enumerators: DELETE
    // is 2 and prints "delete".
    static const char* const kNames[] = {"add", "modify", "delete"};
    return os << kNames[c.kind] << " " << c.strPath;
}

// One four-argument AddFileEvent call (the fanotify side's only callback).
struct FileEvent {
    unsigned int nPid;
    unsigned long nValue;
    unsigned int nType;
    std::string strPath;
};

// Records the file callbacks in order, the OnDirAdd questions, and the AddFileEvent calls apart
// from them; refuses OnDirAdd for the paths in its veto set.
class RecordingHandler : public CFileWatchEventHandler {
public:
    bool OnDirAdd(const std::string& path, bool bNewDir) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Recorded before the answer is worked out, so refused directories appear among the
        // questions too.
        m_vecDirAsks.emplace_back(path, bNewDir);
        // Only an exact path match refuses: a veto on /t/a still accepts /t/a/b if that is asked.
        return m_setVeto.count(path) == 0;
    }
    void OnFileAdd(const std::string& path) override { Record(ADD, path); }
    void OnFileModify(const std::string& path) override { Record(MODIFY, path); }
    void OnFileDelete(const std::string& path) override { Record(DELETE, path); }
    void AddFileEvent(unsigned int nPid, unsigned long nValue, unsigned int nType, const std::string& path) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecEvents.push_back(FileEvent{nPid, nValue, nType, path});
    }

    void Veto(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Affects only questions asked from now on, so a veto has to be in place before the
        // directory is first offered.
        m_setVeto.insert(path);
    }
    void ClearVeto()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_setVeto.clear();
    }
    void Clear()
    {
        // The veto set is left alone here; ClearVeto empties it.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecCalls.clear();
        m_vecDirAsks.clear();
        m_vecEvents.clear();
    }

    // File callbacks.
    std::vector<Call> Calls() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecCalls;
    }
    size_t CallCount() const
    {
        // Counts in place, which spares a polling test the copy that Calls makes.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecCalls.size();
    }
    // The paths of one kind of call, in order.
    std::vector<std::string> Paths(Kind kind) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> vecPaths;
        for (const Call& c : m_vecCalls) {
            if (c.kind == kind) vecPaths.push_back(c.strPath);
        }
        return vecPaths;
    }
    std::vector<std::string> Added() const { return Paths(ADD); }
    std::vector<std::string> Modified() const { return Paths(MODIFY); }
    // Calls of one kind whose path satisfies the predicate.
    size_t CountIf(Kind kind, const std::function<bool(const std::string&)>& pred) const
    {
        // The predicate runs with the mutex held, and the mutex is not recursive, so it must not
        // call back into this handler.
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::count_if(m_vecCalls.begin(), m_vecCalls.end(),
                             [&](const Call& c) { return c.kind == kind && pred(c.strPath); });
    }
    bool Saw(Kind kind, const std::string& path) const
    {
        return CountIf(kind, [&](const std::string& p) { return p == path; }) != 0;
    }
    size_t CountWithPrefix(Kind kind, const std::string& strPrefix) const
    {
        // Compares characters, not path components: the prefix /t/www also counts /t/www2/b. End
        // it with a slash to stay inside one directory. A path shorter than the prefix does not
        // match.
        return CountIf(kind, [&](const std::string& p) { return p.compare(0, strPrefix.size(), strPrefix) == 0; });
    }
    size_t CountContaining(Kind kind, const std::string& strPart) const
    {
        return CountIf(kind, [&](const std::string& p) { return p.find(strPart) != std::string::npos; });
    }

    // OnDirAdd questions: (path, bNewDir).
    std::vector<std::pair<std::string, bool>> DirAsks() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecDirAsks;
    }
    size_t AskCount(const std::string& path) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::count_if(m_vecDirAsks.begin(), m_vecDirAsks.end(),
                             [&](const std::pair<std::string, bool>& a) { return a.first == path; });
    }

    // AddFileEvent calls.
    std::vector<FileEvent> Events() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecEvents;
    }
    size_t EventCount() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecEvents.size();
    }
    size_t CountPath(const std::string& path) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::count_if(m_vecEvents.begin(), m_vecEvents.end(),
                             [&](const FileEvent& e) { return e.strPath == path; });
    }
    // Union of the reported types for one path.
    unsigned int TypesFor(const std::string& path) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Stays 0 when the path has no events. Types 2 and 8 reported in separate calls give 10,
        // so neither their order nor repeats can be read from the result.
        unsigned int u = 0;
        for (const FileEvent& e : m_vecEvents)
            u |= (e.strPath == path ? e.nType : 0);
        return u;
    }

private:
    // Takes the mutex itself, so callers must not hold it.
    void Record(Kind kind, const std::string& path)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecCalls.push_back(Call{kind, path});
    }

    // Mutable so that the const queries can lock it.
    mutable std::mutex m_mutex;
    std::vector<Call> m_vecCalls;
    std::vector<std::pair<std::string, bool>> m_vecDirAsks;
    std::vector<FileEvent> m_vecEvents;
    std::set<std::string> m_setVeto;
};

}  // namespace testutil
