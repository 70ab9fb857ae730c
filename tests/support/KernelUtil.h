// Fixtures for tests against the real kernel: privilege checks, a private mount namespace for
// the whole test process, tmpfs mounts, and a small container made with unshare(1).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/ProcUtil.h"

namespace testutil {

inline bool HasCapSysAdmin()
{
    std::ifstream status("/proc/self/status");
    std::string strLine;
    while (std::getline(status, strLine)) {
        if (strLine.compare(0, 7, "CapEff:") != 0) continue;
        uint64_t nCaps = std::stoull(strLine.substr(7), nullptr, 16);
        return (nCaps >> 21) & 1;  // CAP_SYS_ADMIN
    }
    return false;
}

// Moves the calling process into a mount namespace of its own whose mounts propagate nowhere,
// so that marks and mounts made by the tests stay with the process and vanish with it. Call it
// while the process has one thread (from a static initialiser): a thread that unshares alone
// takes the namespace alone. True when the process now has such a namespace.
inline bool EnterPrivateMountNamespace()
{
    if (unshare(CLONE_NEWNS) != 0) return false;
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Enters that namespace for the whole test process when it has CAP_SYS_ADMIN. The first call
// must come before main (from a static initialiser); the later ones answer whether it was entered.
inline bool PrivateMountNamespace()
{
    static const bool s_bEntered = HasCapSysAdmin() && EnterPrivateMountNamespace();
    return s_bEntered;
}

#define REQUIRE_PRIVATE_MOUNT_NAMESPACE()                                                                        \
    do {                                                                                                         \
        if (!testutil::PrivateMountNamespace()) GTEST_SKIP() << "needs CAP_SYS_ADMIN (private mount namespace)"; \
    } while (0)

// A tmpfs mounted on an existing directory, unmounted (lazily) on destruction.
class TmpfsMount {
public:
    explicit TmpfsMount(const std::string& strDir, const std::string& strOptions = "size=4m") : m_strDir(strDir)
    {
        if (mount("tmpfs", strDir.c_str(), "tmpfs", 0, strOptions.c_str()) != 0) {
            throw std::runtime_error("mount tmpfs failed");
        }
    }
    ~TmpfsMount() { umount2(m_strDir.c_str(), MNT_DETACH); }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

private:
    std::string m_strDir;
};

// A process started with its stdin on a pipe the test writes to; closing it ends the script's
// reads. Destruction closes the pipe, kills what is left and reaps the child.
class ScriptProcess {
public:
    explicit ScriptProcess(const std::vector<std::string>& vecArgs)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        std::vector<char*> vecArgv;
        for (const std::string& strArg : vecArgs)
            vecArgv.push_back(const_cast<char*>(strArg.c_str()));
        vecArgv.push_back(nullptr);
        m_nPid = fork();
        if (m_nPid < 0) throw std::runtime_error("fork failed");
        if (m_nPid == 0) {
            dup2(fds[0], 0);
            execv(vecArgv[0], vecArgv.data());
            _exit(127);
        }
        close(fds[0]);
        m_nWriteFd = fds[1];
    }
    ~ScriptProcess()
    {
        CloseInput();
        if (m_nPid > 0) {
            kill(m_nPid, SIGKILL);
            Wait();
        }
    }
    ScriptProcess(const ScriptProcess&) = delete;
    ScriptProcess& operator=(const ScriptProcess&) = delete;

    pid_t Pid() const { return m_nPid; }
    bool Send(const std::string& strLine)
    {
        std::string strOut = strLine + "\n";
        return m_nWriteFd >= 0 &&
               write(m_nWriteFd, strOut.data(), strOut.size()) == static_cast<ssize_t>(strOut.size());
    }
    void CloseInput()
    {
        if (m_nWriteFd >= 0) close(m_nWriteFd);
        m_nWriteFd = -1;
    }
    // Reaps the child; its exit status, or -1.
    int Wait()
    {
        if (m_nPid <= 0) return -1;
        int nStatus = 0;
        pid_t nDone = waitpid(m_nPid, &nStatus, 0);
        m_nPid = -1;
        return nDone > 0 ? nStatus : -1;
    }

private:
    pid_t m_nPid = -1;
    int m_nWriteFd = -1;
};

// Parent pid of a process, or 0.
inline unsigned int ParentPid(unsigned int nPid)
{
    std::ifstream status("/proc/" + std::to_string(nPid) + "/status");
    std::string strLine;
    while (std::getline(status, strLine)) {
        if (strLine.compare(0, 5, "PPid:") == 0) return static_cast<unsigned int>(std::stoul(strLine.substr(5)));
    }
    return 0;
}

// The container init whose parent is the given process (unshare --fork), or 0.
inline unsigned int ContainerInitOf(unsigned int nParentPid)
{
    for (unsigned int nPid : agent::ListContainerInitPids()) {
        if (ParentPid(nPid) == nParentPid) return nPid;
    }
    return 0;
}

// A container as any runtime makes one: sh as pid 1 of a new pid namespace, in a new mount
// namespace where strSetUp has already run (so its mounts exist before the container does),
// running strScript with its stdin on the test's pipe.
inline std::vector<std::string> ContainerArgs(const std::string& strSetUp, const std::string& strScript)
{
    return {"/usr/bin/unshare",
            "--mount",
            "--propagation",
            "private",
            "/bin/sh",
            "-c",
            strSetUp + " && exec /usr/bin/unshare --pid --fork /bin/sh -c '" + strScript + "'"};
}

}  // namespace testutil
