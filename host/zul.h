// The agent's utility library as the watch library uses it: logger, locks, threads, string and
// file helpers, sleep and tick clock. The agent implements every operation declared here.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "base/ThreadSafety.h"
#include "host/Singleton.h"

// Default visibility: one set of symbols for the library and an agent built with -fvisibility=hidden.
#pragma GCC visibility push(default)

namespace zul {

/// Log levels; the library writes 2 (error), 3 (warning) and 4 (info).
enum ZulLogLevel {
    ZUL_LOG_FATAL = 0,
    ZUL_LOG_CRITICAL = 1,
    ZUL_LOG_ERROR = 2,
    ZUL_LOG_WARN = 3,
    ZUL_LOG_INFO = 4,
    ZUL_LOG_DEBUG = 5,
};

/// The agent's logger, called from every thread of the library.
class CLogMessage {
public:
    /// The process's logger; never null while the library runs.
    static CLogMessage* GetInstance();

    /// printf-style; callers pass one trailing "" after the format's own arguments.
    void log(ZulLogLevel level, const char* source, int line, const char* format, ...);
    /// Writes one formatted line at a level.
    void WriteLogMessage(const std::string& message, ZulLogLevel level);

private:
    CLogMessage() = default;
};

/// Recursive: the directory audit takes the node-cache lock again on the thread holding it.
/// clang's thread-safety analysis sees a plain lock: it notices a re-entry within one function
/// only, where it reports one.
class FW_CAPABILITY("mutex") CMutexUtil {
public:
    CMutexUtil();
    ~CMutexUtil();
    CMutexUtil(const CMutexUtil&) = delete;
    CMutexUtil& operator=(const CMutexUtil&) = delete;

    /// Blocks until this thread holds it (again, if it holds it already).
    void Lock() FW_ACQUIRE();
    /// Once per Lock, on the thread that took it.
    void Unlock() FW_RELEASE();

private:
    std::recursive_mutex m_mutex;
};

/// Holds a CMutexUtil from construction to destruction.
class FW_SCOPED_CAPABILITY CMutexLockUtil {
public:
    explicit CMutexLockUtil(CMutexUtil* pMutex) FW_ACQUIRE(pMutex);
    ~CMutexLockUtil() FW_RELEASE();
    CMutexLockUtil(const CMutexLockUtil&) = delete;
    CMutexLockUtil& operator=(const CMutexLockUtil&) = delete;

private:
    CMutexUtil* m_pMutex;
};

/// A lock shared by readers and taken alone by a writer; not recursive.
class FW_CAPABILITY("mutex") CReadWriteLockUtil {
public:
    CReadWriteLockUtil();
    ~CReadWriteLockUtil();
    CReadWriteLockUtil(const CReadWriteLockUtil&) = delete;
    CReadWriteLockUtil& operator=(const CReadWriteLockUtil&) = delete;

    /// Shared with other readers; blocks while a writer holds it.
    void ReadLock() FW_ACQUIRE_SHARED();
    void ReadUnlock() FW_RELEASE_SHARED();
    /// Alone; blocks while anyone holds it.
    void WriteLock() FW_ACQUIRE();
    void WriteUnlock() FW_RELEASE();

private:
    std::shared_mutex m_mutex;
};

/// Holds a CReadWriteLockUtil for reading from construction to destruction.
class FW_SCOPED_CAPABILITY CReadLockUtil {
public:
    explicit CReadLockUtil(CReadWriteLockUtil* pLock) FW_ACQUIRE_SHARED(pLock);
    ~CReadLockUtil() FW_RELEASE();
    CReadLockUtil(const CReadLockUtil&) = delete;
    CReadLockUtil& operator=(const CReadLockUtil&) = delete;

private:
    CReadWriteLockUtil* m_pLock;
};

/// Holds a CReadWriteLockUtil for writing from construction to destruction.
class FW_SCOPED_CAPABILITY CWriteLockUtil {
public:
    explicit CWriteLockUtil(CReadWriteLockUtil* pLock) FW_ACQUIRE(pLock);
    ~CWriteLockUtil() FW_RELEASE();
    CWriteLockUtil(const CWriteLockUtil&) = delete;
    CWriteLockUtil& operator=(const CWriteLockUtil&) = delete;

private:
    CReadWriteLockUtil* m_pLock;
};

/// Base of the library's worker objects; the derived class supplies run() and stops it (its own
/// flag, then waitForThreadFinish) before it is destroyed.
class CThreadUtil {
public:
    CThreadUtil();
    virtual ~CThreadUtil();
    CThreadUtil(const CThreadUtil&) = delete;
    CThreadUtil& operator=(const CThreadUtil&) = delete;

    /// The thread's body.
    virtual void run() = 0;

    /// Starts a thread running run(); true when one runs already, false when it could not
    /// start. An exception out of run() ends the thread quietly.
    bool startThread();
    /// From startThread until run() has returned. Any thread.
    bool IsThreadRunning();
    /// Joins the thread; returns at once when none runs, or when called on the thread itself.
    void waitForThreadFinish();
    /// Names the calling thread ("file_watch", "Fanotify").
    static void SetThreadName(const std::string& name);

private:
    void ThreadMain();

    std::mutex m_mutexThread;
    std::thread m_thread;
    std::atomic<bool> m_bRunning;
};

/// String comparisons as the library's path matching uses them.
class CStringUtil {
public:
    /// bCaseSensitive true: byte-for-byte; false: ASCII case folded.
    static bool stringEqual(const std::string& a, const std::string& b, bool bCaseSensitive);
    /// Whether prefix is a prefix of str (no directory boundary needed).
    static bool stringStartWith(const std::string& str, const std::string& prefix, bool bCaseSensitive);
};

/// Facts about one path, read when asked.
class CFileInfo {
public:
    explicit CFileInfo(const std::string& path);

    /// stat succeeds (links followed).
    bool exists() const;
    /// It is a directory (links followed).
    bool isDir() const;
    /// Joined to the working directory when relative, "." and ".." segments and repeated or
    /// trailing slashes removed; symbolic links are not resolved.
    std::string absoluteFilePath() const;

private:
    std::string m_strPath;
};

class CToolUtil {
public:
    /// Sleeps the calling thread; every pause of the library goes through it.
    static void msleep(uint64_t milliseconds);
};

/// Millisecond tick that never decreases. The agent installs one instance before the library is used.
class CGetTickClock : public CSingleton<CGetTickClock> {
public:
    CGetTickClock();
    ~CGetTickClock() override;
    /// Milliseconds since an arbitrary start, never less than an earlier answer.
    virtual uint64_t GetClock();

protected:
    /// The underlying reading, which GetClock keeps from going backwards.
    virtual uint64_t ReadClock();
    CReadWriteLockUtil m_lockClock;
};

}  // namespace zul

#pragma GCC visibility pop
