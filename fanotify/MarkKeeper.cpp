/*
 * Turns inotify events on parent directories back into full paths. Keep splits a path and files
 * the name under its directory; TakeReplaced goes from an event's watch descriptor to the
 * directory, then to its kept names, and joins the two again.
 */
#include "fanotify/MarkKeeper.h"

#include <sys/inotify.h>
#include <unistd.h>

#include "base/InotifyRecords.h"

CMarkKeeper::CMarkKeeper() = default;

CMarkKeeper::~CMarkKeeper() = default;

bool CMarkKeeper::Open()
{
    if (!m_fd) {
        m_fd.reset(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        m_nFd = m_fd.get();
    }
    return static_cast<bool>(m_fd);
}

bool CMarkKeeper::Keep(const std::string& strPath)
{
    std::string strFile = strPath;
    // "/etc/hosts//" becomes "/etc/hosts", split into "/etc" and "hosts"; a bare "/" keeps its
    // slash and is refused below, having no name.
    while (strFile.size() > 1 && strFile.back() == '/')
        strFile.pop_back();
    const size_t nSlash = strFile.rfind('/');
    if (nSlash == std::string::npos || nSlash + 1 >= strFile.size() || !Open()) return false;
    const std::string strDir = nSlash == 0 ? std::string("/") : strFile.substr(0, nSlash);
    if (m_mapKept.count(strDir) == 0) {
        int nWd = inotify_add_watch(m_fd.get(), strDir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
        if (nWd < 0) return false;
        m_mapWatchDir[nWd] = strDir;
    }
    m_mapKept[strDir].insert(strFile.substr(nSlash + 1));
    return true;
}

std::vector<std::string> CMarkKeeper::TakeReplaced()
{
    std::set<std::string> setReplaced;
    ReadInotifyRecords(m_fd.get(), [&](const struct inotify_event& evt, const std::string& strName) {
        // Events about the directory itself, or a queue overflow, carry no name.
        if (strName.empty()) return;
        auto itDir = m_mapWatchDir.find(evt.wd);
        if (itDir == m_mapWatchDir.end()) return;
        auto itKept = m_mapKept.find(itDir->second);
        if (itKept != m_mapKept.end() && itKept->second.count(strName) != 0) {
            // Under "/" a second slash would yield "//name", not the path kept.
            setReplaced.insert(itDir->second == "/" ? "/" + strName : itDir->second + "/" + strName);
        }
    });
    return std::vector<std::string>(setReplaced.begin(), setReplaced.end());
}
