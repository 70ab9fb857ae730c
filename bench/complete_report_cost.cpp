// What complete reporting costs an agent: the same run with the mode off and on, through the
// facade, with the agent's real pauses. A tree of 901 directories holding 10 files each (the copy must fit the budget
// of 1000) is registered and walked; a 300-file tree is copied in; then nothing happens for 10 s. Prints the process
// CPU time of each phase, the files the copy was reported for, and the anonymous memory. Usage: complete_report_cost
// off|on [SCRATCH_DIR]
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "filewatch/FileWatch.h"
#include "filewatch/FileWatchEventHandler.h"
#include "filewatch/FileWatchPrivate.h"

namespace {

using Clock = std::chrono::steady_clock;

class CountingHandler : public CFileWatchEventHandler {
public:
    explicit CountingHandler(std::string strPrefix) : m_strPrefix(std::move(strPrefix)) {}
    void OnFileAdd(const std::string& path) override { Record(path); }
    void OnFileModify(const std::string& path) override { Record(path); }
    // Distinct paths under the prefix; only those are kept, so the handler adds little memory.
    size_t Distinct()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_setPaths.size();
    }
    uint64_t Calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nCalls;
    }
    Clock::time_point Last()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_last;
    }

private:
    void Record(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (path.compare(0, m_strPrefix.size(), m_strPrefix) == 0) m_setPaths.insert(path);
        ++m_nCalls;
        m_last = Clock::now();
    }
    const std::string m_strPrefix;
    std::mutex m_mutex;
    std::set<std::string> m_setPaths;
    uint64_t m_nCalls = 0;
    Clock::time_point m_last = Clock::now();
};

double CpuMs()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
}

long StatusKb(const char* pszField)
{
    FILE* f = fopen("/proc/self/status", "re");
    if (f == nullptr) return -1;
    char szLine[256];
    long n = -1;
    const size_t nLen = strlen(pszField);
    while (fgets(szLine, sizeof(szLine), f) != nullptr) {
        if (strncmp(szLine, pszField, nLen) == 0) n = strtol(szLine + nLen, nullptr, 10);
    }
    fclose(f);
    return n;
}

void Touch(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "w");
    if (f != nullptr) fclose(f);
}

void MakeDirWithFiles(const std::string& path, int nFiles)
{
    mkdir(path.c_str(), 0755);
    for (int i = 0; i < nFiles; ++i)
        Touch(path + "/f" + std::to_string(i) + ".php");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || (strcmp(argv[1], "on") != 0 && strcmp(argv[1], "off") != 0)) {
        fprintf(stderr, "usage: complete_report_cost off|on [SCRATCH_DIR]\n");
        return 2;
    }
    const bool bOn = strcmp(argv[1], "on") == 0;
    std::string strTemplate = std::string(argc > 2 ? argv[2] : "/tmp") + "/complete-report-cost-XXXXXX";
    if (mkdtemp(&strTemplate[0]) == nullptr) return 1;
    const std::string strBase = strTemplate;
    const std::string strWww = strBase + "/www";
    MakeDirWithFiles(strWww, 10);
    for (int i = 0; i < 20; ++i) {
        const std::string strTop = strWww + "/t" + std::to_string(i);
        MakeDirWithFiles(strTop, 10);
        for (int j = 0; j < 44; ++j)
            MakeDirWithFiles(strTop + "/s" + std::to_string(j), 10);
    }
    mkdir((strBase + "/src").c_str(), 0755);
    for (int i = 0; i < 20; ++i) {
        const std::string strSub = strBase + "/src/s" + std::to_string(i);
        mkdir(strSub.c_str(), 0755);
        for (int j = 0; j < 15; ++j)
            Touch(strSub + "/f" + std::to_string(j) + ".php");
    }

    CFileWatch watch;
    if (!watch.Init()) return 1;
    watch.SetCompleteReport(bOn);
    CFileWatchPrivate* pEngine = watch.GetPrivate();
    const std::string strCopy = strWww + "/copy/";
    CountingHandler handler(strCopy);
    // Files older than the registration are not listed by the first walk: let the tree age.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    const long nAnonBefore = StatusKb("RssAnon:");
    double dCpu = CpuMs();
    Clock::time_point start = Clock::now();
    watch.AddFileWatch(&handler, strWww);
    while (pEngine->IsWalkPending() || !pEngine->IsDirWatched(strWww + "/t19/s43"))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    printf("mode %s: first walk of 901 directories (9010 files): %.1f ms CPU in %.1f s, %llu callbacks\n", argv[1],
           CpuMs() - dCpu, std::chrono::duration<double>(Clock::now() - start).count(),
           static_cast<unsigned long long>(handler.Calls()));
    printf("mode %s: anonymous memory grew by %ld KiB (RssAnon %ld KiB)\n", argv[1], StatusKb("RssAnon:") - nAnonBefore,
           StatusKb("RssAnon:"));

    // The copy is over once nothing has been reported for 3 s (or every file was).
    dCpu = CpuMs();
    start = Clock::now();
    if (system(("cp -a '" + strBase + "/src' '" + strWww + "/copy'").c_str()) != 0) return 1;
    while (handler.Distinct() < 300 && Clock::now() - std::max(start, handler.Last()) < std::chrono::seconds(3))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    printf("mode %s: copy of a 300-file tree: %zu files reported, %.1f ms CPU in %.1f s\n", argv[1], handler.Distinct(),
           CpuMs() - dCpu, std::chrono::duration<double>(Clock::now() - start).count());

    dCpu = CpuMs();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    printf("mode %s: idle: %.1f ms CPU in 10 s\n", argv[1], CpuMs() - dCpu);

    watch.ClearFileWatch(&handler);
    watch.UnInit();
    if (system(("rm -rf '" + strBase + "'").c_str()) != 0) return 1;
    return 0;
}
