// Complete reporting, the fanotify engine's half: a marked file replaced at its path is marked
// again as soon as its name comes back, and a minute after the rate limit took the mount marks
// away, every rule is marked again.
#include <sys/epoll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>

#include <cstring>

#include "fanotify/FanotifyLog.h"
#include "fanotify/FanotifyUtil.h"
#include "host/System.h"

namespace {

}  // namespace

void CFanotify::AddToEpoll(int nEpollFd, int fd)
{
    if (nEpollFd < 0 || fd < 0) return;
    struct epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(nEpollFd, EPOLL_CTL_ADD, fd, &ev);
}

void CFanotify::SetCompleteReport(bool bEnable)
{
    m_bCompleteReport = bEnable;
    if (!bEnable) return;
    zul::CMutexLockUtil lock(&m_mutexPathNode);
    const bool bNewFd = m_markKeeper.Descriptor() < 0;
    if (!m_markKeeper.Open()) {
        Log()->log(zul::ZUL_LOG_WARN, kLogSource, __LINE__, "cannot watch the directories of marked files", "");
        return;
    }
    if (bNewFd) AddToEpoll(m_nEpollFd, m_markKeeper.Descriptor());
    for (const auto& entry : m_mapPathNode)
        m_markKeeper.Keep(entry.second.strPath);
}

void CFanotify::KeepMarkedPath(const std::string& path)
{
    if (m_bCompleteReport) m_markKeeper.Keep(path);
}

void CFanotify::CheckReplacedMarks()
{
    MarkReplacedNames();
    PlaceOutputIgnores();  // a name marked again may lead to an ignored file now
}

void CFanotify::MarkReplacedNames()
{
    zul::CMutexLockUtil lock(&m_mutexPathNode);
    // Read whatever the mode: the descriptor stays in the epoll set, which would wake at once again.
    std::vector<std::string> vecReplaced = m_markKeeper.TakeReplaced();
    if (!m_bCompleteReport) return;
    for (std::string& strPath : vecReplaced) {
        // The target of a marked link replaced at its path: the name leads to the new file.
        if (m_bHasLinkedNames) {
            filewatch::MutexLock links(m_mutexLinks);
            auto itLinked = m_mapLinkedNames.find(strPath);
            if (itLinked != m_mapLinkedNames.end()) strPath = itLinked->second;
        }
        for (auto it = m_mapPathNode.begin(); it != m_mapPathNode.end();) {
            if (it->second.strPath == strPath && FileInodeIsChange(it)) {
                it = m_mapPathNode.erase(it);
            } else {
                ++it;
            }
        }
    }
}

void CFanotify::ResumeAfterRateLimitIfDue()
{
    if (!m_bCompleteReport || !m_bRateLimit) return;
    if (Now() - m_nRateLimitSince < kProcFileRateLimitCoolDownMs) return;
    ResumeAfterRateLimit();
}

void CFanotify::ResumeAfterRateLimit()
{
    // The limit took the mount marks away (or, where that failed, the whole group and the inode
    // table); the rule table is whole. Files of the list form missing from the inode table go
    // back into it (their audit), then every rule is marked.
    std::vector<std::pair<std::string, unsigned int>> vecFiles;
    {
        zul::CMutexLockUtil lock(&m_mutexProcFileNode);
        for (const auto& entry : m_mapProcFileNode) {
            for (const stProcFileNode& rule : entry.second) {
                if (rule.bMount || rule.nContainerInitPid != 0) continue;
                unsigned int uMask = FanMaskFromTypeBits(static_cast<int>(rule.nEventMask));
                if (uMask != 0) vecFiles.emplace_back(rule.strPath, uMask);
            }
        }
    }
    {
        zul::CMutexLockUtil lock(&m_mutexPathNode);
        for (auto& file : vecFiles) {
            std::string strPath = file.first;
            while (strPath.size() > 1 && strPath.back() == '/')
                strPath.pop_back();
            struct stat st;
            if (stat(strPath.c_str(), &st) != 0) continue;
            CPathNode node;
            node.strPath = strPath;
            node.nMask = file.second | (S_ISDIR(st.st_mode) ? FAN_EVENT_ON_CHILD : 0);
            node.tsChange = st.st_ctim;
            node.nDevice = st.st_dev;
            m_mapPathNode.insert(std::make_pair(static_cast<uint64_t>(st.st_ino), node));
            m_bHasPathNodes = true;
            KeepMarkedPath(strPath);
        }
    }
    m_bRateLimit = false;
    ReloadNofity();
    Log()->log(zul::ZUL_LOG_INFO, kLogSource, __LINE__, "proc_file rules registered again after the rate limit", "");
}
