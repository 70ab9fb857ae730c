#include "filewatch/complete/RootWatch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/InotifyRecords.h"

namespace {

// What changes the entry of a root (or of an ancestor on its way), and what ends the watch.
const uint32_t kAnchorMask =
    IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
const uint32_t kAnchorGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

bool IsDir(const std::string& strPath)
{
    struct stat st;
    return stat(strPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "/a/b" -> "/a" and "b"; "/a" -> "/" and "a". False for "/" and for a relative path.
bool SplitLast(const std::string& strPath, std::string& strDir, std::string& strName)
{
    const size_t nSlash = strPath.rfind('/');
    if (nSlash == std::string::npos || nSlash + 1 >= strPath.size()) return false;
    strDir = nSlash == 0 ? std::string("/") : strPath.substr(0, nSlash);
    strName = strPath.substr(nSlash + 1);
    return true;
}

std::string WithoutTrailingSlashes(std::string strPath)
{
    while (strPath.size() > 1 && strPath.back() == '/')
        strPath.pop_back();
    return strPath;
}

}  // namespace

CRootWatch::CRootWatch() = default;

CRootWatch::~CRootWatch() = default;

bool CRootWatch::SetRoots(const std::set<std::string>& setRoots)
{
    std::map<std::string, Root> mapRoots;
    for (const std::string& strRoot : setRoots) {
        if (!strRoot.empty() && strRoot[0] == '/') mapRoots[strRoot] = Root();
    }
    m_mapRoots.swap(mapRoots);
    if (!m_fd && !m_mapRoots.empty()) {
        m_fd.reset(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        if (!m_fd) return false;
    }
    Rearm();
    return m_fd || m_mapRoots.empty();
}

void CRootWatch::Rearm()
{
    if (!m_fd) return;
    std::map<int, std::set<std::string>> mapWdDirs;
    for (auto& entry : m_mapRoots) {
        Root& root = entry.second;
        root.strAnchor.clear();
        std::string strPath = WithoutTrailingSlashes(entry.first);
        std::string strDir;
        std::string strName;
        while (SplitLast(strPath, strDir, strName) && !IsDir(strDir))
            strPath = strDir;
        if (strDir.empty() || !IsDir(strDir)) continue;
        root.strAnchor = strDir;
        root.strNext = strName;
        // The same directory twice gives the same descriptor back: one watch per anchor.
        int nWd = inotify_add_watch(m_fd.get(), strDir.c_str(), kAnchorMask);
        if (nWd >= 0) mapWdDirs[nWd].insert(strDir);
    }
    for (const auto& entry : m_mapWdDirs) {
        if (mapWdDirs.count(entry.first) == 0) inotify_rm_watch(m_fd.get(), entry.first);
    }
    m_mapWdDirs.swap(mapWdDirs);
}

std::vector<std::string> CRootWatch::TakeChanged()
{
    std::set<std::string> setChanged;
    bool bRearm = false;
    ReadInotifyRecords(m_fd.get(), [&](const struct inotify_event& evt, const std::string& strName) {
        if (evt.mask & IN_Q_OVERFLOW) {
            // Which entries changed is lost: every root is looked at again.
            for (const auto& entry : m_mapRoots)
                setChanged.insert(entry.first);
            bRearm = true;
            return;
        }
        auto itWd = m_mapWdDirs.find(evt.wd);
        if (itWd == m_mapWdDirs.end()) return;  // a watch let go already
        const bool bGone = (evt.mask & kAnchorGone) != 0;
        for (const auto& entry : m_mapRoots) {
            const Root& root = entry.second;
            if (itWd->second.count(root.strAnchor) == 0) continue;
            if (bGone || root.strNext == strName) {
                setChanged.insert(entry.first);
                bRearm = true;
            }
        }
    });
    // An ancestor that appeared, or an anchor that went, moves the watches; for a root's own
    // entry nothing moves, and finding that out costs a few calls.
    if (bRearm) Rearm();
    return std::vector<std::string>(setChanged.begin(), setChanged.end());
}
