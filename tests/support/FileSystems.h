// File systems for tests that need one of their own (call them inside a private mount
// namespace: see KernelUtil.h): an ext4 image on a loop device and an overlay, each unmounted
// on destruction; and a shell run as a process of its own, for writes that must not come from
// the test's process.
#pragma once

#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/TestUtil.h"

extern char** environ;

namespace testutil {

// Runs argv[0] (a full path) with argv and waits for it; its pid, or -1 when it could not run
// or did not exit with 0.
inline pid_t RunProgram(const std::vector<std::string>& vecArgs)
{
    std::vector<char*> vecArgv;
    for (const std::string& strArg : vecArgs)
        vecArgv.push_back(const_cast<char*>(strArg.c_str()));
    vecArgv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, vecArgv[0], nullptr, nullptr, vecArgv.data(), environ) != 0) return -1;
    int nStatus = 0;
    if (waitpid(pid, &nStatus, 0) != pid || !WIFEXITED(nStatus) || WEXITSTATUS(nStatus) != 0) return -1;
    return pid;
}

// /bin/sh -c strScript in a process of its own; the shell's pid (the writer of what its own
// redirections write), or -1 when the script failed.
inline pid_t RunShell(const std::string& strScript)
{
    return RunProgram({"/bin/sh", "-c", strScript});
}

// A small ext4 file system in an image file, mounted through a loop device on strDir.
class Ext4Mount {
public:
    Ext4Mount(const std::string& strImage, const std::string& strDir, const std::string& strSize = "48M",
              const std::string& strInodes = "16384")
        : m_strDir(strDir)
    {
        if (RunProgram({"/usr/bin/truncate", "-s", strSize, strImage}) < 0 ||
            RunProgram({"/usr/sbin/mkfs.ext4", "-q", "-F", "-N", strInodes, strImage}) < 0) {
            throw std::runtime_error("mkfs.ext4 failed (e2fsprogs)");
        }
        if (RunProgram({"/usr/bin/mount", "-o", "loop", strImage, strDir}) < 0) {
            throw std::runtime_error("mount -o loop failed (no loop device?)");
        }
    }
    ~Ext4Mount() { umount2(m_strDir.c_str(), MNT_DETACH); }
    Ext4Mount(const Ext4Mount&) = delete;
    Ext4Mount& operator=(const Ext4Mount&) = delete;

private:
    std::string m_strDir;
};

// An overlay on strDir, its lower, upper and work directories made under strBase (on a file
// system that takes an overlay's upper layer, such as tmpfs); strExtra adds mount options.
class OverlayMount {
public:
    OverlayMount(const std::string& strBase, const std::string& strDir, const std::string& strExtra = "")
        : m_strDir(strDir)
    {
        for (const char* pszPart : {"/lower", "/upper", "/work"})
            MakeDir(strBase + pszPart);
        std::string strOptions =
            "lowerdir=" + strBase + "/lower,upperdir=" + strBase + "/upper,workdir=" + strBase + "/work";
        if (!strExtra.empty()) strOptions += "," + strExtra;
        if (mount("overlay", strDir.c_str(), "overlay", 0, strOptions.c_str()) != 0) {
            throw std::runtime_error("mount overlay failed: " + strOptions);
        }
    }
    ~OverlayMount() { umount2(m_strDir.c_str(), MNT_DETACH); }
    OverlayMount(const OverlayMount&) = delete;
    OverlayMount& operator=(const OverlayMount&) = delete;

private:
    std::string m_strDir;
};

}  // namespace testutil
