/*
 * Goes through the directories one level at a time, without recursion. WalkWatchedTrees fills the
 * first level from the registered tops, then has ReadDir hand each directory's files to the
 * visitor and collect its subdirectories for the next level, until a level comes out empty. One
 * stLook carries the callbacks and the set of visited paths through every call, and a false from
 * the visitor ends the whole look at once.
 */
#include "filewatch/WatchedTreeWalk.h"

#include <dirent.h>
#include <fcntl.h>

#include <cstring>
#include <vector>

#include "base/UniqueFd.h"
#include "host/zul.h"
#include "inotify/InotifyUtil.h"

namespace filewatch {

namespace {

struct stLook {
    Inotify& inotify;
    CWatchedTreeVisitor& visitor;
    const std::function<void(const std::string&)>& onUnwatched;
    const std::function<bool(const std::string&)>& fnReadAll;
    std::set<std::string> setVisited;  // watch paths of the directories read or about to be
};

// One directory: its files to the visitor, its watched subdirectories into vecNext.
bool ReadDir(stLook& look, const std::string& strDir, std::vector<std::string>& vecNext)
{
    if (!look.visitor.BeforeDirectory()) return false;
    UniqueDir pDir = OpenDirStream(strDir.c_str());
    // A directory that cannot be opened, such as one deleted since it was queued, is skipped:
    // false would end the whole look.
    if (pDir == nullptr) return true;
    const int nDirFd = dirfd(pDir.get());
    const bool bFiles = look.visitor.WantsFiles();
    // Spelled as the inotify pass spells the paths of its events.
    const std::string strPrefix = bFiles ? zul::CFileInfo(strDir).absoluteFilePath() + "/" : std::string();
    while (struct dirent* pEntry = readdir(pDir.get())) {
        if (!look.visitor.BeforeEntry()) return false;
        const char* pszName = pEntry->d_name;
        if (strcmp(pszName, ".") == 0 || strcmp(pszName, "..") == 0) continue;
        unsigned char uType = pEntry->d_type;
        if (uType == DT_REG && !bFiles) continue;
        // Some file systems leave d_type unknown, so the stat settles the type; it does not follow
        // links, so a link is never reported as a file.
        if (uType == DT_REG || uType == DT_UNKNOWN) {
            struct stat st;
            if (fstatat(nDirFd, pszName, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISREG(st.st_mode)) {
                if (bFiles) look.visitor.OnFile(strPrefix + pszName, st);
                continue;
            }
            uType = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
        }
        if (uType != DT_DIR && uType != DT_LNK) continue;
        // Spelled as the walk spells it (through a link), and looked up under the key of its watch.
        std::string strChild = strDir + "/" + pszName;
        std::string strReal;
        if (uType == DT_DIR) {
            strReal = strChild;
        } else if (!GetRealDir(strChild, strReal)) {
            continue;
        }
        if (look.inotify.FindWatch(strReal) != nullptr || look.fnReadAll(strReal)) {
            // Marked when queued, not when read, so a link back up ends there: with /a watched and
            // /a/loop pointing to it, the real path /a is already in the set.
            if (look.setVisited.insert(strReal).second) vecNext.push_back(std::move(strChild));
        } else {
            look.onUnwatched(strChild);
        }
    }
    return true;
}

}  // namespace

bool WalkWatchedTrees(Inotify& inotify, const std::set<std::string>& setTops, CWatchedTreeVisitor& visitor,
                      const std::function<void(const std::string&)>& onUnwatched,
                      const std::function<bool(const std::string&)>& fnReadAll)
{
    stLook look{inotify, visitor, onUnwatched, fnReadAll, {}};
    std::vector<std::string> vecLevel;
    for (const std::string& strTop : setTops) {
        std::string strReal;
        // The insert comes last, so only a top that will be read is marked. With tops /a and /a/b
        // both watched, both start in the first level, and reading /a does not queue /a/b again.
        if (GetRealDir(strTop, strReal) && (inotify.FindWatch(strReal) != nullptr || fnReadAll(strReal)) &&
            look.setVisited.insert(strReal).second)
            vecLevel.push_back(strReal);
    }
    while (!vecLevel.empty()) {
        std::vector<std::string> vecNext;
        for (const std::string& strDir : vecLevel) {
            if (!ReadDir(look, strDir, vecNext)) return false;
        }
        vecLevel.swap(vecNext);
    }
    return true;
}

}  // namespace filewatch
