// Fuzzes the parser of inotify read buffers (Inotify::ParseEventBuffer, which WaitForEvents runs
// on every read) on a real instance whose watch descriptors are the small numbers a fresh
// instance gets, so records find watches, queue events and disable watches as they would.
//
// Checked on every input: each queued event has its watch and a name that fits its record;
// no more events are queued than records fit in the input.
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "agent/AgentControl.h"
#include "inotify/InotifyUtil.h"

namespace {

struct Harness {
    std::string strDir;
    Inotify inotify;
    std::vector<InotifyWatch*> vecWatches;  // owned by the instance
    InotifyWatch* pDisabled = nullptr;      // registered by path only, never enabled

    Harness()
    {
        agent::SetLogToNothing();
        const char* base = getenv("TMPDIR");
        strDir = std::string(base != nullptr ? base : "/tmp") + "/inotify-fuzz-XXXXXX";
        if (mkdtemp(&strDir[0]) == nullptr) abort();
        // Watch descriptors 1..4: the top directory, two subdirectories, and a one-shot watch.
        const char* const kSubdirs[] = {"a", "b", "oneshot", "disabled"};
        for (const char* name : kSubdirs)
            mkdir((strDir + "/" + name).c_str(), 0755);
        AddWatch(strDir, Inotify::kDirWatchMask);
        AddWatch(strDir + "/a", Inotify::kDirWatchMask);
        AddWatch(strDir + "/b", Inotify::kDirWatchMask);
        AddWatch(strDir + "/oneshot", Inotify::kDirWatchMask | IN_ONESHOT);
        pDisabled = new InotifyWatch(strDir + "/disabled", Inotify::kDirWatchMask, false);
        inotify.Add(pDisabled);
    }

    void AddWatch(const std::string& path, uint32_t mask)
    {
        InotifyWatch* pWatch = new InotifyWatch(path, static_cast<int32_t>(mask), true);
        inotify.Add(pWatch);
        vecWatches.push_back(pWatch);
    }

    // Records with IN_IGNORED, or on the one-shot watch, disable a watch although the kernel
    // still holds it: enabling it again gets the same descriptor back.
    void Reset()
    {
        for (InotifyWatch* pWatch : vecWatches) {
            if (!pWatch->IsEnabled()) pWatch->SetEnabled(true);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Harness* s_pHarness = new Harness();  // lives for the whole run
    Harness& h = *s_pHarness;
    h.Reset();

    h.inotify.ParseEventBuffer(data, size);

    const size_t kHeader = sizeof(inotify_event);
    size_t nEvents = 0;
    InotifyEvent evt;
    while (h.inotify.GetEvent(&evt)) {
        ++nEvents;
        InotifyWatch* pWatch = evt.GetWatch();
        if (pWatch == nullptr || pWatch == h.pDisabled) abort();  // only enabled watches get events
        if (evt.GetName().size() > size - kHeader) abort();       // the name lies inside its record
        if (evt.GetName().find('\0') != std::string::npos) abort();
        std::string strName = evt.GetFName();
        if (strName.compare(0, pWatch->GetPath().size() + 1, pWatch->GetPath() + "/") != 0) abort();
        std::string strTypes;
        evt.DumpTypes(strTypes);
        if ((evt.GetMask() & (IN_ALL_EVENTS | IN_IGNORED)) != 0 && strTypes.empty()) abort();
    }
    if (nEvents > size / kHeader) abort();
    return 0;
}
