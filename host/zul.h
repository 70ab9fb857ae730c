// The agent's utility library as the watch library uses it: logger, locks, threads, string and
// file helpers, sleep and tick clock. The agent implements every operation declared here.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "host/Singleton.h"

// Default visibility: one set of symbols for the library and an agent built with -fvisibility=hidden.
#pragma GCC visibility push(default)

namespace zul {

enum ZulLogLevel {
    ZUL_LOG_FATAL = 0,
    ZUL_LOG_CRITICAL = 1,
    ZUL_LOG_ERROR = 2,
    ZUL_LOG_WARN = 3,
    ZUL_LOG_INFO = 4,
    ZUL_LOG_DEBUG = 5,
};

class CLogMessage {
public:
    static CLogMessage* GetInstance();

    /// printf-style; callers pass one trailing "" after the format's own arguments.
    void log(ZulLogLevel level, const char* source, int line, const char* format, ...);
    void WriteLogMessage(const std::string& message, ZulLogLevel level);

private:
    CLogMessage() = default;
};

/// Recursive: the directory audit takes the node-cache lock again on the thread holding it.
class CMutexUtil {
public:
    CMutexUtil();
    ~CMutexUtil();
    CMutexUtil(const CMutexUtil&) = delete;
    CMutexUtil& operator=(const CMutexUtil&) = delete;

    void Lock();
    void Unlock();

private:
    std::recursive_mutex m_mutex;
};

class CMutexLockUtil {
public:
    explicit CMutexLockUtil(CMutexUtil* pMutex);
    ~CMutexLockUtil();
    CMutexLockUtil(const CMutexLockUtil&) = delete;
    CMutexLockUtil& operator=(const CMutexLockUtil&) = delete;

private:
    CMutexUtil* m_pMutex;
};

class CReadWriteLockUtil {
public:
    CReadWriteLockUtil();
    ~CReadWriteLockUtil();
    CReadWriteLockUtil(const CReadWriteLockUtil&) = delete;
    CReadWriteLockUtil& operator=(const CReadWriteLockUtil&) = delete;

    void ReadLock();
    void ReadUnlock();
    void WriteLock();
    void WriteUnlock();

private:
    std::shared_mutex m_mutex;
};

class CReadLockUtil {
public:
    explicit CReadLockUtil(CReadWriteLockUtil* pLock);
    ~CReadLockUtil();
    CReadLockUtil(const CReadLockUtil&) = delete;
    CReadLockUtil& operator=(const CReadLockUtil&) = delete;

private:
    CReadWriteLockUtil* m_pLock;
};

class CWriteLockUtil {
public:
    explicit CWriteLockUtil(CReadWriteLockUtil* pLock);
    ~CWriteLockUtil();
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

    virtual void run() = 0;

    bool startThread();
    bool IsThreadRunning();
    void waitForThreadFinish();
    static void SetThreadName(const std::string& name);

private:
    void ThreadMain();

    std::mutex m_mutexThread;
    std::thread m_thread;
    std::atomic<bool> m_bRunning;
};

class CStringUtil {
public:
    /// bCaseSensitive true: byte-for-byte; false: ASCII case folded.
    static bool stringEqual(const std::string& a, const std::string& b, bool bCaseSensitive);
    static bool stringStartWith(const std::string& str, const std::string& prefix, bool bCaseSensitive);
};

class CFileInfo {
public:
    explicit CFileInfo(const std::string& path);

    bool exists() const;
    bool isDir() const;
    /// Joined to the working directory when relative, "." and ".." segments and repeated or
    /// trailing slashes removed; symbolic links are not resolved.
    std::string absoluteFilePath() const;

private:
    std::string m_strPath;
};

class CToolUtil {
public:
    static void msleep(uint64_t milliseconds);
};

/// Millisecond tick that never decreases. The agent installs one instance before the library is used.
class CGetTickClock : public CSingleton<CGetTickClock> {
public:
    CGetTickClock();
    ~CGetTickClock() override;
    virtual uint64_t GetClock();

protected:
    virtual uint64_t ReadClock();
    CReadWriteLockUtil m_lockClock;
};

}  // namespace zul

#pragma GCC visibility pop
