// The command's handlers: what the library reports, printed as event lines.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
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

// Directory events: "dir add|modify PATH". The files a new directory already holds when its watch
// is added (cp -r, tar x, git checkout) are listed by the library, which the command runs with
// complete reporting on, and come here as OnFileAdd like any other.
class DirReporter : public CFileWatchEventHandler {
public:
    // nEvents: the DirEvent bits (Options.h) of the lines printed; "dir delete" comes only from
    // a library asked to report deletions.
    DirReporter(EventWriter& writer, const OwnOutput& own, unsigned int nEvents);

    bool OnDirAdd(const std::string& path, bool bNewDir) override;
    void OnFileAdd(const std::string& path) override;
    void OnFileModify(const std::string& path) override;
    void OnFileDelete(const std::string& path) override;
    // Trees on file-system marks: the same lines with " pid=N comm=NAME".
    void OnFileChangeByPid(const std::string& path, enFileChangeType type, uint32_t nPid) override;

    // From now on every directory is refused (a running walk ends fast) and nothing is printed.
    void SetStopping() { m_bStopping = true; }

    uint64_t OfferedCount() const { return m_nOffered.load(); }

private:
    // The event's word, or null when it is not printed.
    const char* Printed(const std::string& path, enFileChangeType type) const;

    EventWriter& m_writer;
    const OwnOutput& m_own;
    const unsigned int m_nEvents;
    std::atomic<bool> m_bStopping;
    std::atomic<uint64_t> m_nOffered;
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
