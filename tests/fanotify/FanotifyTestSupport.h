// Shared fixtures of the fanotify suites: a private mount namespace with tmpfs mounts, a scripted
// CPU monitor, a recording handler, synthetic event records, a counter of close() calls, and the
// peer that reaches the engine's tables and drives its thread's steps on the test's own thread.
#pragma once

#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "fanotify/FanotifyContainer.h"
#include "fanotify/FanotifyHost.h"
#include "fanotify/FanotifyUtil.h"
#include "filewatch/FileWatchEventHandler.h"
#include "host/System.h"
#include "tests/support/RecordingHandler.h"
#include "tests/support/TestUtil.h"

class CFanotifyTestPeer {
public:
    // Ends the engine's thread but keeps its group: the test then calls ProcEvent, CheckRate and
    // CheckAllFileNotify itself, deterministically.
    static void StopThread(CFanotify& f)
    {
        f.m_bStop = true;
        f.WakeThread();
        f.waitForThreadFinish();
    }
    static bool StartThread(CFanotify& f)
    {
        f.m_bStop = false;
        return f.startThread();
    }
    // Ends the thread's wait at once, as a group swap does (it then checks what is due).
    static void Wake(CFanotify& f) { f.WakeThread(); }
    static uint64_t EventCount(CFanotify& f) { return f.m_nEventCount; }
    static void SetEventCount(CFanotify& f, uint64_t n) { f.m_nEventCount = n; }
    static uint64_t LastRateCheckTime(CFanotify& f) { return f.m_nLastRateCheckTime; }
    static void SetLastRateCheckTime(CFanotify& f, uint64_t n) { f.m_nLastRateCheckTime = n; }
    static uint64_t LastInodeCheckTime(CFanotify& f)
    {
        zul::CMutexLockUtil lock(&f.m_mutexPathNode);
        return f.m_nLastInodeCheckTime;
    }
    static int FanotifyFd(CFanotify& f) { return f.m_nFanotifyFd; }
    static int EpollFd(CFanotify& f) { return f.m_nEpollFd; }
    static int& WakeFd(CFanotify& f) { return f.m_nWakeFd; }
    static bool IsContainerInstance(CFanotify& f) { return f.m_bContainerInstance; }
    static std::map<uint64_t, CPathNode> PathNodes(CFanotify& f)
    {
        zul::CMutexLockUtil lock(&f.m_mutexPathNode);
        return f.m_mapPathNode;
    }
    static std::list<stProcFileNode> Rules(CFanotify& f, CFileWatchEventHandler* handler)
    {
        zul::CMutexLockUtil lock(&f.m_mutexProcFileNode);
        auto it = f.m_mapProcFileNode.find(handler);
        return it == f.m_mapProcFileNode.end() ? std::list<stProcFileNode>() : it->second;
    }
    // Puts a rule straight into the table, for engines without a group to mark with.
    static void AddRule(CFanotify& f, CFileWatchEventHandler* handler, const stProcFileNode& rule)
    {
        zul::CMutexLockUtil lock(&f.m_mutexProcFileNode);
        f.m_mapProcFileNode[handler].push_back(rule);
    }
    static CFanotify& Engine(CFanotifyDriver& d) { return *d.m_pFanotify; }
};

namespace fanotifytest {

// True when the process runs in a private mount namespace of its own (entered before main, while
// the process has one thread), so its tmpfs mounts and marks never reach the machine.
bool HavePrivateMounts();
#define FANOTIFY_REQUIRE_PRIVILEGE()                                                                    \
    do {                                                                                                \
        if (!fanotifytest::HavePrivateMounts())                                                         \
            GTEST_SKIP() << "needs CAP_SYS_ADMIN (a private mount namespace with tmpfs, and fanotify)"; \
    } while (0)

// A tmpfs on a fresh temporary directory, detached and removed on destruction.
class TmpfsMount {
public:
    TmpfsMount();
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    bool Mounted() const { return m_bMounted; }
    const std::string& Path() const { return m_dir.Path(); }
    std::string operator/(const std::string& name) const { return m_dir / name; }

private:
    testutil::TempDir m_dir;
    bool m_bMounted;
};

// Installed as CSingleton<CMonitor>::m_pInstance for its lifetime; answers as scripted.
class ScriptedMonitor : public CMonitor {
public:
    ScriptedMonitor() : ScriptedMonitor(CSingleton<CMonitor>::m_pInstance) {}
    ~ScriptedMonitor() override { CSingleton<CMonitor>::m_pInstance = m_pPrevious; }

    bool IsCpuNeedLimit(int nLevel) override
    {
        m_nLastLevel = nLevel;
        ++m_nCalls;
        return m_bLimit;
    }
    void SetLimit(bool bLimit) { m_bLimit = bLimit; }
    int Calls() const { return m_nCalls; }
    int LastLevel() const { return m_nLastLevel; }

private:
    explicit ScriptedMonitor(CMonitor* pPrevious) : m_pPrevious(pPrevious) {}
    CMonitor* m_pPrevious;
    std::atomic<bool> m_bLimit{false};
    std::atomic<int> m_nCalls{0};
    std::atomic<int> m_nLastLevel{0};
};

using testutil::FileEvent;
using testutil::RecordingHandler;

inline stProcFileNode Rule(const std::string& path, unsigned int nEventMask, unsigned int nContainerInitPid = 0,
                           bool bMount = false)
{
    stProcFileNode rule;
    rule.strPath = path;
    rule.nEventMask = nEventMask;
    rule.nContainerInitPid = nContainerInitPid;
    rule.bMount = bMount;
    return rule;
}

// The fdinfo line of the group's inode mark on the object st describes (the kernel lists each as
// "fanotify ino:HEX sdev:HEX mflags:HEX mask:HEX ignored_mask:HEX ..."); empty when unmarked.
inline std::string InodeMarkLine(int nFanotifyFd, const struct stat& st)
{
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(nFanotifyFd));
    char szWant[96];
    snprintf(szWant, sizeof(szWant), "fanotify ino:%llx sdev:%llx ", static_cast<unsigned long long>(st.st_ino),
             static_cast<unsigned long long>((static_cast<uint64_t>(major(st.st_dev)) << 20) | minor(st.st_dev)));
    std::string strLine;
    while (std::getline(info, strLine)) {
        if (strLine.compare(0, strlen(szWant), szWant) == 0) return strLine;
    }
    return std::string();
}

inline bool IsInodeMarked(int nFanotifyFd, const struct stat& st)
{
    return !InodeMarkLine(nFanotifyFd, st).empty();
}

// The ignored mask of that mark; 0 when there is none.
inline uint64_t InodeIgnoredMask(int nFanotifyFd, const struct stat& st)
{
    const std::string strLine = InodeMarkLine(nFanotifyFd, st);
    const size_t nPos = strLine.find(" ignored_mask:");
    return nPos == std::string::npos ? 0 : std::stoull(strLine.substr(nPos + 14), nullptr, 16);
}

inline std::vector<std::string> RulePaths(const std::list<stProcFileNode>& rules)
{
    std::vector<std::string> v;
    for (const stProcFileNode& r : rules)
        v.push_back(r.strPath);
    return v;
}

// Appends one kernel event metadata record (24 bytes, or nEventLen if given).
inline void AppendRecord(std::vector<unsigned char>& buf, uint64_t mask, int fd, int pid, uint32_t nEventLen = 0)
{
    struct fanotify_event_metadata meta;
    memset(&meta, 0, sizeof(meta));
    meta.event_len = nEventLen != 0 ? nEventLen : sizeof(meta);
    meta.vers = FANOTIFY_METADATA_VERSION;
    meta.metadata_len = sizeof(meta);
    meta.mask = mask;
    meta.fd = fd;
    meta.pid = pid;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&meta);
    buf.insert(buf.end(), p, p + sizeof(meta));
    if (meta.event_len > sizeof(meta)) buf.resize(buf.size() + (meta.event_len - sizeof(meta)), 0);
}

// Counts the process's close() calls per descriptor number while tracking is on (the test binary
// interposes close(); see CloseCounter.cpp).
class CloseCounter {
public:
    CloseCounter();
    ~CloseCounter();
    int Count(int fd) const;
};

}  // namespace fanotifytest
