// CPU per fanotify event: the engine's ProcEvent and OnFileEvent path against a minimal raw
// reader of our own (mount mark, read 256 bytes, readlink of /proc/self/fd per event, close),
// on the same events, in the same run. Both drain a queue that the benchmark fills between
// measurements (timing paused): 256 writes to 256 distinct files of a tmpfs with a mount mark,
// so the kernel merges nothing and every iteration handles exactly 256 events.
//
// Needs root: the process enters a private mount namespace of its own at start, so its tmpfs
// and marks vanish with it. The CPU monitor is replaced by one that never asks for relief (the
// stand-in agent's would shed a benchmark that keeps a core busy).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/AgentControl.h"
#include "fanotify/ContainerMount.h"
#include "tests/fanotify/FanotifyTestSupport.h"

namespace {

const int kFiles = 256;

class CalmMonitor : public CMonitor {
public:
    bool IsCpuNeedLimit(int) override { return false; }
};

class CountingHandler : public CFileWatchEventHandler {
public:
    void AddFileEvent(unsigned int, unsigned long, unsigned int, const std::string& path) override
    {
        m_nBytes += path.size();  // touch the path as a real handler would
        m_nEvents.fetch_add(1, std::memory_order_relaxed);
    }
    std::atomic<uint64_t> m_nEvents{0};
    uint64_t m_nBytes = 0;
};

std::string g_strMount;
std::vector<int> g_vecWriters;

// One event per file: a one-byte write at offset 0 (FAN_MODIFY only; no open, no close).
void Produce()
{
    for (int fd : g_vecWriters) {
        if (pwrite(fd, "x", 1, 0) != 1) abort();
    }
}

bool SetUpMount()
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        fprintf(stderr, "fanotify_bench: needs CAP_SYS_ADMIN (a private mount namespace and fanotify)\n");
        return false;
    }
    char szTemplate[] = "/tmp/fanotify-bench-XXXXXX";
    if (mkdtemp(szTemplate) == nullptr || mount("tmpfs", szTemplate, "tmpfs", 0, "size=64m") != 0) {
        perror("fanotify_bench: tmpfs");
        return false;
    }
    g_strMount = szTemplate;
    for (int i = 0; i < kFiles; ++i) {
        // A realistic path length: web roots are rarely short.
        std::string path = g_strMount + "/var-www-html-site-" + std::to_string(i) + ".php";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        g_vecWriters.push_back(fd);
    }
    return true;
}

void TearDownMount()
{
    for (int fd : g_vecWriters)
        close(fd);
    umount2(g_strMount.c_str(), MNT_DETACH);
    rmdir(g_strMount.c_str());
}

// Each iteration's kFiles events, as the counter of CPU per event.
void SetCpuPerEvent(benchmark::State& state)
{
    state.counters["cpu_per_event"] =
        benchmark::Counter(kFiles, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The engine's read of the group timed on the benchmark thread, its own thread stopped: each
// iteration writes kFiles events untimed and reads until the handler has them all.
void TimeProcEvents(benchmark::State& state, CFanotify& engine, const CountingHandler& handler)
{
    CFanotifyTestPeer::StopThread(engine);
    for (auto _ : state) {
        state.PauseTiming();
        const uint64_t nTarget = handler.m_nEvents + kFiles;
        Produce();
        state.ResumeTiming();
        while (handler.m_nEvents < nTarget)
            engine.ProcEvent();
    }
    SetCpuPerEvent(state);
}

// The floor: what any fanotify reader must do per event.
void BM_RawReadLoop(benchmark::State& state)
{
    int fan = fanotify_init(FAN_CLOEXEC | FAN_NONBLOCK | FAN_CLASS_NOTIF, O_RDONLY);
    if (fan < 0 || fanotify_mark(fan, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_MODIFY, AT_FDCWD, g_strMount.c_str()) != 0) {
        state.SkipWithError("fanotify refused");
        return;
    }
    uint64_t nBytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Produce();
        state.ResumeTiming();
        int nSeen = 0;
        while (nSeen < kFiles) {
            alignas(struct fanotify_event_metadata) char buf[256];
            ssize_t len = read(fan, buf, sizeof(buf));
            if (len <= 0) continue;
            const struct fanotify_event_metadata* meta = reinterpret_cast<const struct fanotify_event_metadata*>(buf);
            for (; FAN_EVENT_OK(meta, len); meta = FAN_EVENT_NEXT(meta, len)) {
                if (meta->fd < 0) continue;
                char link[32];
                char path[4096];
                snprintf(link, sizeof(link), "/proc/self/fd/%d", meta->fd);
                ssize_t n = readlink(link, path, sizeof(path) - 1);
                close(meta->fd);
                if (n > 0) nBytes += static_cast<size_t>(n);
                ++nSeen;
            }
        }
    }
    benchmark::DoNotOptimize(nBytes);
    close(fan);
    SetCpuPerEvent(state);
}

// The engine as its thread runs it, one read at a time: ProcEvent → record walk (monitor query,
// readlink, fstat, close, inode check) → OnFileEvent → the handler.
void BM_EngineProcEvent(benchmark::State& state)
{
    CFanotify engine;
    CountingHandler handler;
    if (!engine.Init() || !engine.SetFileNotify(&handler, g_strMount, true, 0)) {
        state.SkipWithError("fanotify refused");
        return;
    }
    // A second handler with a rule that never matches, as an agent would have.
    CountingHandler other;
    const std::string otherDir = g_strMount + "/other";
    mkdir(otherDir.c_str(), 0755);
    if (!engine.SetFileNotify(&other, otherDir, false, 1)) {
        state.SkipWithError("fanotify refused");
        return;
    }
    TimeProcEvents(state, engine, handler);
    engine.RemoveFileNotify(&handler);
    engine.RemoveFileNotify(&other);
}

// The same path for files registered one by one with the list form (inode marks): each event is
// also audited, an fstat of its descriptor and a stat of its registered path.
void BM_EngineProcEventAuditedFiles(benchmark::State& state)
{
    CFanotify engine;
    CountingHandler handler;
    std::list<stProcFileNode> rules;
    for (int i = 0; i < kFiles; ++i) {
        stProcFileNode rule;
        rule.strPath = g_strMount + "/var-www-html-site-" + std::to_string(i) + ".php";
        rule.nEventMask = 2;
        rules.push_back(rule);
    }
    int nErrno = 0;
    if (!engine.Init() || !engine.SetFileNotify(&handler, rules, nErrno, true)) {
        state.SkipWithError("fanotify refused");
        return;
    }
    TimeProcEvents(state, engine, handler);
    engine.RemoveFileNotify(&handler);
}

// The CPU clock of another thread of this process (what pthread_getcpuclockid computes).
clockid_t ThreadCpuClock(pid_t tid)
{
    return static_cast<clockid_t>((~static_cast<unsigned int>(tid) << 3) | 6);
}

pid_t FindThread(const char* pszName)
{
    pid_t found = -1;
    DIR* pDir = opendir("/proc/self/task");
    if (pDir == nullptr) return -1;
    while (struct dirent* pEntry = readdir(pDir)) {
        if (pEntry->d_name[0] == '.') continue;
        std::string path = std::string("/proc/self/task/") + pEntry->d_name + "/comm";
        FILE* f = fopen(path.c_str(), "re");
        if (f == nullptr) continue;
        char szComm[32] = {0};
        if (fgets(szComm, sizeof(szComm), f) != nullptr && strncmp(szComm, pszName, strlen(pszName)) == 0) {
            found = atoi(pEntry->d_name);
        }
        fclose(f);
    }
    closedir(pDir);
    return found;
}

// The whole "Fanotify" thread, epoll_wait and its per-turn checks included: CPU of that thread
// alone (manual time), per event, while the benchmark thread writes and waits.
void BM_EngineThread(benchmark::State& state)
{
    CFanotify engine;
    CountingHandler handler;
    if (!engine.Init() || !engine.SetFileNotify(&handler, g_strMount, true, 0)) {
        state.SkipWithError("fanotify refused");
        return;
    }
    pid_t tid = -1;
    for (int i = 0; i < 1000 && tid < 0; ++i) {
        tid = FindThread("Fanotify");
        if (tid < 0) usleep(1000);
    }
    if (tid < 0) {
        state.SkipWithError("no Fanotify thread");
        return;
    }
    const clockid_t clock = ThreadCpuClock(tid);
    for (auto _ : state) {
        const uint64_t nTarget = handler.m_nEvents + kFiles;
        struct timespec t0, t1;
        clock_gettime(clock, &t0);
        Produce();
        while (handler.m_nEvents < nTarget)
            sched_yield();
        clock_gettime(clock, &t1);
        state.SetIterationTime((t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) * 1e-9);
    }
    SetCpuPerEvent(state);
    engine.RemoveFileNotify(&handler);
}

// The container engine's own step per event: the mount identity of the event's descriptor (one
// statx) looked up among the recorded container mounts. Argument: how many other mounts are
// recorded (a host running a few hundred containers has thousands).
void BM_ContainerMountLookup(benchmark::State& state)
{
    const int fd = open(g_strMount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    fanotify_mount::CContainerMountTable table;
    const uint64_t nMountId = fanotify_mount::MountIdOf(fd);
    if (fd < 0 || nMountId == 0) {
        state.SkipWithError("no mount identity");
        return;
    }
    for (int64_t i = 1; i <= state.range(0); ++i)
        table.Record(nMountId + static_cast<uint64_t>(i), static_cast<uint32_t>(i));
    table.Record(nMountId, 42);
    uint64_t nSum = 0;
    for (auto _ : state)
        nSum += table.FindInitPid(fd);
    benchmark::DoNotOptimize(nSum);
    close(fd);
}

// Counts the events that name the container of their mount.
class AttributingHandler : public CountingHandler {
public:
    void AddFileEvent(unsigned int nPid, unsigned long nValue, unsigned int nType, const std::string& path) override
    {
        if (nValue != 0) ++m_nAttributed;
        CountingHandler::AddFileEvent(nPid, nValue, nType, path);
    }
    uint64_t m_nAttributed = 0;
};

// The container engine's whole path, its mount marked as a container's (/proc/PID/root/..., so
// recorded and looked up for each event; argument 1) or by its plain path (nothing recorded,
// no lookup; argument 0). The difference is what attribution by mount costs an event.
void BM_ContainerEngineProcEvent(benchmark::State& state)
{
    const bool bRecorded = state.range(0) != 0;
    CFanotify engine;
    engine.SetContainerInstanceFlag(true);
    AttributingHandler handler;
    const std::string strMark = bRecorded ? "/proc/" + std::to_string(getpid()) + "/root" + g_strMount : g_strMount;
    if (!engine.Init() || !engine.SetFileNotify(&handler, strMark, true, 0)) {
        state.SkipWithError("fanotify refused");
        return;
    }
    TimeProcEvents(state, engine, handler);
    state.counters["attributed"] =
        handler.m_nEvents != 0 ? static_cast<double>(handler.m_nAttributed) / static_cast<double>(handler.m_nEvents)
                               : 0.0;
    engine.RemoveFileNotify(&handler);
}

BENCHMARK(BM_RawReadLoop)->MinTime(1.0);
BENCHMARK(BM_EngineProcEvent)->MinTime(1.0);
BENCHMARK(BM_EngineProcEventAuditedFiles)->MinTime(1.0);
BENCHMARK(BM_EngineThread)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_ContainerMountLookup)->Arg(0)->Arg(4000);
BENCHMARK(BM_ContainerEngineProcEvent)->Arg(0)->Arg(1)->MinTime(1.0);

// Prints the ratio of each engine figure to the raw loop's after the table (from the medians
// when the runs are repeated).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            auto it = run.counters.find("cpu_per_event");
            if (it == run.counters.end()) continue;
            const std::string& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                m_mapPerEvent[name] = it->second.value;
                m_setMedian.insert(name);
            } else if (run.run_type == Run::RT_Iteration && m_setMedian.count(name) == 0) {
                m_mapPerEvent[name] = it->second.value;
            }
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        auto raw = m_mapPerEvent.find("BM_RawReadLoop");
        if (raw == m_mapPerEvent.end() || raw->second <= 0) return;
        for (const auto& entry : m_mapPerEvent) {
            if (entry.first == raw->first) continue;
            printf("%s / BM_RawReadLoop: %.0f ns / %.0f ns per event = %.2f\n", entry.first.c_str(), entry.second * 1e9,
                   raw->second * 1e9, entry.second / raw->second);
        }
    }

private:
    std::map<std::string, double> m_mapPerEvent;
    std::set<std::string> m_setMedian;
};

}  // namespace

int main(int argc, char** argv)
{
    // Before any thread exists: a mount namespace cannot be unshared by one thread of many.
    if (!SetUpMount()) return 1;
    CalmMonitor* pMonitor = new CalmMonitor();  // lives to the end of the process
    (void)pMonitor;
    agent::SetLogLevel(2);  // the engine's info lines would drown the table
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    TearDownMount();
    return 0;
}
