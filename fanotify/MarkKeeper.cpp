#include "fanotify/MarkKeeper.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

CMarkKeeper::CMarkKeeper() : m_nFd(-1) {}

CMarkKeeper::~CMarkKeeper()
{
    if (m_nFd >= 0) close(m_nFd);
}

bool CMarkKeeper::Open()
{
    if (m_nFd < 0) m_nFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    return m_nFd >= 0;
}

bool CMarkKeeper::Keep(const std::string& strPath)
{
    std::string strFile = strPath;
    while (strFile.size() > 1 && strFile.back() == '/')
        strFile.pop_back();
    const size_t nSlash = strFile.rfind('/');
    if (nSlash == std::string::npos || nSlash + 1 >= strFile.size() || !Open()) return false;
    const std::string strDir = nSlash == 0 ? std::string("/") : strFile.substr(0, nSlash);
    if (m_mapKept.count(strDir) == 0) {
        int nWd = inotify_add_watch(m_nFd, strDir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
        if (nWd < 0) return false;
        m_mapWatchDir[nWd] = strDir;
    }
    m_mapKept[strDir].insert(strFile.substr(nSlash + 1));
    return true;
}

std::vector<std::string> CMarkKeeper::TakeReplaced()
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
