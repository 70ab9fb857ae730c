// A web-shell detector on the filewatch library, as an agent would write it: a directory
// handler that scans every PHP file created, written or moved into the web roots, and a
// proc-file handler that reports who opens or modifies the configuration files.
//
//   webshell_detector [--seconds N] WEBROOT [CONFIG_FILE...]
//
// The configuration files need CAP_SYS_ADMIN (fanotify); without it only the web roots are
// watched. SIGINT or SIGTERM stops it.
#include <filewatch/FileWatch.h>
#include <filewatch/FileWatchEventHandler.h>
#include <filewatch/FileWatchPrivate.h>
#include <filewatch/fanotify/FanotifyHost.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::atomic<bool> g_bStop{false};
std::mutex g_mutexOut;  // the callbacks come from the worker and the fanotify thread

void Say(const char* pszFormat, const std::string& strPath, unsigned int nPid = 0)
{
    std::lock_guard<std::mutex> lock(g_mutexOut);
    printf(pszFormat, strPath.c_str(), nPid);
    fflush(stdout);
}

bool EndsWith(const std::string& s, const char* pszSuffix)
{
    size_t n = strlen(pszSuffix);
    return s.size() >= n && s.compare(s.size() - n, n, pszSuffix) == 0;
}

class WebShellDetector : public CFileWatchEventHandler {
public:
    // A veto here keeps the directory unwatched for every handler, not only this one.
    bool OnDirAdd(const std::string& path, bool /*bNewDir*/) override { return !EndsWith(path, "/.git"); }
    // With complete reporting on, the files a new directory already holds when its watch is added
    // (cp -r, tar x) come here too: the library lists them.
    void OnFileAdd(const std::string& path) override { Scan(path); }
    // Writes, closes after writing and files moved in all arrive here; one write may come twice.
    void OnFileModify(const std::string& path) override { Scan(path); }

private:
    void Scan(const std::string& path)
    {
        if (EndsWith(path, ".php")) Say("scan %s\n", path);
    }
};

class ConfigGuard : public CFileWatchEventHandler {
public:
    // nType holds bits: 1 open, 2 modification.
    void AddFileEvent(unsigned int nPid, unsigned long /*nValue*/, unsigned int nType, const std::string& path) override
    {
        if (nType & kProcFileOpenBit) Say("config %s opened by pid %u\n", path, nPid);
        if (nType & kProcFileModifyBit) Say("config %s modified by pid %u\n", path, nPid);
    }
};

void OnSignal(int)
{
    g_bStop = true;
}

}  // namespace

int main(int argc, char** argv)
{
    int nArg = 1;
    long nSeconds = 0;
    if (argc > 2 && strcmp(argv[1], "--seconds") == 0) {
        nSeconds = atol(argv[2]);
        nArg = 3;
    }
    if (nArg >= argc) {
        fprintf(stderr, "usage: webshell_detector [--seconds N] WEBROOT [CONFIG_FILE...]\n");
        return 2;
    }
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);

    CFileWatch watch;  // registers itself as CSingleton<CFileWatch>::m_pInstance
    if (!watch.Init()) {
        fprintf(stderr, "webshell_detector: cannot start inotify\n");
        return 1;
    }
    // Files written before a watch existed, events lost to a full queue, a replaced web root:
    // the library looks for them itself and reports them through the same callbacks.
    watch.SetCompleteReport(true);
    WebShellDetector detector;
    const std::string webroot = argv[nArg];
    // A byte prefix: "/srv/www" would also match "/srv/www2/..." of another registration.
    if (!watch.AddFileWatch(&detector, webroot)) {
        fprintf(stderr, "webshell_detector: the watch budget is spent\n");
        return 1;
    }

    ConfigGuard guard;
    CFanotifyHost* pHost = nullptr;
    if (nArg + 1 < argc) {
        if (watch.GetPrivate()->InitFanotifyWatcher()) {
            pHost = CSingleton<CFanotifyHost>::GetInstance();
            std::list<stProcFileNode> rules;
            for (int i = nArg + 1; i < argc; ++i) {
                stProcFileNode rule;
                rule.strPath = argv[i];
                rule.nEventMask = kProcFileOpenBit | kProcFileModifyBit;
                rules.push_back(rule);
            }
            int nErrno = 0;
            pHost->SetFileNotify(&guard, rules, nErrno, false);
        } else {
            fprintf(stderr, "webshell_detector: fanotify needs CAP_SYS_ADMIN; configuration files not watched\n");
        }
    }

    for (int i = 0; i < 3000 && !g_bStop && !watch.IsFileWatched(&detector, webroot); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Say("watching %s\n", webroot);

    auto start = std::chrono::steady_clock::now();
    auto lastAudit = start;
    while (!g_bStop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto now = std::chrono::steady_clock::now();
        if (nSeconds > 0 && now - start >= std::chrono::seconds(nSeconds)) break;
        // Puts a web root that was replaced or recreated at its path under watch again.
        if (now - lastAudit >= std::chrono::minutes(10)) {
            watch.CheckAllFileNotify(false);
            lastAudit = now;
        }
    }

    // The driver's thread may be about to call guard: take it out before guard goes.
    if (pHost != nullptr) pHost->RemoveFileNotify(&guard);
    watch.ClearFileWatch(&detector);
    watch.UnInit();
    return 0;
}
