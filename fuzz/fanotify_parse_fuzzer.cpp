// Fuzzes the walk over fanotify read buffers (CFanotify::ProcEventBuffer, which ProcEvent runs
// on every read), with dispatch to handlers and the inode audit on the way.
//
// Records carry descriptors, which the walk closes. A fuzzed number could name one of this
// process's own descriptors (stdin, the corpus file, the sanitizer's log), so before each run
// the harness walks the records the same way and rewrites the descriptor of each record it
// reaches: a negative number stays (the walk must skip it); any other becomes a fresh dup of
// one of four files chosen by the number's value (a marked file, the two inodes that take turns
// at a registered path, a directory). After the run every one of those dups must be closed,
// and no other descriptor may have gone: "closed exactly once" and "closes nothing else" are
// both checked on every input.
//
// With CAP_SYS_ADMIN the two engines (host and container) get real groups and rules, so events
// reach a handler; without it the walk, the descriptor handling and the audit still run.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "agent/AgentControl.h"
#include "fanotify/FanotifyUtil.h"
#include "filewatch/FileWatchEventHandler.h"
#include "host/System.h"

namespace {

const size_t kMetadataSize = 24;

// The agent's CPU monitor, answering as the harness says (the stand-in would measure the
// fuzzer's own CPU use and ask for relief all the time).
class ScriptedMonitor : public CMonitor {
public:
    bool IsCpuNeedLimit(int) override { return m_bRelief; }
    std::atomic<bool> m_bRelief{false};
};

class CheckingHandler : public CFileWatchEventHandler {
public:
    void AddFileEvent(unsigned int /*nPid*/, unsigned long nValue, unsigned int nType, const std::string& path) override
    {
        // Open 1, modify 2; a record whose mask holds neither (the kernel sends none such for
        // the marks this library places) goes out as 0.
        unsigned int nKind = nType & ~0x80u;
        if (nValue != 0 || nKind > 3) abort();
        if ((nType & 0x80u) != 0 && !m_bContainer) abort();
        if (path.empty()) abort();
        m_vecPaths.push_back(path);
    }
    bool m_bContainer = false;
    std::vector<std::string> m_vecPaths;
};

int CountOpenFds()
{
    int n = 0;
    DIR* pDir = opendir("/proc/self/fd");
    if (pDir == nullptr) abort();
    while (struct dirent* pEntry = readdir(pDir))
        n += (pEntry->d_name[0] != '.');
    closedir(pDir);
    return n;
}

int OpenOrDie(const std::string& path, int flags)
{
    int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) abort();
    return fd;
}

struct Harness {
    std::string strDir;
    std::string strSwapPath;  // registered with the host engine; its inode takes turns
    std::string strSwapA, strSwapB;
    bool bSwapIsA = true;     // which inode strSwapPath has now
    int fdBase[4];            // marked file, swap inode A, swap inode B, the directory
    ScriptedMonitor monitor;  // registers itself as the agent's monitor
    CFanotify host;
    CFanotify container;
    CheckingHandler hostHandler;
    CheckingHandler containerHandler;

    Harness()
    {
        agent::SetLogToNothing();
        // Room for a dup per record of the largest input, past the walk's bound of 1024.
        struct rlimit limit;
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
            limit.rlim_cur = limit.rlim_max;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        const char* base = getenv("TMPDIR");
        strDir = std::string(base != nullptr ? base : "/tmp") + "/fanotify-fuzz-XXXXXX";
        if (mkdtemp(&strDir[0]) == nullptr) abort();
        const std::string strMarked = strDir + "/marked";
        strSwapPath = strDir + "/swap";
        strSwapA = strDir + "/swap.a";
        strSwapB = strDir + "/swap.b";
        close(OpenOrDie(strMarked, O_WRONLY | O_CREAT));
        close(OpenOrDie(strSwapA, O_WRONLY | O_CREAT));
        close(OpenOrDie(strSwapB, O_WRONLY | O_CREAT));
        if (link(strSwapA.c_str(), strSwapPath.c_str()) != 0) abort();  // swap is inode A
        fdBase[0] = OpenOrDie(strMarked, O_RDONLY);
        fdBase[1] = OpenOrDie(strSwapA, O_RDONLY);
        fdBase[2] = OpenOrDie(strSwapB, O_RDONLY);
        fdBase[3] = OpenOrDie(strDir, O_RDONLY | O_DIRECTORY);

        containerHandler.m_bContainer = true;
        container.SetContainerInstanceFlag(true);
        pfnFanotifyInit = reinterpret_cast<PfnFanotifyInit>(dlsym(RTLD_DEFAULT, "fanotify_init"));
        pfnFanotifyMark = reinterpret_cast<PfnFanotifyMark>(dlsym(RTLD_DEFAULT, "fanotify_mark"));
        // Groups without threads: nothing reads them, and the harness makes no event they mark.
        if (host.Open() && container.Open()) {
            int nErrno = 0;
            std::list<stProcFileNode> rules(3);
            auto it = rules.begin();
            it->strPath = strMarked, it->nEventMask = 3, ++it;
            it->strPath = strSwapPath, it->nEventMask = 3, ++it;
            it->strPath = strDir, it->nEventMask = 2;
            host.SetFileNotify(&hostHandler, rules, nErrno, true);
            std::list<stProcFileNode> containerRules(1);
            containerRules.front().strPath = "/proc/" + std::to_string(getpid()) + "/root" + strDir;
            containerRules.front().nEventMask = 3;
            containerRules.front().nContainerInitPid = static_cast<unsigned int>(getpid());
            container.SetFileNotify(&containerHandler, containerRules, nErrno, true);
        }
        SwapInode();  // the host table now holds inode A for a path that leads to B
    }

    void SwapInode()
    {
        const std::string strTmp = strDir + "/swap.tmp";
        if (link(bSwapIsA ? strSwapB.c_str() : strSwapA.c_str(), strTmp.c_str()) != 0) abort();
        if (rename(strTmp.c_str(), strSwapPath.c_str()) != 0) abort();
        bSwapIsA = !bSwapIsA;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Harness* s_pHarness = new Harness();  // lives for the whole run
    Harness& h = *s_pHarness;

    std::vector<unsigned char> buf(data, data + size);
    std::vector<int> vecDups;
    size_t nPos = 0;
    // Every well-formed record: past its bound of 1024 the walk still closes what records carry.
    while (size - nPos >= kMetadataSize) {
        fanotify_event_metadata meta;
        memcpy(&meta, buf.data() + nPos, kMetadataSize);
        if (meta.event_len < kMetadataSize || meta.event_len > size - nPos) break;
        if (meta.fd >= 0) {
            meta.fd = dup(h.fdBase[static_cast<unsigned int>(meta.fd) % 4]);
            if (meta.fd >= 0) vecDups.push_back(meta.fd);
            memcpy(buf.data() + nPos + offsetof(fanotify_event_metadata, fd), &meta.fd, sizeof(meta.fd));
        }
        nPos += meta.event_len;
    }

    // The low byte of the first record's pid picks the engine and whether the CPU monitor asks
    // for relief (one input in four), so both follow the input without changing its format.
    const unsigned char bySelect = size > offsetof(fanotify_event_metadata, pid)
                                       ? data[offsetof(fanotify_event_metadata, pid)]
                                       : static_cast<unsigned char>(size);
    const bool bContainer = (bySelect & 1) != 0;
    CFanotify& engine = bContainer ? h.container : h.host;
    CheckingHandler& handler = bContainer ? h.containerHandler : h.hostHandler;
    handler.m_vecPaths.clear();
    h.monitor.m_bRelief = (bySelect & 6) == 6;

    const int nBefore = CountOpenFds();
    engine.ProcEventBuffer(buf.data(), buf.size());
    for (int fd : vecDups) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) abort();  // an event's descriptor left open
    }
    if (CountOpenFds() != nBefore - static_cast<int>(vecDups.size())) abort();  // closed another one

    // A report under the registered path means the audit moved its entry to the current inode:
    // swap again, so the next event on the old inode is a replacement once more.
    for (const std::string& path : handler.m_vecPaths) {
        if (!bContainer && path == h.strSwapPath) {
            h.SwapInode();
            break;
        }
    }
    return 0;
}
