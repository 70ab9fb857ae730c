// Keeps marks on files at their paths. A mark sits on an inode: a file replaced by rename (sed
// -i, an editor's save) or deleted and created again leaves the mark on the old inode, and the
// engine's own check only notices at an event on that old inode, which after a rename usually
// never comes. So the directories holding marked paths are watched with inotify, and a marked
// name created or moved in there is told to the engine, which marks the new file.
#pragma once

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/UniqueFd.h"

class CMarkKeeper {
public:
    CMarkKeeper();
    ~CMarkKeeper();
    CMarkKeeper(const CMarkKeeper&) = delete;
    CMarkKeeper& operator=(const CMarkKeeper&) = delete;

    // Opens the inotify instance (once); false when it cannot be had.
    bool Open();
    // Watches the directory holding strPath (absolute); false when it cannot.
    bool Keep(const std::string& strPath);
    // The descriptor to poll; -1 until opened.
    int Descriptor() const { return m_nFd.load(); }
    // Reads what is pending without blocking; returns the kept paths that came back, each once.
    std::vector<std::string> TakeReplaced();

private:
    UniqueFd m_fd;
    // Its number as the poller on the Fanotify thread reads it, while Open may run on another.
    std::atomic<int> m_nFd{-1};
    std::map<int, std::string> m_mapWatchDir;                // watch descriptor -> directory
    std::map<std::string, std::set<std::string>> m_mapKept;  // directory -> kept names
};
