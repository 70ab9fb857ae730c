// The command line of the filewatch command.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

struct MarkSpec {
    std::string strPath;      // as given; made absolute when the mark is placed
    unsigned int nEventMask;  // 1 open, 2 modify
};

struct Options {
    std::vector<std::string> vecDirs;
    std::vector<std::string> vecProcPrefixes;
    std::vector<MarkSpec> vecMarks;
    bool bMonitorAll = false;
    bool bContainers = false;
    bool bJson = false;
    bool bHelp = false;
    uint64_t nAuditIntervalSec = 600;
    uint64_t nDurationSec = 0;  // 0: until stopped
    int nLogLevel = -1;         // -1: no agent log
};

// Fills opts from argv; on a usage error returns false with a one-line reason in strError.
bool ParseOptions(int argc, char** argv, Options& opts, std::string& strError);

// "PATH", "PATH:open" or "PATH:modify" (a ':' elsewhere belongs to the path).
bool ParseMarkSpec(const std::string& strSpec, MarkSpec& mark, std::string& strError);

const char* UsageText();

}  // namespace cli
