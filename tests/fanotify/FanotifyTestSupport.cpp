#include "tests/fanotify/FanotifyTestSupport.h"

#include <dlfcn.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "tests/support/KernelUtil.h"

namespace {

// Entered during static initialisation, while the process still has a single thread (a mount
// namespace cannot be unshared by one thread of many). Every mount and mark of the process then
// stays inside it and ends with it.
const bool g_bPrivateMounts = geteuid() == 0 && testutil::EnterPrivateMountNamespace();

typedef int (*PfnClose)(int);
PfnClose RealClose()
{
    static PfnClose s_pfn = reinterpret_cast<PfnClose>(dlsym(RTLD_NEXT, "close"));
    return s_pfn;
}
const PfnClose g_pfnResolvedAtLoad = RealClose();

const int kTrackedFds = 1 << 16;
std::atomic<bool> g_bTracking(false);
std::atomic<int> g_arrCloseCount[kTrackedFds];

}  // namespace

// Interposes the C library's close() for the whole test process: counts, then forwards.
extern "C" int close(int fd)
{
    if (g_bTracking.load(std::memory_order_relaxed) && fd >= 0 && fd < kTrackedFds) ++g_arrCloseCount[fd];
    PfnClose pfn = g_pfnResolvedAtLoad != nullptr ? g_pfnResolvedAtLoad : RealClose();
    return pfn(fd);
}

namespace fanotifytest {

bool HavePrivateMounts()
{
    return g_bPrivateMounts;
}

TmpfsMount::TmpfsMount() : m_bMounted(false)
{
    m_bMounted = mount("tmpfs", m_dir.Path().c_str(), "tmpfs", 0, "size=64m,mode=0755") == 0;
}

TmpfsMount::~TmpfsMount()
{
    if (m_bMounted) umount2(m_dir.Path().c_str(), MNT_DETACH);
}

CloseCounter::CloseCounter()
{
    for (std::atomic<int>& n : g_arrCloseCount)
        n = 0;
    g_bTracking = true;
}

CloseCounter::~CloseCounter()
{
    g_bTracking = false;
}

int CloseCounter::Count(int fd) const
{
    return fd >= 0 && fd < kTrackedFds ? g_arrCloseCount[fd].load() : 0;
}

}  // namespace fanotifytest
