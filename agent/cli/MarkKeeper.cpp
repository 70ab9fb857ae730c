/*
 * Turns inotify events on directories back into the full paths that were asked for. Keep splits a
 * path into directory and name, opens the inotify descriptor when there is none and watches a
 * directory the first time it appears. TakeReplaced drains that descriptor and resolves events
 * through two maps, watch descriptor to directory and directory to kept names.
 */
#include "agent/cli/MarkKeeper.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace cli {

MarkKeeper::MarkKeeper() : m_nFd(-1) {}

MarkKeeper::~MarkKeeper()
{
    if (m_nFd >= 0) close(m_nFd);
}

bool MarkKeeper::Keep(const std::string& strPath)
{
    const size_t nSlash = strPath.rfind('/');
    if (nSlash == std::string::npos || nSlash + 1 >= strPath.size()) return false;
    // "/etc/hosts" splits into "/etc" and "hosts". For "/hosts" the slash is at 0, and substr
    // would give an empty directory, so "/" is put in.
    const std::string strDir = nSlash == 0 ? std::string("/") : strPath.substr(0, nSlash);
    const std::string strName = strPath.substr(nSlash + 1);
    if (m_nFd < 0) {
        // Non-blocking, so that TakeReplaced can read until the queue is empty without hanging on
        // the last read.
        m_nFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (m_nFd < 0) return false;
    }
    if (m_mapKept.count(strDir) == 0) {
        int nWd = inotify_add_watch(m_nFd, strDir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
        if (nWd < 0) return false;
        m_mapWatchDir[nWd] = strDir;
    }
    m_mapKept[strDir].insert(strName);
    return true;
}

std::vector<std::string> MarkKeeper::TakeReplaced()
{
    std::set<std::string> setReplaced;
    if (m_nFd < 0) return {};
    alignas(struct inotify_event) char szBuf[8192];
    while (true) {
        ssize_t nLen = read(m_nFd, szBuf, sizeof(szBuf));
        if (nLen < 0 && errno == EINTR) continue;
        if (nLen <= 0) break;
        size_t nPos = 0;
        while (nPos + offsetof(struct inotify_event, name) <= static_cast<size_t>(nLen)) {
            struct inotify_event evt;
            memcpy(&evt, szBuf + nPos, offsetof(struct inotify_event, name));
            const size_t nRecord = offsetof(struct inotify_event, name) + evt.len;
            if (nPos + nRecord > static_cast<size_t>(nLen)) break;
            if (evt.len > 0) {
                const char* pszName = szBuf + nPos + offsetof(struct inotify_event, name);
                // The kernel pads the name with null bytes up to evt.len; left in, they would make
                // the lookup among the kept names miss.
                const std::string strName(pszName, strnlen(pszName, evt.len));
                auto itDir = m_mapWatchDir.find(evt.wd);
                if (itDir != m_mapWatchDir.end()) {
                    auto itKept = m_mapKept.find(itDir->second);
                    if (itKept != m_mapKept.end() && itKept->second.count(strName) != 0) {
                        setReplaced.insert(itDir->second == "/" ? "/" + strName : itDir->second + "/" + strName);
                    }
                }
            }
            nPos += nRecord;
        }
    }
    return std::vector<std::string>(setReplaced.begin(), setReplaced.end());
}

}  // namespace cli
