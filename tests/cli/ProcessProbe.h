// What a test reads of the command from outside: its threads' reads, the files it holds open,
// the lines of its output file; a logrotate of that file; and a ramfs, a file system that
// neither --monitor-all marks nor --unbounded can watch whole (it gives no file handles).
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>

#include "base/UniqueFd.h"
#include "tests/cli/CommandRunner.h"
#include "tests/support/TestUtil.h"

namespace clitest {

class RamfsMount {
public:
    explicit RamfsMount(const std::string& strDir) : m_strDir(strDir)
    {
        if (mount("ramfs", strDir.c_str(), "ramfs", 0, nullptr) != 0) throw std::runtime_error("mount ramfs failed");
    }
    ~RamfsMount() { umount2(m_strDir.c_str(), MNT_DETACH); }
    RamfsMount(const RamfsMount&) = delete;
    RamfsMount& operator=(const RamfsMount&) = delete;

private:
    std::string m_strDir;
};

// The bytes the threads of pid named strThread have read so far (rchar).
inline uint64_t ThreadBytesRead(pid_t pid, const std::string& strThread)
{
    uint64_t nBytes = 0;
    const std::string strTasks = "/proc/" + std::to_string(pid) + "/task";
    UniqueDir pDir = OpenDirStream(strTasks.c_str());
    while (const dirent* pEntry = pDir != nullptr ? readdir(pDir.get()) : nullptr) {
        std::string strComm;
        std::ifstream(strTasks + "/" + pEntry->d_name + "/comm") >> strComm;
        if (strComm != strThread) continue;
        std::ifstream io(strTasks + "/" + pEntry->d_name + "/io");
        std::string strKey;
        uint64_t nValue = 0;
        while (io >> strKey >> nValue) {
            if (strKey == "rchar:") nBytes += nValue;
        }
    }
    return nBytes;
}

inline size_t LinesIn(const std::string& strFile)
{
    std::ifstream in(strFile);
    std::string strLine;
    size_t n = 0;
    while (std::getline(in, strLine))
        ++n;
    return n;
}

// The lines of strFile that start with strStart.
inline size_t LinesStartingWith(const std::string& strFile, const std::string& strStart)
{
    std::ifstream in(strFile);
    std::string strLine;
    size_t n = 0;
    while (std::getline(in, strLine)) {
        if (strLine.compare(0, strStart.size(), strStart) == 0) ++n;
    }
    return n;
}

inline bool HoldsOpen(pid_t pid, const std::string& strFile)
{
    const std::string strFds = "/proc/" + std::to_string(pid) + "/fd";
    UniqueDir pDir = OpenDirStream(strFds.c_str());
    while (const dirent* pEntry = pDir != nullptr ? readdir(pDir.get()) : nullptr) {
        char szTarget[PATH_MAX];
        const ssize_t n = readlink((strFds + "/" + pEntry->d_name).c_str(), szTarget, sizeof(szTarget));
        if (n > 0 && std::string(szTarget, static_cast<size_t>(n)) == strFile) return true;
    }
    return false;
}

// logrotate: strOutput (the command's --output) moved to strOutput.1, then SIGHUP; returns once
// the command writes to a new strOutput and no longer holds the rotated file open.
inline void RotateOutput(CommandRunner& run, const std::string& strOutput)
{
    ASSERT_EQ(rename(strOutput.c_str(), (strOutput + ".1").c_str()), 0);
    run.Signal(SIGHUP);
    ASSERT_TRUE(testutil::WaitFor([&] { return access(strOutput.c_str(), F_OK) == 0; }));
    ASSERT_TRUE(testutil::WaitFor([&] { return !HoldsOpen(run.Pid(), strOutput + ".1"); }))
        << "the rotated file is still held open";
}

}  // namespace clitest
