// Keeps the command's fanotify marks on the files at their paths. A mark sits on an inode: a
// file replaced by rename (sed -i, an editor's save) or deleted and created again leaves the
// mark on the old inode, and the engine's own check only notices at an event on that old inode,
// which after a rename usually never comes. So the directories holding marked paths are
// watched with inotify, and a marked name that is created or moved in is marked again.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace cli {

class MarkKeeper {
public:
    MarkKeeper();
    ~MarkKeeper();
    MarkKeeper(const MarkKeeper&) = delete;
    MarkKeeper& operator=(const MarkKeeper&) = delete;

    // Watches the directory holding strPath (absolute, no trailing "/"); false when it cannot.
    bool Keep(const std::string& strPath);
    // The descriptor to poll; -1 when nothing is kept.
    int Descriptor() const { return m_nFd; }
    // Reads what is pending and returns the kept paths that were replaced, each once.
    std::vector<std::string> TakeReplaced();

private:
    int m_nFd;
    std::map<int, std::string> m_mapWatchDir;                // watch descriptor -> directory
    std::map<std::string, std::set<std::string>> m_mapKept;  // directory -> kept names
};

}  // namespace cli
