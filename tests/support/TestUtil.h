// Small fixtures shared by the suites: a temporary directory, a bounded wait, file helpers.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace testutil {

// Polls until the condition holds or the timeout passes; returns the last answer.
inline bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                    std::chrono::milliseconds step = std::chrono::milliseconds(5))
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(step);
    }
    return true;
}

inline void RemoveTree(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR* pDir = opendir(path.c_str())) {
            while (struct dirent* pEntry = readdir(pDir)) {
                std::string name = pEntry->d_name;
                if (name == "." || name == "..") continue;
                RemoveTree(path + "/" + name);
            }
            closedir(pDir);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// A fresh directory under TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
public:
    TempDir()
    {
        const char* base = getenv("TMPDIR");
        std::string templ = std::string(base != nullptr ? base : "/tmp") + "/filewatch-test-XXXXXX";
        if (mkdtemp(&templ[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
        m_strPath = templ;
    }
    ~TempDir() { RemoveTree(m_strPath); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_strPath; }
    std::string operator/(const std::string& name) const { return m_strPath + "/" + name; }

private:
    std::string m_strPath;
};

inline void WriteFile(const std::string& path, const std::string& content = "x")
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("open failed: " + path);
    if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        close(fd);
        throw std::runtime_error("write failed: " + path);
    }
    close(fd);
}

inline void MakeDir(const std::string& path)
{
    if (mkdir(path.c_str(), 0755) != 0) throw std::runtime_error("mkdir failed: " + path);
}

// A number written to, or read from, a file such as a kernel limit under /proc/sys.
inline bool WriteNumber(const char* path, unsigned long value)
{
    FILE* f = fopen(path, "we");
    if (f == nullptr) return false;
    const bool bPrinted = fprintf(f, "%lu", value) > 0;
    return (fclose(f) == 0) && bPrinted;
}

inline bool ReadNumber(const char* path, unsigned long& value)
{
    FILE* f = fopen(path, "re");
    if (f == nullptr) return false;
    const bool bOk = fscanf(f, "%lu", &value) == 1;
    fclose(f);
    return bOk;
}

// The path with every link resolved, or the path itself when it cannot be.
inline std::string RealPath(const std::string& strPath)
{
    char szBuf[PATH_MAX];
    return realpath(strPath.c_str(), szBuf) != nullptr ? std::string(szBuf) : strPath;
}

// Number of descriptors this process holds.
inline int CountOpenFds()
{
    int n = 0;
    if (DIR* pDir = opendir("/proc/self/fd")) {
        while (struct dirent* pEntry = readdir(pDir))
            n += (pEntry->d_name[0] != '.');
        closedir(pDir);
        --n;  // the directory stream itself
    }
    return n;
}

// The task directory (strProcess + "/task/<tid>") of a thread of that process with this name
// (its comm), or empty when it has none.
inline std::string TaskNamed(const std::string& strName, const std::string& strProcess = "/proc/self")
{
    std::string strFound;
    if (DIR* pDir = opendir((strProcess + "/task").c_str())) {
        while (struct dirent* pEntry = readdir(pDir)) {
            if (pEntry->d_name[0] == '.') continue;
            const std::string strTask = strProcess + "/task/" + pEntry->d_name;
            std::ifstream comm(strTask + "/comm");
            std::string strComm;
            std::getline(comm, strComm);
            if (strComm == strName) strFound = strTask;
        }
        closedir(pDir);
    }
    return strFound;
}

// Threads of this process with this name (their comm).
inline int CountThreadsNamed(const std::string& strName)
{
    int n = 0;
    if (DIR* pDir = opendir("/proc/self/task")) {
        while (struct dirent* pEntry = readdir(pDir)) {
            if (pEntry->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + pEntry->d_name + "/comm");
            std::string strComm;
            std::getline(comm, strComm);
            n += (strComm == strName);
        }
        closedir(pDir);
    }
    return n;
}

}  // namespace testutil
