// A tiny agent built against the installed tree, as agents often are, with -fvisibility=hidden:
// it must see the facade it made and the host driver the library made through the same
// singletons as the library, then watch a directory and see a file appear there.
#include <filewatch/FileWatch.h>
#include <filewatch/FileWatchEventHandler.h>
#include <filewatch/FileWatchPrivate.h>
#include <filewatch/fanotify/FanotifyHost.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
class Handler : public CFileWatchEventHandler {
public:
    void OnFileAdd(const std::string& path) override
    {
        if (path == m_strExpected) m_bSeen = true;
    }
    std::string m_strExpected;
    std::atomic<bool> m_bSeen{false};
};

int Fail(int nStatus, const char* pszWhat)
{
    fprintf(stderr, "tiny agent: %s\n", pszWhat);
    return nStatus;
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) return 2;
    const std::string dir = argv[1];
    CFileWatch watch;
    if (CSingleton<CFileWatch>::GetInstance() != &watch) return Fail(3, "the facade singleton is not the facade");
    if (!watch.Init()) return Fail(3, "Init failed");
    // Made inside the library whether or not fanotify may start here (it needs CAP_SYS_ADMIN).
    bool bFanotify = watch.GetPrivate()->InitFanotifyWatcher();
    CFanotifyHost* pHost = CSingleton<CFanotifyHost>::GetInstance();
    if (pHost == nullptr) return Fail(3, "the host driver singleton is null");
    if (bFanotify && !pHost->IsWorking()) return Fail(3, "the host driver started but does not work");

    Handler handler;
    handler.m_strExpected = dir + "/index.php";
    if (!watch.AddFileWatch(&handler, dir)) return Fail(4, "AddFileWatch failed");
    for (int i = 0; i < 1000 && !watch.IsFileWatched(&handler, dir); ++i)
        usleep(10000);
    FILE* f = fopen(handler.m_strExpected.c_str(), "w");
    if (f == nullptr) return Fail(5, "cannot create the file");
    fclose(f);
    for (int i = 0; i < 1000 && !handler.m_bSeen; ++i)
        usleep(10000);
    watch.ClearFileWatch(&handler);
    watch.UnInit();
    if (!handler.m_bSeen) return Fail(6, "no OnFileAdd for the file");
    printf("tiny agent: event seen (fanotify %s)\n", bFanotify ? "started" : "not available");
    return 0;
}
