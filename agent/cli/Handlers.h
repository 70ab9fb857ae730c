// The command's handlers: what the library reports, printed as event lines.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/cli/EventWriter.h"
#include "filewatch/FileWatchEventHandler.h"

namespace cli {

// The files the command itself writes its output to (stdout and stderr redirected to files):
// events on them are dropped, or every line written would report itself, forever.
class OwnOutput {
public:
    OwnOutput();
    bool IsOwn(const std::string& strPath) const;

private:
    std::vector<std::string> m_vecPaths;
};

// Directory events. A directory that appears under a watched tree (cp -r, tar x, git checkout)
// may already hold files when its watch is added; inotify never reports those. So when the
// library offers a new directory, its regular files are listed and reported as "dir add", and
// once the watch exists the directory is listed again, which catches files created between the
// first listing and the watch. Files are reported once per listing identity (inode and change
// time), so the second listing repeats nothing that is unchanged.
class DirReporter : public CFileWatchEventHandler {
public:
    DirReporter(EventWriter& writer, const OwnOutput& own);

    bool OnDirAdd(const std::string& path, bool bNewDir) override;
    void OnFileAdd(const std::string& path) override;
    void OnFileModify(const std::string& path) override;

    // From now on every directory is refused (a running walk ends fast) and nothing is printed.
    void SetStopping() { m_bStopping = true; }

    // Called (without this object's lock) when a directory starts waiting for its second
    // listing, so whoever runs ProcessRelists need not poll for it. Set before any walk.
    void SetNewDirNotifier(std::function<void()> fnNotify) { m_fnNewDir = std::move(fnNotify); }

    uint64_t OfferedCount() const { return m_nOffered.load(); }
    // Monotonic milliseconds of the last OnDirAdd, 0 before the first.
    uint64_t LastOfferMs() const { return m_nLastOfferMs.load(); }

    // Directories offered between these two calls are remembered, with whether they were offered
    // on the thread that called BeginInitialWalk (the one running the walk).
    void BeginInitialWalk();
    void EndInitialWalk(std::set<std::string>& setOffered, std::set<std::string>& setOfferedHere);

    // Directories offered on the calling thread between these two calls are listed as new ones:
    // used around the audits the command runs, so a registered directory that appears, or a
    // tree that replaces one, has the files it already holds reported.
    void BeginListingWalk();
    void EndListingWalk();

    // Lists again the new directories that are watched by now (asked through isWatched, which is
    // called without any lock of this object held). A directory still not watched after
    // nGiveUpMs is listed all the same and returned, so the caller can say why.
    std::vector<std::string> ProcessRelists(const std::function<bool(const std::string&)>& isWatched,
                                            uint64_t nGiveUpMs = 5000);
    size_t TrackedDirCount();

private:
    struct FileId {
        dev_t nDev;
        ino_t nIno;
        int64_t nCtimeSec;
        int64_t nCtimeNsec;
        bool operator==(const FileId& o) const
        {
            return nDev == o.nDev && nIno == o.nIno && nCtimeSec == o.nCtimeSec && nCtimeNsec == o.nCtimeNsec;
        }
    };
    struct NewDir {
        std::map<std::string, FileId> mapReported;  // entry name -> identity last reported
        uint64_t nOfferedMs = 0;
        uint64_t nOfferSeq = 0;  // which offer the pending second listing belongs to
        bool bRelisted = false;
    };

    // Reports the regular files of strDir whose identity differs from the one last reported.
    void ListDir(const std::string& strDir, NewDir& state);

    EventWriter& m_writer;
    const OwnOutput& m_own;
    std::atomic<bool> m_bStopping;
    std::atomic<uint64_t> m_nOffered;
    std::atomic<uint64_t> m_nLastOfferMs;

    std::function<void()> m_fnNewDir;
    std::mutex m_mutex;  // taken inside the library's callbacks: never call the library under it
    std::map<std::string, NewDir> m_mapNewDirs;
    uint64_t m_nOfferSeq = 0;
    bool m_bInitialWalk = false;
    std::thread::id m_initialThread;
    std::set<std::string> m_setInitialOffered;
    std::set<std::string> m_setInitialOfferedHere;
    bool m_bListingWalk = false;
    std::thread::id m_listingThread;
};

// Proc-file events routed by the engine: "proc modify PATH".
class ProcReporter : public CFileWatchEventHandler {
public:
    ProcReporter(EventWriter& writer, const OwnOutput& own) : m_writer(writer), m_own(own) {}
    void OnFileModify(const std::string& path) override;

private:
    EventWriter& m_writer;
    const OwnOutput& m_own;
};

// Events of the command's own marks: "file open|modify PATH pid=N comm=NAME". An event that is
// both an open and a modification prints both lines, open first.
class MarkReporter : public CFileWatchEventHandler {
public:
    explicit MarkReporter(EventWriter& writer);
    using CFileWatchEventHandler::AddFileEvent;
    void AddFileEvent(unsigned int nPid, unsigned long nValue, unsigned int nType, const std::string& path) override;

    // The name of a process from /proc/PID/comm, "?" when it is gone.
    static std::string ProcessName(unsigned int nPid);

private:
    EventWriter& m_writer;
    unsigned int m_nOwnPid;
};

uint64_t MonotonicMs();

}  // namespace cli
