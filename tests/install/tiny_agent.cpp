// A tiny agent built against the installed tree, as agents often are, with -fvisibility=hidden:
// it must see the facade it made and the host driver the library made through the same
// singletons as the library, then watch a directory with complete reporting on, see a file
// appear there and every file of the trees a deployment writes into it (a nested directory made
// and written at once, a copied tree of 300 files).
#include <filewatch/FileWatch.h>
#include <filewatch/FileWatchEventHandler.h>
#include <filewatch/FileWatchPrivate.h>
#include <filewatch/fanotify/FanotifyHost.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

namespace {
class Handler : public CFileWatchEventHandler {
public:
    void OnFileAdd(const std::string& path) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_setExpected.erase(path);
    }
    void Expect(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_setExpected.insert(path);
    }
    size_t Left()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_setExpected.size();
    }

private:
    std::mutex m_mutex;
    std::set<std::string> m_setExpected;
};

int Fail(int nStatus, const char* pszWhat)
{
    fprintf(stderr, "tiny agent: %s\n", pszWhat);
    return nStatus;
}

bool WaitSeen(Handler& handler)
{
    for (int i = 0; i < 6000 && handler.Left() != 0; ++i)
        usleep(10000);
    return handler.Left() == 0;
}

// 20 directories of 15 files under src/tree; their paths once copied into dir are expected.
bool MakeTree(const std::string& src, const std::string& dir, Handler& handler)
{
    if (mkdir(src.c_str(), 0755) != 0 || mkdir((src + "/tree").c_str(), 0755) != 0) return false;
    for (int i = 0; i < 20; ++i) {
        const std::string sub = "/tree/s" + std::to_string(i);
        if (mkdir((src + sub).c_str(), 0755) != 0) return false;
        for (int j = 0; j < 15; ++j) {
            const std::string file = sub + "/f" + std::to_string(j) + ".php";
            FILE* f = fopen((src + file).c_str(), "w");
            if (f == nullptr) return false;
            fclose(f);
            handler.Expect(dir + file);
        }
    }
    return true;
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) return 2;
    const std::string dir = argv[1];
    CFileWatch watch;
    if (CSingleton<CFileWatch>::GetInstance() != &watch) return Fail(3, "the facade singleton is not the facade");
    if (!watch.Init()) return Fail(3, "Init failed");
    watch.SetCompleteReport(true);
    // Made inside the library whether or not fanotify may start here (it needs CAP_SYS_ADMIN).
    bool bFanotify = watch.GetPrivate()->InitFanotifyWatcher();
    CFanotifyHost* pHost = CSingleton<CFanotifyHost>::GetInstance();
    if (pHost == nullptr) return Fail(3, "the host driver singleton is null");
    if (bFanotify && !pHost->IsWorking()) return Fail(3, "the host driver started but does not work");

    Handler handler;
    if (!watch.AddFileWatch(&handler, dir)) return Fail(4, "AddFileWatch failed");
    for (int i = 0; i < 1000 && !watch.IsFileWatched(&handler, dir); ++i)
        usleep(10000);
    handler.Expect(dir + "/index.php");
    FILE* f = fopen((dir + "/index.php").c_str(), "w");
    if (f == nullptr) return Fail(5, "cannot create the file");
    fclose(f);
    if (!WaitSeen(handler)) return Fail(6, "no OnFileAdd for the file");
    printf("tiny agent: event seen (fanotify %s)\n", bFanotify ? "started" : "not available");

    const std::string src = dir + ".src";
    if (!MakeTree(src, dir, handler)) return Fail(7, "cannot make the tree to copy");
    handler.Expect(dir + "/a/b/c/x.php");
    const std::string cmd =
        "mkdir -p '" + dir + "/a/b/c' && echo > '" + dir + "/a/b/c/x.php' && cp -a '" + src + "/tree' '" + dir + "/'";
    if (system(cmd.c_str()) != 0) return Fail(8, "the copy failed");
    const bool bAll = WaitSeen(handler);
    if (!bAll) fprintf(stderr, "tiny agent: %zu of 301 files of the new trees not reported\n", handler.Left());
    watch.ClearFileWatch(&handler);
    watch.UnInit();
    if (!bAll) return 9;
    puts("tiny agent: every file of the new trees seen");
    return 0;
}
