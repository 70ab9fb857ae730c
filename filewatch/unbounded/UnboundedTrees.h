// The engine's trees watched through fanotify file-system marks (CFileWatch::SetUnboundedTrees):
// what the reader sees goes to the engine's handlers with the writer's pid, each directory is
// offered to their OnDirAdd once when first seen, and a loss starts the engine's catch-up.
#pragma once

#include <time.h>

#include <map>
#include <string>
#include <vector>

#include "base/Mutex.h"
#include "fanotify/FanotifyTree.h"

class CFileWatchPrivate;

class CUnboundedTrees : public IFanotifyTreeSink {
public:
    explicit CUnboundedTrees(CFileWatchPrivate& engine);
    ~CUnboundedTrees() override;
    CUnboundedTrees(const CUnboundedTrees&) = delete;
    CUnboundedTrees& operator=(const CUnboundedTrees&) = delete;

    // Watches the registered directory strPath through file-system marks: true when it is,
    // false (logged, strWhy set) when it is to be watched with inotify instead.
    bool Watch(const std::string& strPath, std::string& strWhy);
    // strPath was given to Watch and is watched so (true), or was refused (false, strWhy).
    bool IsWatched(const std::string& strPath, std::string& strWhy);
    // strPath (any spelling) lies in a tree watched so.
    bool Covers(const std::string& strPath);
    // The real paths of the trees watched so.
    std::vector<std::string> Trees();
    // strDir (a real path) lies in a tree watched so; bReported: its events are reported (no
    // handler refused it or a directory above it).
    bool IsTreeDir(const std::string& strDir, bool& bReported);
    // A mount came or went at strPoint: true when that is inside a tree watched so, whose new
    // file system is then marked and, with complete reporting, listed.
    bool OnMountChange(const std::string& strPoint);
    // Ends the reader; every tree is forgotten.
    void Stop();

    CFanotifyTree& Kernel() { return m_tree; }

    // IFanotifyTreeSink, on the reader's thread.
    bool AcceptDir(const std::string& strDir, const std::string& strTree, bool bNewDir) override;
    void ForgetDir(const std::string& strDir) override;
    // With complete reporting: the regular files below it, as added by nPid (up to a bound).
    void OnDirMovedIn(const std::string& strDir, uint32_t nPid) override;
    void OnTreeFile(const std::string& strPath, enFileChangeType type, uint32_t nPid) override;
    void OnTreeLoss(const struct timespec& tsSince) override;

private:
    // The regular files below strDir, reported as added (by nPid, when known), through the
    // directories the handlers accept; bounded.
    void ListTree(const std::string& strDir, const std::string& strTree, uint32_t nPid);
    // The tree (real path) strDir lies in; empty when none.
    std::string TreeOf(const std::string& strDir);
    // The verdict of every directory from strTree down to strDir, asked where not known yet.
    bool IsAccepted(const std::string& strDir, const std::string& strTree, bool bNewDir);

    CFileWatchPrivate& m_engine;

    filewatch::Mutex m_mutex;  // guards what follows; never held across a call into the engine
    // How the events' paths are spelled.
    std::map<std::string, std::string> m_mapRealToRegistered FW_GUARDED_BY(m_mutex);
    std::map<std::string, std::string> m_mapRegistered FW_GUARDED_BY(m_mutex);  // registered path -> real path
    std::map<std::string, std::string> m_mapRefused FW_GUARDED_BY(m_mutex);     // registered path -> why not
    // Directory -> accepted by every handler.
    std::map<std::string, bool> m_mapVerdicts FW_GUARDED_BY(m_mutex);

    CFanotifyTree m_tree;  // last: its reader ends before what it reports to
};
