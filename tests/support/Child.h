// Running a fixture in a forked child (for a private mount or user namespace, dropped
// privileges or an exec), and reading what the kernel says about this process's descriptors.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace testutil {

// Runs fn in a forked child and returns what it returned: empty for success, otherwise the
// reason of its failure; a text beginning with "SKIP:" asks the caller to skip. A child that
// crashes, or runs past the timeout (it is killed), is a failure too.
inline std::string RunInChild(const std::function<std::string()>& fn, int nTimeoutSec = 60)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        close(fds[0]);
        std::string strResult;
        try {
            strResult = fn();
        } catch (const std::exception& e) {
            strResult = std::string("exception: ") + e.what();
        } catch (...) {
            strResult = "unknown exception";
        }
        size_t nDone = 0;
        while (nDone < strResult.size()) {
            ssize_t n = write(fds[1], strResult.data() + nDone, strResult.size() - nDone);
            if (n <= 0) break;
            nDone += static_cast<size_t>(n);
        }
        _exit(strResult.empty() ? 0 : 1);  // no exit handlers: they belong to the parent
    }
    close(fds[1]);
    std::string strOut;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(nTimeoutSec);
    bool bTimedOut = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            bTimedOut = true;
            break;
        }
        struct pollfd pfd = {fds[0], POLLIN, 0};
        int nReady = poll(&pfd, 1, static_cast<int>(left.count()));
        if (nReady < 0 && errno == EINTR) continue;
        if (nReady <= 0) {
            bTimedOut = nReady == 0;
            break;
        }
        char buf[512];
        ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n <= 0) break;
        strOut.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (bTimedOut) kill(pid, SIGKILL);
    int nStatus = 0;
    while (waitpid(pid, &nStatus, 0) < 0 && errno == EINTR) {
    }
    if (bTimedOut) return "child timed out after " + std::to_string(nTimeoutSec) + " s; " + strOut;
    if (WIFSIGNALED(nStatus)) return "child killed by signal " + std::to_string(WTERMSIG(nStatus)) + "; " + strOut;
    if (WEXITSTATUS(nStatus) != 0 && strOut.empty()) return "child exited " + std::to_string(WEXITSTATUS(nStatus));
    return strOut;
}

// The test binary run again, for one test, inside a user namespace that unshare(1) makes:
// for processes that cannot unshare one themselves (a forked child under ThreadSanitizer has
// the sanitizer's thread back, and unshare needs a single thread). The run inside sees
// strEnvName set to strEnvValue, does its work, and prints its verdict with PrintVerdict.
// Returns that verdict (empty for success), or "NO_USERNS" when no such run could be made.
inline const char* VerdictMark()
{
    return "child-verdict:";
}

inline void PrintVerdict(const std::string& strVerdict)
{
    printf("%s%s\n", VerdictMark(), strVerdict.c_str());
    fflush(stdout);
}

inline std::string RerunInUserNamespace(const std::string& strTest, const std::string& strEnvName,
                                        const std::string& strEnvValue)
{
    char szSelf[4096];
    ssize_t n = readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1);
    if (n <= 0) return "NO_USERNS";
    szSelf[n] = '\0';
    std::vector<std::string> vecArgs = {"unshare", "--user", "--map-root-user", szSelf, "--gtest_filter=" + strTest};
    std::vector<char*> vecArgv;
    for (std::string& strArg : vecArgs)
        vecArgv.push_back(&strArg[0]);
    vecArgv.push_back(nullptr);
    std::vector<std::string> vecEnvStore;
    for (char** pp = environ; *pp != nullptr; ++pp)
        vecEnvStore.push_back(*pp);
    vecEnvStore.push_back(strEnvName + "=" + strEnvValue);
    std::vector<char*> vecEnv;
    for (std::string& strVar : vecEnvStore)
        vecEnv.push_back(&strVar[0]);
    vecEnv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return "NO_USERNS";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    pid_t pid = 0;
    int nErr = posix_spawnp(&pid, "unshare", &actions, nullptr, vecArgv.data(), vecEnv.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string strOut;
    char buf[512];
    while (nErr == 0 && (n = read(fds[0], buf, sizeof(buf))) > 0)
        strOut.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    if (nErr != 0) return "NO_USERNS";
    int nStatus = 0;
    waitpid(pid, &nStatus, 0);
    size_t nMark = strOut.find(VerdictMark());
    if (nMark == std::string::npos) {
        // Either unshare refused (the binary never ran) or the run died before its verdict.
        if (strOut.find("Running main()") == std::string::npos) return "NO_USERNS";
        return "the run in the user namespace died (status " + std::to_string(nStatus) + ")";
    }
    nMark += strlen(VerdictMark());
    return strOut.substr(nMark, strOut.find('\n', nMark) - nMark);
}

// Target of a descriptor of this process ("anon_inode:inotify", a path, ...); empty if none.
inline std::string FdTarget(int fd)
{
    char buf[4096];
    std::string strLink = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(strLink.c_str(), buf, sizeof(buf));
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Watches the kernel holds on this process's inotify descriptors (counted in fdinfo).
inline int KernelInotifyWatchCount()
{
    int nWatches = 0;
    DIR* pDir = opendir("/proc/self/fd");
    if (pDir == nullptr) return -1;
    while (struct dirent* pEntry = readdir(pDir)) {
        if (pEntry->d_name[0] == '.') continue;
        int fd = atoi(pEntry->d_name);
        if (FdTarget(fd) != "anon_inode:inotify") continue;
        std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
        std::string strLine;
        while (std::getline(info, strLine))
            nWatches += strLine.rfind("inotify wd:", 0) == 0;
    }
    closedir(pDir);
    return nWatches;
}

}  // namespace testutil

// In a child body: fail with a message unless the condition holds.
#define CHILD_CHECK(cond)                                                                      \
    do {                                                                                       \
        if (!(cond)) return std::string(__FILE__ ":") + std::to_string(__LINE__) + ": " #cond; \
    } while (0)
