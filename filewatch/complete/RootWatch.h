// Notices a registered directory replaced at its path. Its own watches follow the inode that
// stood there: a tree renamed onto the path (mv new www), a link swapped in (ln -s + mv -T), a
// directory deleted and created again, or one that did not exist at registration and appears,
// all change only the entry in the directory above it. So that directory is watched, with an
// inotify instance of this object's own (outside the watch budget); where it is missing too, the
// nearest ancestor that exists is watched instead, and the watch moves down as the path appears.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/UniqueFd.h"

class CRootWatch {
public:
    CRootWatch();
    ~CRootWatch();
    CRootWatch(const CRootWatch&) = delete;
    CRootWatch& operator=(const CRootWatch&) = delete;

    // The absolute paths to keep an eye on; those no longer given are let go. False when the
    // instance cannot be had (the roots are then only seen again by the audit).
    bool SetRoots(const std::set<std::string>& setRoots);
    // Reads what is pending without blocking; returns the roots whose entry changed (or one of
    // whose missing ancestors appeared), each once.
    std::vector<std::string> TakeChanged();
    // The descriptor to poll for POLLIN; -1 until a root is given.
    int Descriptor() const { return m_fd.get(); }
    // Directories watched now (one per distinct ancestor), for tests.
    size_t WatchedDirCount() const { return m_mapWdDirs.size(); }

private:
    struct Root {
        std::string strAnchor;  // the nearest existing ancestor, watched
        std::string strNext;    // the name below strAnchor on the way to the root
    };
    // Finds each root's anchor again and places or drops watches to match.
    void Rearm();

    UniqueFd m_fd;
    std::map<std::string, Root> m_mapRoots;
    std::map<int, std::set<std::string>> m_mapWdDirs;  // watch descriptor -> anchors it serves
};
