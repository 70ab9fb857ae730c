// CPU of the engine's hot paths. Every pause goes to a sleep that only counts, so the figures
// are CPU alone; the pauses a real run would take are reported as counters beside them.
//
//   engine_bench --benchmark_filter=Pass      per-event cost of one inotify pass (and, fed from
//                                             memory, its allocations: none once warm)
//   engine_bench --benchmark_filter=Dispatch  per-event cost by number of handlers
//   engine_bench --benchmark_filter=Walk      per-directory cost of the walk
//   engine_bench --benchmark_filter=Idle      an empty cycle, and the real worker left idle
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/AgentControl.h"
#include "filewatch/FileWatchEventHandler.h"
#include "filewatch/FileWatchPrivate.h"

// Every allocation of the process, so a benchmark can report how many its loop made. The
// replacements pair malloc with free, which the compiler cannot see across the inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<uint64_t> g_nAllocations(0);
}

void* operator new(size_t nSize)
{
    ++g_nAllocations;
    if (void* p = malloc(nSize == 0 ? 1 : nSize)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept
{
    free(p);
}
void operator delete(void* p, size_t) noexcept
{
    free(p);
}

namespace {

class CountingSleep : public agent::ISleeper {
public:
    CountingSleep() { agent::SetSleeper(this); }
    ~CountingSleep() override { agent::SetSleeper(nullptr); }
    void Sleep(uint64_t nMilliseconds) override { m_nSleptMs += nMilliseconds; }
    uint64_t m_nSleptMs = 0;
};

class CountingHandler : public CFileWatchEventHandler {
public:
    void OnFileAdd(const std::string&) override { ++m_nCalls; }
    void OnFileModify(const std::string&) override { ++m_nCalls; }
    uint64_t m_nCalls = 0;
};

class BenchDir {
public:
    BenchDir()
    {
        const char* base = getenv("TMPDIR");
        std::string templ = std::string(base != nullptr ? base : "/tmp") + "/filewatch-bench-XXXXXX";
        if (mkdtemp(&templ[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
        m_strPath = templ;
    }
    ~BenchDir() { std::system(("rm -rf '" + m_strPath + "'").c_str()); }
    const std::string& Path() const { return m_strPath; }

private:
    std::string m_strPath;
};

void MustMkdir(const std::string& path)
{
    if (mkdir(path.c_str(), 0755) != 0) throw std::runtime_error("mkdir failed: " + path);
}

// An engine without worker, its directory walked, driven by ParseFileEvent.
struct DrivenEngine {
    explicit DrivenEngine(const std::string& path)
    {
        if (!engine.InitWatcher() || !engine.AddFileWatch(&handler, path)) throw std::runtime_error("no engine");
        engine.ParseFileEvent();
    }
    CFileWatchPrivate engine;
    CountingHandler handler;
};

// Real kernel events: one write to each of 100 open files gives 100 IN_MODIFY records, read,
// parsed, turned into absolute paths and dispatched in one pass.
void BM_PassKernelEvents(benchmark::State& state)
{
    const int nFiles = static_cast<int>(state.range(0));
    CountingSleep sleep;
    BenchDir dir;
    DrivenEngine driven(dir.Path());
    std::vector<int> vecFds;
    for (int i = 0; i < nFiles; ++i) {
        std::string path = dir.Path() + "/file" + std::to_string(i) + ".php";
        vecFds.push_back(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
    driven.engine.ParseFileEvent();  // the creations
    driven.handler.m_nCalls = 0;
    sleep.m_nSleptMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int fd : vecFds) {
            if (write(fd, "x", 1) != 1) state.SkipWithError("write failed");
        }
        state.ResumeTiming();
        driven.engine.ParseFileEvent();
    }
    for (int fd : vecFds)
        close(fd);
    state.SetItemsProcessed(static_cast<int64_t>(driven.handler.m_nCalls));
    state.counters["events/pass"] =
        benchmark::Counter(static_cast<double>(driven.handler.m_nCalls) / static_cast<double>(state.iterations()));
    state.counters["paused_ms/pass"] =
        benchmark::Counter(static_cast<double>(sleep.m_nSleptMs) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PassKernelEvents)->Arg(15)->Arg(100);

std::vector<unsigned char> Records(int32_t nWd, int nCount)
{
    std::vector<unsigned char> vec;
    const size_t nHeader = offsetof(inotify_event, name);
    for (int i = 0; i < nCount; ++i) {
        // Longer than a string holds without the heap, as most real names are.
        std::string name = "uploaded-file-" + std::to_string(i) + ".php";
        const uint32_t uLen = static_cast<uint32_t>(((name.size() + 1 + 15) / 16) * 16);
        const uint32_t uMask = IN_MODIFY;
        const uint32_t uCookie = 0;
        size_t nPos = vec.size();
        vec.resize(nPos + nHeader + uLen, 0);
        memcpy(&vec[nPos + offsetof(inotify_event, wd)], &nWd, sizeof(nWd));
        memcpy(&vec[nPos + offsetof(inotify_event, mask)], &uMask, sizeof(uMask));
        memcpy(&vec[nPos + offsetof(inotify_event, cookie)], &uCookie, sizeof(uCookie));
        memcpy(&vec[nPos + offsetof(inotify_event, len)], &uLen, sizeof(uLen));
        memcpy(&vec[nPos + nHeader], name.data(), name.size());
    }
    return vec;
}

// The same pass over records fed from memory: parse, path and dispatch without the kernel.
void BM_PassSyntheticRecords(benchmark::State& state)
{
    const int nEvents = static_cast<int>(state.range(0));
    CountingSleep sleep;
    BenchDir dir;
    DrivenEngine driven(dir.Path());
    Inotify* pInotify = driven.engine.GetInotify();
    std::vector<unsigned char> vec = Records(pInotify->FindWatch(dir.Path())->GetDescriptor(), nEvents);
    // One pass first: the storage a pass reuses grows to a batch once.
    pInotify->ParseEventBuffer(vec.data(), vec.size());
    driven.engine.ParseFileEvent();
    driven.handler.m_nCalls = 0;
    uint64_t nAllocs = 0;
    for (auto _ : state) {
        uint64_t nBefore = g_nAllocations;
        pInotify->ParseEventBuffer(vec.data(), vec.size());
        driven.engine.ParseFileEvent();
        nAllocs += g_nAllocations - nBefore;
    }
    state.SetItemsProcessed(static_cast<int64_t>(driven.handler.m_nCalls));
    state.counters["allocs/event"] =
        benchmark::Counter(static_cast<double>(nAllocs) / static_cast<double>(driven.handler.m_nCalls));
    // The dispatch path of a registered directory, once warm, allocates nothing.
    if (nAllocs != 0) state.SkipWithError("the pass allocated in steady state");
}
BENCHMARK(BM_PassSyntheticRecords)->Arg(15)->Arg(100);

// One event dispatched to a registry of N handlers, each with a directory of its own; either one
// of them or all of them match the path.
void BM_Dispatch(benchmark::State& state)
{
    const int nHandlers = static_cast<int>(state.range(0));
    const bool bAllMatch = state.range(1) != 0;
    CFileWatchPrivate engine;
    if (!engine.InitWatcher()) state.SkipWithError("no inotify instance");
    std::vector<std::unique_ptr<CountingHandler>> vecHandlers;
    for (int i = 0; i < nHandlers; ++i) {
        vecHandlers.emplace_back(new CountingHandler());
        std::string dir = bAllMatch ? "/srv/www" : "/srv/www" + std::to_string(i) + "/";
        engine.AddFileWatch(vecHandlers.back().get(), dir);
    }
    const std::string path = "/srv/www0/index.php";
    for (auto _ : state)
        engine.OnFileChange(path, FILE_CHANGE_MODIFY);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    uint64_t nCalls = 0;
    for (auto& h : vecHandlers)
        nCalls += h->m_nCalls;
    state.counters["calls/event"] =
        benchmark::Counter(static_cast<double>(nCalls) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Dispatch)->ArgNames({"handlers", "all_match"})->ArgsProduct({{1, 10, 100}, {0, 1}});

// The walk of a tree of N directories (top, N - 1 children) by a fresh engine, veto poll included.
void BM_WalkPerDirectory(benchmark::State& state)
{
    const int nDirs = static_cast<int>(state.range(0));
    CountingSleep sleep;
    BenchDir dir;
    for (int i = 1; i < nDirs; ++i)
        MustMkdir(dir.Path() + "/d" + std::to_string(i));
    CountingHandler handler;
    size_t nWatched = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<CFileWatchPrivate> pEngine(new CFileWatchPrivate());
        if (!pEngine->InitWatcher()) state.SkipWithError("no inotify instance");
        pEngine->AddFileWatch(&handler, dir.Path());
        state.ResumeTiming();
        pEngine->ParseFileEvent();
        state.PauseTiming();
        nWatched = pEngine->GetInotify()->GetWatchCount();
        pEngine.reset();
        state.ResumeTiming();
    }
    if (nWatched != static_cast<size_t>(nDirs)) state.SkipWithError("not every directory was watched");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * nDirs);
    state.counters["paused_ms/dir"] =
        benchmark::Counter(static_cast<double>(sleep.m_nSleptMs) / static_cast<double>(state.iterations() * nDirs));
}
BENCHMARK(BM_WalkPerDirectory)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// One worker cycle with nothing to do (its 50 ms sleep aside): the inotify pass and the
// container step, on an engine watching a directory.
void BM_IdleCycle(benchmark::State& state)
{
    CountingSleep sleep;
    BenchDir dir;
    DrivenEngine driven(dir.Path());
    driven.engine.ParseFileEvent();
    uint64_t nBefore = g_nAllocations;
    for (auto _ : state) {
        driven.engine.ParseFileEvent();
        driven.engine.ParseProcFileEvent();
    }
    state.counters["allocs/cycle"] =
        benchmark::Counter(static_cast<double>(g_nAllocations - nBefore) / static_cast<double>(state.iterations()));
    if (sleep.m_nSleptMs != 0) state.SkipWithError("an empty pass paused");
}
BENCHMARK(BM_IdleCycle);

// The real worker, started and left alone for a second of wall time: the process CPU it costs
// and its allocations, with complete reporting off (0) and on (1).
void BM_IdleWorkerPerSecond(benchmark::State& state)
{
    BenchDir dir;
    CFileWatchPrivate engine;
    CountingHandler handler;
    if (!engine.StartWatch()) state.SkipWithError("no engine");
    engine.SetCompleteReport(state.range(0) != 0);
    if (!engine.AddFileWatch(&handler, dir.Path())) state.SkipWithError("no engine");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the first walk
    const uint64_t nBefore = g_nAllocations;
    for (auto _ : state)
        std::this_thread::sleep_for(std::chrono::seconds(1));
    state.counters["allocs/s"] =
        benchmark::Counter(static_cast<double>(g_nAllocations - nBefore) / static_cast<double>(state.iterations()));
    engine.StopWatch();
}
BENCHMARK(BM_IdleWorkerPerSecond)
    ->ArgName("complete")
    ->Arg(0)
    ->Arg(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
