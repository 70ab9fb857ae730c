// A tiny agent built against the installed tree: starts the library, watches a directory, sees a
// file appear there, and shuts down.
#include <filewatch/FileWatch.h>
#include <filewatch/FileWatchEventHandler.h>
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
}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) return 2;
    const std::string dir = argv[1];
    CFileWatch watch;
    if (CSingleton<CFileWatch>::GetInstance() != &watch || !watch.Init()) return 3;
    Handler handler;
    handler.m_strExpected = dir + "/index.php";
    if (!watch.AddFileWatch(&handler, dir)) return 4;
    for (int i = 0; i < 500 && !watch.IsFileWatched(&handler, dir); ++i)
        usleep(10000);
    FILE* f = fopen(handler.m_strExpected.c_str(), "w");
    if (f == nullptr) return 5;
    fclose(f);
    for (int i = 0; i < 500 && !handler.m_bSeen; ++i)
        usleep(10000);
    watch.ClearFileWatch(&handler);
    watch.UnInit();
    if (!handler.m_bSeen) return 6;
    puts("tiny agent: event seen");
    return 0;
}
