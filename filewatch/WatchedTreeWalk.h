// A look through the watched part of the registered trees: breadth first, as the walk that
// watched them went, reading only directories that have a watch, each once (keyed by the path
// of its watch). After lost events, the engine queues what it finds without a watch, and the
// catch-up rescan also reports the files changed meanwhile.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <set>
#include <string>

class Inotify;

namespace filewatch {

// What one look meets besides the directories; by default nothing but those.
class CWatchedTreeVisitor {
public:
    // Before each directory is read, and before each of its entries: false ends the look there
    // (a pause that was cut short by a stop).
    virtual bool BeforeDirectory() { return true; }
    virtual bool BeforeEntry() { return true; }
    // Regular files cost a stat each: they are looked at only for a visitor that wants them.
    virtual bool WantsFiles() const { return false; }
    // A regular file, spelled as the inotify pass spells the paths of its events.
    virtual void OnFile(const std::string& /*strPath*/, const struct stat& /*st*/) {}

    virtual ~CWatchedTreeVisitor() = default;
};

// Looks through the trees of setTops (registered directories as registered); onUnwatched gets
// each subdirectory that has no watch, spelled as the walk spells it (through a link), unless
// fnReadAll says (of its real path) that it is read all the same: a tree watched without watches.
// The instance is read without its lock, as its owner's pass does. False when the visitor ended it.
bool WalkWatchedTrees(Inotify& inotify, const std::set<std::string>& setTops, CWatchedTreeVisitor& visitor,
                      const std::function<void(const std::string&)>& onUnwatched,
                      const std::function<bool(const std::string&)>& fnReadAll);

}  // namespace filewatch
