// The command line of the filewatch command.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

struct MarkSpec {
    std::string strPath;      // as given; made absolute when the mark is placed
    unsigned int nEventMask;  // kProcFileOpenBit, kProcFileModifyBit
};

// The directory events the command prints (--event), as bits.
enum DirEvent : unsigned int {
    kDirEventAdd = 1,
    kDirEventModify = 2,
    kDirEventDelete = 4,
};

struct Options {
    std::vector<std::string> vecDirs;
    std::vector<std::string> vecProcPrefixes;
    std::vector<MarkSpec> vecMarks;
    std::vector<std::string> vecExcludes;  // POSIX extended expressions, on the whole path
    std::vector<std::string> vecIncludes;
    std::string strOutput;    // empty: stdout
    std::string strFromFile;  // DIRs one a line; "-" for stdin
    bool bMonitorAll = false;
    bool bContainers = false;
    bool bUnbounded = false;  // DIRs on file-system marks
    bool bDeletes = false;    // deletions reported: --deletes, or delete named in --event
    // The DirEvent bits printed: add and modify unless --event names others; delete too with
    // --deletes.
    unsigned int nDirEvents = kDirEventAdd | kDirEventModify;
    bool bEventListed = false;  // --event given
    bool bQuiet = false;        // no progress lines
    bool bJson = false;
    bool bTimestamps = false;
    bool bHelp = false;
    bool bVersion = false;
    uint64_t nAuditIntervalSec = 600;
    uint64_t nDurationSec = 0;  // 0: until stopped
    int nLogLevel = -1;         // -1: no agent log
};

// Fills opts from argv (and the DIRs of --from-file); on a usage error returns false with a
// one-line reason in strError.
bool ParseOptions(int argc, char** argv, Options& opts, std::string& strError);

// "PATH", "PATH:open" or "PATH:modify". Another word after the last ':' is an unknown type,
// unless the whole text names an existing file (a ':' elsewhere belongs to the path).
bool ParseMarkSpec(const std::string& strSpec, MarkSpec& mark, std::string& strError);

// "add,modify,delete" or any part of it, into DirEvent bits; an unknown or empty name is an error.
bool ParseEventList(const std::string& strList, unsigned int& nEvents, std::string& strError);

// The DIRs of a --from-file list: one a line, blank lines skipped.
bool ReadDirList(const std::string& strFile, std::vector<std::string>& vecDirs, std::string& strError);

// The --help text, built from the option table.
std::string UsageText();

}  // namespace cli
