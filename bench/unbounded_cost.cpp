// What a tree on fanotify file-system marks costs (CFileWatch::SetUnboundedTrees), through the
// facade with the stand-in agent: setup for a tree of 50,550 directories, the reader's CPU per
// event outside and inside the tree, the writers' cost on the marked file system against an
// unmarked one, the memory of the handle cache, and the reader's CPU over a quiet spell on the
// machine's root file system (with whatever else runs there). Needs root; runs in a private
// mount namespace of its own, on tmpfs mounts that go with it.
// Usage: unbounded_cost            (the measurements)
//        unbounded_cost background (the last one alone)
//        unbounded_cost write DIR N [FLAT]   (a writer: N files created, written, closed in DIR,
//                                             or with FLAT=0 one in each of DIR's subdirectories)
#include <dirent.h>
#include <malloc.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fanotify/FanotifyTree.h"
#include "filewatch/FileWatch.h"
#include "filewatch/FileWatchEventHandler.h"
#include "filewatch/FileWatchPrivate.h"
#include "filewatch/unbounded/UnboundedTrees.h"

// Measures what the file-system mark costs by bracketing work between snapshots: the reader
// thread's CPU time, the engine's record count and the heap are read before and after a load, and
// the differences are printed. The load comes from this same binary, started again in its write
// mode, so main serves both roles. CountingHandler links the two sides: WaitForMarker has a shell
// write a file in the watched tree and polls the handler's count until it is reported, which shows
// how far the reader has got. Snapshots therefore belong after a marker, and the watch must be
// cleared before its handler goes.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const int kFiles = 20000;
const int kWriterReps = 5;

// The counters are atomic because WaitForMarker polls them from the main thread while the library
// delivers callbacks.
class CountingHandler : public CFileWatchEventHandler {
public:
    void OnFileChangeByPid(const std::string& path, enFileChangeType, uint32_t) override
    {
        ++m_nCalls;
        // The size test comes first because size() - 7 would wrap on a shorter path and compare
        // would throw. The slash is part of the match, so "/a/marker" counts and "/a/xmarker" does
        // not.
        if (path.size() >= 7 && path.compare(path.size() - 7, 7, "/marker") == 0) ++m_nMarkers;
    }
    std::atomic<uint64_t> m_nCalls{0};
    std::atomic<uint64_t> m_nMarkers{0};
};

// The result becomes the process's exit status, and RunWriter ends the whole run on anything but
// 0, so a half-finished load never enters the figures.
int Writer(const char* pszDir, int nFiles, bool bFlat)
{
    std::vector<std::string> vecDirs;
    if (!bFlat) {
        DIR* pDir = opendir(pszDir);
        if (pDir == nullptr) return 1;
        while (struct dirent* pEntry = readdir(pDir)) {
            if (pEntry->d_name[0] != '.') vecDirs.push_back(std::string(pszDir) + "/" + pEntry->d_name);
        }
        closedir(pDir);
    }
    for (int i = 0; i < nFiles; ++i) {
        // Without bFlat the files go round the subdirectories in readdir order. With 1000 files
        // and the 1010 directories of a branch the index never wraps, so each file lands in a
        // directory of its own.
        const std::string strPath = bFlat ? std::string(pszDir) + "/f" + std::to_string(i)
                                          : vecDirs[static_cast<size_t>(i) % vecDirs.size()] + "/f";
        const int fd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, "x", 1) != 1) return 1;
        close(fd);
    }
    return 0;
}

// Must be set before the first RunWriter. It holds a path rather than a bare name because
// posix_spawn does not search PATH.
std::string g_strSelf;

// Runs the writer as a process of its own (the engine drops what its own process writes); its
// CPU seconds and wall seconds.
void RunWriter(const std::string& strDir, int nFiles, bool bFlat, double& dCpu, double& dWall)
{
    const std::string strFiles = std::to_string(nFiles);
    // The strings stay owned by the locals, which outlive the spawn. The last word must begin with
    // 0 to select the spread-out mode, as main tests just that character.
    std::vector<char*> vecArgv = {&g_strSelf[0],
                                  const_cast<char*>("write"),
                                  const_cast<char*>(strDir.c_str()),
                                  const_cast<char*>(strFiles.c_str()),
                                  const_cast<char*>(bFlat ? "1" : "0"),
                                  nullptr};
    // The wall time includes starting the process and its exit, a fixed cost spread over nFiles.
    const auto tBegin = Clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, g_strSelf.c_str(), nullptr, nullptr, vecArgv.data(), environ) != 0) exit(1);
    int nStatus = 0;
    struct rusage usage;
    // wait4 gives the usage of this one child; RUSAGE_CHILDREN would add up the earlier writers
    // and the marker shells as well.
    wait4(pid, &nStatus, 0, &usage);
    dWall = std::chrono::duration<double>(Clock::now() - tBegin).count();
    // User and system time together: 0.15 s and 0.45 s give 0.6 s.
    dCpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    if (!WIFEXITED(nStatus) || WEXITSTATUS(nStatus) != 0) {
        fprintf(stderr, "writer failed in %s\n", strDir.c_str());
        exit(1);
    }
}

// Nanoseconds on a CPU of this process's thread named strName (its schedstat), 0 if none.
uint64_t ThreadCpuNs(const std::string& strName)
{
    DIR* pDir = opendir("/proc/self/task");
    if (pDir == nullptr) return 0;
    uint64_t nNs = 0;
    while (struct dirent* pEntry = readdir(pDir)) {
        if (pEntry->d_name[0] == '.') continue;
        const std::string strTask = std::string("/proc/self/task/") + pEntry->d_name;
        std::ifstream comm(strTask + "/comm");
        std::string strComm;
        std::getline(comm, strComm);
        // The kernel keeps at most 15 characters of a thread name, so a longer strName would never
        // match.
        if (strComm != strName) continue;
        std::ifstream sched(strTask + "/schedstat");
        // The first field of schedstat is the time spent on a CPU. It is assigned, not summed, so
        // with two threads of one name the last one listed would count.
        sched >> nNs;
    }
    closedir(pDir);
    return nNs;
}

// A barrier between a load and a snapshot. The marker is written by a shell because the engine
// drops this process's own writes, and strDir must lie in the watched tree or the handler is not
// called. After 60 s it returns without telling the caller.
void WaitForMarker(CountingHandler& handler, const std::string& strDir)
{
    // Read before the shell starts; otherwise a marker reported quickly would already be in the
    // baseline and the wait would run to its limit.
    const uint64_t nBefore = handler.m_nMarkers.load();
    const std::string strMarker = strDir + "/marker";
    std::string strScript = "echo x > " + strMarker;
    std::vector<char*> vecArgv = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), &strScript[0], nullptr};
    pid_t pid = -1;
    posix_spawn(&pid, "/bin/sh", nullptr, nullptr, vecArgv.data(), environ);
    waitpid(pid, nullptr, 0);
    const auto tEnd = Clock::now() + std::chrono::seconds(60);
    while (handler.m_nMarkers.load() == nBefore && Clock::now() < tEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Takes a copy because it sorts. Five runs give index 2, the middle one; an even count would give
// the upper of the two middle values. The vector must not be empty.
double Median(std::vector<double> vec)
{
    std::sort(vec.begin(), vec.end());
    return vec[vec.size() / 2];
}

void MakeTree(const std::string& strTree)
{
    mkdir(strTree.c_str(), 0755);
    for (int b = 0; b < 50; ++b) {
        const std::string strBranch = strTree + "/b" + std::to_string(b);
        mkdir(strBranch.c_str(), 0755);
        // 50 branches of 1010 leaves are 50,500 directories, 50,550 with the branches, not
        // counting the top.
        for (int c = 0; c < 1010; ++c)
            mkdir((strBranch + "/c" + std::to_string(c)).c_str(), 0755);
    }
}

// The machine's own activity on its root file system, read for 10 s with nothing of ours.
void MeasureBackground()
{
    std::string strWhy;
    char szRootTree[] = "/var/tmp/fwunb.XXXXXX";
    if (mkdtemp(szRootTree) != nullptr) {
        CFileWatch rootWatch;
        CountingHandler rootHandler;
        if (rootWatch.Init()) {
            rootWatch.SetUnboundedTrees(true);
            // Prints nothing unless the tree really got a file-system mark. The tree itself stays
            // empty: the records come from the rest of the file system it lies on.
            if (rootWatch.AddFileWatch(&rootHandler, szRootTree) &&
                rootWatch.GetPrivate()->IsUnboundedTree(szRootTree, strWhy)) {
                CFanotifyTree& rootKernel = rootWatch.GetPrivate()->GetUnbounded().Kernel();
                const uint64_t nCpu0 = ThreadCpuNs("fanotify_tree");
                const uint64_t nRec0 = rootKernel.GetCounts().nRecords;
                std::this_thread::sleep_for(std::chrono::seconds(10));
                const uint64_t nCpu = ThreadCpuNs("fanotify_tree") - nCpu0;
                const CFanotifyTree::stCounts counts = rootKernel.GetCounts();
                const uint64_t nRec = counts.nRecords - nRec0;
                // CPU nanoseconds over 1e8 are a percentage of the 10 s spell: 50,000,000 ns is
                // 0.50%. The record count is a difference, while the resolved and unresolved
                // counts are the totals at the end.
                printf(
                    "background: the root file system gave %.0f records a second; the reader took %.2f%% of a "
                    "core (%.2f us a record; %llu directories named from their handles, %llu unnamed)\n",
                    static_cast<double>(nRec) / 10.0, static_cast<double>(nCpu) / 1e8,
                    nRec != 0 ? static_cast<double>(nCpu) / 1000.0 / static_cast<double>(nRec) : 0.0,
                    static_cast<unsigned long long>(counts.nResolved),
                    static_cast<unsigned long long>(counts.nUnresolved));
            }
            // rootHandler is declared after rootWatch and so destroyed before it; the watch has to
            // let go of it here.
            rootWatch.ClearFileWatch(&rootHandler);
            rootWatch.UnInit();
        }
        rmdir(szRootTree);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // Tested before anything else, so a writer process neither makes a namespace nor mounts
    // anything.
    if (argc >= 4 && strcmp(argv[1], "write") == 0)
        return Writer(argv[2], atoi(argv[3]), argc < 5 || argv[4][0] != '0');
    g_strSelf = argv[0][0] == '/' ? argv[0] : std::string(getcwd(nullptr, 0)) + "/" + argv[0];
    if (argc >= 2 && strcmp(argv[1], "background") == 0) {
        MeasureBackground();
        return 0;
    }
    // A new namespace still shares mount events with its parent where the mounts are shared;
    // making them all private keeps the tmpfs mounts below out of the host's view.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        fprintf(stderr, "unbounded_cost: needs root (a private mount namespace)\n");
        return 1;
    }
    char szBase[] = "/tmp/fwunb.XXXXXX";
    if (mkdtemp(szBase) == nullptr) return 1;
    const std::string strBase = szBase;
    const std::string strMarked = strBase + "/marked";
    const std::string strPlain = strBase + "/plain";
    mkdir(strMarked.c_str(), 0755);
    mkdir(strPlain.c_str(), 0755);
    // Two instances are two file systems of one kind, so a mark on the first leaves the second
    // untouched. The marked one takes about 190,000 one-byte files over the run, some 740 MiB at 4
    // KiB a page; raising kFiles or kWriterReps needs a larger size.
    if (mount("tmpfs", strMarked.c_str(), "tmpfs", 0, "size=1g") != 0 ||
        mount("tmpfs", strPlain.c_str(), "tmpfs", 0, "size=1g") != 0) {
        return 1;
    }
    const std::string strTree = strMarked + "/www";
    const std::string strOutside = strMarked + "/elsewhere";
    MakeTree(strTree);
    mkdir(strOutside.c_str(), 0755);
    mkdir((strTree + "/flat").c_str(), 0755);

    std::vector<double> vecPlainCpu;
    std::vector<double> vecMarkedCpu;
    std::vector<double> vecPlainWall;
    std::vector<double> vecMarkedWall;

    CFileWatch watch;
    CountingHandler handler;
    if (!watch.Init()) return 1;
    watch.SetUnboundedTrees(true);
    const auto tSetup = Clock::now();
    // The tree is complete by now, so the timing covers adding a watch to an existing tree; Init
    // is left out of it.
    if (!watch.AddFileWatch(&handler, strTree)) return 1;
    const double dSetupMs = std::chrono::duration<double, std::milli>(Clock::now() - tSetup).count();
    std::string strWhy;
    // Without this check a tree watched by other means would be measured under the wrong heading.
    if (!watch.GetPrivate()->IsUnboundedTree(strTree, strWhy)) {
        fprintf(stderr, "unbounded_cost: no file-system mark: %s\n", strWhy.c_str());
        return 1;
    }
    printf("setup: a tree of 50,551 directories watched in %.3f ms\n", dSetupMs);
    CFanotifyTree& kernel = watch.GetPrivate()->GetUnbounded().Kernel();

    // Reader CPU a record, outside and inside the tree.
    for (int nInside = 0; nInside < 2; ++nInside) {
        const std::string strDir = nInside ? strTree + "/flat" : strOutside;
        // Lets the reader finish earlier events first, so their cost stays out of the differences.
        // The marker goes into the tree in the outside pass too, since the handler must see it.
        WaitForMarker(handler, strTree);
        const uint64_t nCpu0 = ThreadCpuNs("fanotify_tree");
        const uint64_t nRec0 = kernel.GetCounts().nRecords;
        double dCpu = 0;
        double dWall = 0;
        mkdir((strDir + (nInside ? "/in" : "/out")).c_str(), 0755);
        RunWriter(strDir + (nInside ? "/in" : "/out"), kFiles, true, dCpu, dWall);
        WaitForMarker(handler, strTree);
        // Taken after the second marker, when the reader has worked through the writer's backlog.
        // For instance, 40 ms over 40,000 records is 1.00 us a record and 2.00 us a file.
        const uint64_t nCpu = ThreadCpuNs("fanotify_tree") - nCpu0;
        const uint64_t nRec = kernel.GetCounts().nRecords - nRec0;
        printf(
            "reader, %s the tree: %llu records for %d files created, written and closed: %.2f us a record, "
            "%.2f us a file\n",
            nInside ? "inside" : "outside", static_cast<unsigned long long>(nRec), kFiles,
            static_cast<double>(nCpu) / 1000.0 / static_cast<double>(nRec),
            static_cast<double>(nCpu) / 1000.0 / kFiles);
    }

    // Writers on the marked file system (outside the tree) and on an unmarked one, in turn.
    for (int nRep = 0; nRep < kWriterReps; ++nRep) {
        // Plain and marked runs alternate so that a drift in the machine's speed falls on both
        // alike.
        for (int nMarked = 0; nMarked < 2; ++nMarked) {
            const std::string strDir = (nMarked ? strOutside : strPlain) + "/w" + std::to_string(nRep);
            mkdir(strDir.c_str(), 0755);
            double dCpu = 0;
            double dWall = 0;
            RunWriter(strDir, kFiles, true, dCpu, dWall);
            (nMarked ? vecMarkedCpu : vecPlainCpu).push_back(dCpu);
            (nMarked ? vecMarkedWall : vecPlainWall).push_back(dWall);
        }
        // Drains the reader before the next plain run, which would otherwise compete with it for
        // the CPU.
        WaitForMarker(handler, strTree);
    }
    // Seconds for kFiles files to microseconds for one: 0.10 s is 5.00 us; against 0.12 s marked,
    // 6.00 us, the line shows +20%.
    const double dPlain = Median(vecPlainCpu) / kFiles * 1e6;
    const double dMarked = Median(vecMarkedCpu) / kFiles * 1e6;
    printf(
        "writer, a file created, written and closed (median of %d runs of %d): %.2f us CPU unmarked, %.2f us "
        "marked (%+.0f%%); wall %.2f us and %.2f us\n",
        kWriterReps, kFiles, dPlain, dMarked, (dMarked / dPlain - 1) * 100, Median(vecPlainWall) / kFiles * 1e6,
        Median(vecMarkedWall) / kFiles * 1e6);

    // The handle cache (and the handlers' verdicts) for a file in each of 50,000 directories.
    WaitForMarker(handler, strTree);
    malloc_trim(0);
    // uordblks counts bytes in allocated blocks, not resident memory.
    const size_t nHeap0 = mallinfo2().uordblks;
    const size_t nCached0 = kernel.GetCounts().nCached;
    for (int b = 0; b < 50; ++b) {
        double dCpu = 0;
        double dWall = 0;
        // One file in each of 1000 directories, so each write brings the reader a directory it has
        // to name. Over the 50 branches, 10 MB of growth for 50,000 entries would be 200 bytes
        // each.
        RunWriter(strTree + "/b" + std::to_string(b), 1000, false, dCpu, dWall);
    }
    WaitForMarker(handler, strTree);
    const size_t nHeap = mallinfo2().uordblks - nHeap0;
    const size_t nCached = kernel.GetCounts().nCached - nCached0;
    printf(
        "memory: %zu directories more in the cache, %.1f MB of heap more: %.0f bytes a directory (cache and "
        "verdicts)\n",
        nCached, static_cast<double>(nHeap) / 1e6, static_cast<double>(nHeap) / static_cast<double>(nCached));
    watch.ClearFileWatch(&handler);
    watch.UnInit();

    // Comes after the first watch is shut down because ThreadCpuNs tells readers apart by thread
    // name alone.
    MeasureBackground();
    // The mounts must go before rmdir can remove their mount points, and the files vanish with
    // them, so nothing is deleted one by one.
    umount2(strMarked.c_str(), MNT_DETACH);
    umount2(strPlain.c_str(), MNT_DETACH);
    rmdir(strMarked.c_str());
    rmdir(strPlain.c_str());
    rmdir(strBase.c_str());
    return 0;
}
