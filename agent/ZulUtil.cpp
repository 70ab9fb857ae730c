// The agent's locks, threads, string and file helpers, sleep and tick clock.
#include <cxxabi.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "agent/AgentControl.h"
#include "agent/ServiceHook.h"
#include "base/PathChecks.h"
#include "host/zul.h"

namespace zul {

CMutexUtil::CMutexUtil() {}
CMutexUtil::~CMutexUtil() {}

void CMutexUtil::Lock()
{
    m_mutex.lock();
}

void CMutexUtil::Unlock()
{
    m_mutex.unlock();
}

// A null mutex is accepted and makes the guard do nothing; the destructor repeats the test. The
// guard keeps only the pointer, so the mutex must outlive it.
CMutexLockUtil::CMutexLockUtil(CMutexUtil* pMutex) : m_pMutex(pMutex)
{
    if (m_pMutex != nullptr) m_pMutex->Lock();
}

CMutexLockUtil::~CMutexLockUtil()
{
    if (m_pMutex != nullptr) m_pMutex->Unlock();
}

CReadWriteLockUtil::CReadWriteLockUtil() {}
CReadWriteLockUtil::~CReadWriteLockUtil() {}

// Shared mode: several readers may hold the lock at once, while a writer excludes them all. Each
// ReadLock must be paired with ReadUnlock, not WriteUnlock.
void CReadWriteLockUtil::ReadLock()
{
    m_mutex.lock_shared();
}

void CReadWriteLockUtil::ReadUnlock()
{
    m_mutex.unlock_shared();
}

void CReadWriteLockUtil::WriteLock()
{
    m_mutex.lock();
}

void CReadWriteLockUtil::WriteUnlock()
{
    m_mutex.unlock();
}

CReadLockUtil::CReadLockUtil(CReadWriteLockUtil* pLock) : m_pLock(pLock)
{
    if (m_pLock != nullptr) m_pLock->ReadLock();
}

CReadLockUtil::~CReadLockUtil()
{
    if (m_pLock != nullptr) m_pLock->ReadUnlock();
}

CWriteLockUtil::CWriteLockUtil(CReadWriteLockUtil* pLock) : m_pLock(pLock)
{
    if (m_pLock != nullptr) m_pLock->WriteLock();
}

CWriteLockUtil::~CWriteLockUtil()
{
    if (m_pLock != nullptr) m_pLock->WriteUnlock();
}

// ---------------------------------------------------------------------------------------------

CThreadUtil::CThreadUtil() : m_bRunning(false) {}

CThreadUtil::~CThreadUtil()
{
    // The derived object has asked its thread to stop; never leave a joinable thread behind.
    waitForThreadFinish();
}

namespace {

void SayThreadEnded(const char* pszWhat)
{
    // 16 bytes hold the longest Linux thread name, 15 characters and the terminator; "?" is what
    // gets logged if the name cannot be read.
    char szName[16] = "?";
    pthread_getname_np(pthread_self(), szName, sizeof(szName));
    CLogMessage::GetInstance()->log(ZUL_LOG_ERROR, "ZulUtil.cpp", __LINE__, "thread %s ended by an exception: %s",
                                    szName, pszWhat, "");
}

}  // namespace

void CThreadUtil::ThreadMain()
{
    // Declared outside the try block, so the flag is cleared on every way out, a forced unwind
    // included, and only after a handler has logged.
    struct Finished {
        std::atomic<bool>& bRunning;
        ~Finished() { bRunning = false; }
    } finished{m_bRunning};
    // An exception leaving a thread body would terminate the agent: it ends the thread, said.
    try {
        run();
    } catch (abi::__forced_unwind&) {
        // glibc aborts the whole process if a catch-all swallows the cancellation unwind, so this
        // handler must stay ahead of catch (...).
        throw;  // a cancelled thread must unwind to its end
    } catch (const std::exception& e) {
        SayThreadEnded(e.what());
    } catch (...) {
        SayThreadEnded("unknown exception");
    }
}

// True means that a thread is running, whether this call started it or an earlier one did.
bool CThreadUtil::startThread()
{
    std::lock_guard<std::mutex> lock(m_mutexThread);
    if (m_bRunning) return true;
    // Assigning to a std::thread that is still joinable calls std::terminate.
    if (m_thread.joinable()) m_thread.join();  // a finished run, not yet joined
    // Set before the thread exists: a very short run could otherwise clear the flag first, and
    // setting it afterwards would leave it true with nothing running.
    m_bRunning = true;
    try {
        m_thread = std::thread(&CThreadUtil::ThreadMain, this);
    } catch (const std::system_error&) {
        // No thread was created, so no Finished object will clear the flag.
        m_bRunning = false;
        return false;
    }
    return true;
}

bool CThreadUtil::IsThreadRunning()
{
    return m_bRunning;
}

// The mutex stays held during the join, so a startThread from another thread blocks until the run
// has ended. Called from the thread itself it returns at once, since a thread cannot join itself.
void CThreadUtil::waitForThreadFinish()
{
    std::lock_guard<std::mutex> lock(m_mutexThread);
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

// Names the calling thread, not m_thread, so it has to be called from inside run(). A longer name
// is cut because pthread_setname_np would reject it whole.
void CThreadUtil::SetThreadName(const std::string& name)
{
    // The kernel keeps 15 bytes of a thread name.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// ---------------------------------------------------------------------------------------------

namespace {
// Folds ASCII only and ignores the locale: 'A' (65) becomes 97, 'a', while the bytes of a UTF-8
// multibyte character pass unchanged.
unsigned char FoldCase(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

bool BytesEqual(const char* a, const char* b, size_t n, bool bCaseSensitive)
{
    if (bCaseSensitive) return memcmp(a, b, n) == 0;
    for (size_t i = 0; i < n; ++i) {
        if (FoldCase(static_cast<unsigned char>(a[i])) != FoldCase(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}
}  // namespace

bool CStringUtil::stringEqual(const std::string& a, const std::string& b, bool bCaseSensitive)
{
    // The sizes are compared first because BytesEqual reads the same number of bytes from both
    // buffers.
    return a.size() == b.size() && BytesEqual(a.data(), b.data(), a.size(), bCaseSensitive);
}

bool CStringUtil::stringStartWith(const std::string& str, const std::string& prefix, bool bCaseSensitive)
{
    return str.size() >= prefix.size() && BytesEqual(str.data(), prefix.data(), prefix.size(), bCaseSensitive);
}

// ---------------------------------------------------------------------------------------------

CFileInfo::CFileInfo(const std::string& path) : m_strPath(path) {}

// stat follows links, so a dangling link counts as absent.
bool CFileInfo::exists() const
{
    struct stat st;
    return !m_strPath.empty() && stat(m_strPath.c_str(), &st) == 0;
}

bool CFileInfo::isDir() const
{
    struct stat st;
    return !m_strPath.empty() && stat(m_strPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// With the working directory /srv/a, "../b//c/." is joined to "/srv/a/../b//c/."; ".." removes
// "a", the empty and "." parts are skipped, and the result is "/srv/b/c". An empty path gives the
// working directory.
std::string CFileInfo::absoluteFilePath() const
{
    // The engine asks this for every event it reports: spare the split and rebuild.
    if (IsCleanAbsolute(m_strPath)) return m_strPath;
    std::string strFull;
    if (m_strPath.empty() || m_strPath[0] != '/') {
        std::vector<char> vecCwd(4096);
        while (getcwd(vecCwd.data(), vecCwd.size()) == nullptr) {
            // ERANGE means only that the buffer is too small, so it is doubled, 4096 to 8192 and
            // so on. On other errors the path is returned as given, still relative.
            if (errno != ERANGE) return m_strPath;
            vecCwd.resize(vecCwd.size() * 2);
        }
        strFull = vecCwd.data();
        strFull.push_back('/');
    }
    strFull.append(m_strPath);

    // Lexical clean-up: no ".", "..", repeated or trailing "/"; links stay as they are.
    std::vector<std::string> vecParts;
    size_t nPos = 0;
    while (nPos < strFull.size()) {
        size_t nEnd = strFull.find('/', nPos);
        if (nEnd == std::string::npos) nEnd = strFull.size();
        std::string strPart = strFull.substr(nPos, nEnd - nPos);
        if (strPart == "..") {
            // At the root ".." has nothing to remove and is dropped: "/../x" becomes "/x".
            if (!vecParts.empty()) vecParts.pop_back();
        } else if (!strPart.empty() && strPart != ".") {
            vecParts.push_back(std::move(strPart));
        }
        nPos = nEnd + 1;
    }
    std::string strOut;
    strOut.reserve(strFull.size());
    for (const std::string& strPart : vecParts)
        strOut.append("/").append(strPart);
    return strOut.empty() ? std::string("/") : strOut;
}

// ---------------------------------------------------------------------------------------------

namespace {
agent::CServiceHook<agent::ISleeper> g_sleeper;
}

void CToolUtil::msleep(uint64_t milliseconds)
{
    // The sleep runs inside Call, so a SetSleeper made meanwhile waits until it returns. Without a
    // sleeper Call returns false and nanosleep does the work.
    if (g_sleeper.Call([&](agent::ISleeper& sleeper) { sleeper.Sleep(milliseconds); })) return;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(milliseconds / 1000);
    ts.tv_nsec = static_cast<long>((milliseconds % 1000) * 1000000);
    // An interrupted nanosleep writes the remaining time back into ts, so signals do not restart
    // the full pause.
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

// ---------------------------------------------------------------------------------------------

CGetTickClock::CGetTickClock() {}
CGetTickClock::~CGetTickClock() {}

uint64_t CGetTickClock::GetClock()
{
    CReadLockUtil lock(&m_lockClock);
    return ReadClock();
}

// Milliseconds of the monotonic clock, unaffected by changes to the wall time: 5 s and 250000000
// ns give 5250.
uint64_t CGetTickClock::ReadClock()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

namespace {
// The clock must exist before the library is used: it is created when the agent library loads.
CGetTickClock g_tickClock;
}  // namespace

}  // namespace zul

namespace agent {
// Points to a static object: the caller must not delete it.
zul::CGetTickClock* DefaultTickClock()
{
    return &zul::g_tickClock;
}

// Blocks until no call is inside the previous sleeper, which may then be destroyed; calling it
// from that sleeper's own Sleep would wait forever. Null brings back nanosleep.
void SetSleeper(ISleeper* pSleeper)
{
    zul::g_sleeper.Set(pSleeper);
}
}  // namespace agent
