// The files a container wrote before its mounts were marked. A mark sees only what happens after
// it exists, and a container may write in its first milliseconds, before its start has been
// reported and its mounts marked. Each mount newly marked for a container is therefore listed,
// paced, for the regular files with content written between the container's start (its init's
// creation) and the moment the mark was placed; they are reported as modifications, as the mark
// would have reported them. Mounts that are copies of the agent's own (a mount namespace cloned
// from ours, before the runtime has set up the container's own) are not listed: what was written
// there was written on the host. Internal to the engine.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/Mutex.h"
#include "base/UniqueFd.h"

class CContainerListing {
public:
    // Reports one file: the container's init pid and the path as the container's mount namespace
    // spells it. False when it cannot be taken now (a full queue): offered again at a later step.
    typedef std::function<bool(uint32_t nInitPid, const std::string& strPath)> ReportFn;

    explicit CContainerListing(ReportFn fnReport);
    CContainerListing(const CContainerListing&) = delete;
    CContainerListing& operator=(const CContainerListing&) = delete;

    // strDir ("/proc/PID/root/DIR") was just marked for the container of nInitPid: tsMarked and
    // nMountId (MountIdAt) were read just before the mark. Each mount is listed once a
    // container, at its first mark; if another mount stands at strDir by the time the listing
    // comes to it, its own mark brings its own listing.
    void Add(uint32_t nInitPid, const std::string& strDir, const struct timespec& tsMarked, uint64_t nMountId);
    // The id mountinfo lists for the mount strDir leads to; 0 when it cannot be had.
    static uint64_t MountIdAt(const std::string& strDir);
    // Lists up to nEntries directory entries; true while work is left.
    bool Step(size_t nEntries);
    bool HasWork();
    // The container is gone: its listings end, its mounts are forgotten.
    void Forget(uint32_t nInitPid);
    void Clear();
    // Files reported since the engine was made.
    uint64_t GetReportedCount() const { return m_nReported.load(); }

    // The wall time at which a process was created; false when it cannot be read.
    static bool ProcessStartTime(uint32_t nPid, struct timespec& tsStart);

private:
    struct stJob {
        uint32_t nInitPid = 0;
        std::string strInside;  // the mount point as the container sees it
        struct timespec tsSince = {0, 0};
        struct timespec tsUntil = {0, 0};
        uint64_t nMountId = 0;  // the mount that was marked
        std::string strPrefix;  // the namespace's spelling of the container's root ("" for "/")
        bool bOpened = false;
        UniqueFd mount;                      // O_PATH, on the mount point, while the job runs
        std::vector<std::string> vecDirs;    // left to read, relative to the mount point
        std::deque<std::string> dequeFiles;  // found, not reported yet (the report may refuse)
    };

    // Opens the job's mount and seeds its walk; false when there is nothing to list.
    bool Open(stJob& job) FW_REQUIRES(m_mutex);
    // Reads one directory of the job, keeping the files to report.
    void ReadDir(stJob& job, const std::string& strRel, size_t& nBudget);
    // False when a report was refused.
    bool ReportFound(stJob& job);
    bool Report(stJob& job, const std::string& strRel);
    static bool IsWrittenWithin(const struct stat& st, const stJob& job);

    ReportFn m_fnReport;
    filewatch::Mutex m_mutex;  // the jobs, the mounts listed; Step runs on one thread at a time
    std::deque<stJob> m_dequeJobs FW_GUARDED_BY(m_mutex);
    std::set<std::pair<uint32_t, uint64_t>> m_setListed FW_GUARDED_BY(m_mutex);  // (init pid, mount id)
    std::atomic<uint64_t> m_nReported{0};
};
