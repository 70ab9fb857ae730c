#include "agent/cli/Options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace cli {

namespace {

const uint64_t kMaxSeconds = 100ull * 365 * 24 * 3600;

bool ParseSeconds(const std::string& strName, const std::string& strValue, uint64_t& nOut, std::string& strError)
{
    if (strValue.empty() || strValue.find_first_not_of("0123456789") != std::string::npos) {
        strError = strName + " wants a whole number of seconds, not '" + strValue + "'";
        return false;
    }
    errno = 0;
    unsigned long long n = strtoull(strValue.c_str(), nullptr, 10);
    if (errno != 0 || n == 0 || n > kMaxSeconds) {
        strError = strName + " wants a number of seconds from 1 to " + std::to_string(kMaxSeconds) + ", not '" +
                   strValue + "'";
        return false;
    }
    nOut = n;
    return true;
}

bool EndsWith(const std::string& s, const std::string& suffix)
{
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

bool ParseMarkSpec(const std::string& strSpec, MarkSpec& mark, std::string& strError)
{
    mark.strPath = strSpec;
    mark.nEventMask = 3;
    if (EndsWith(strSpec, ":open")) {
        mark.strPath = strSpec.substr(0, strSpec.size() - 5);
        mark.nEventMask = 1;
    } else if (EndsWith(strSpec, ":modify")) {
        mark.strPath = strSpec.substr(0, strSpec.size() - 7);
        mark.nEventMask = 2;
    }
    if (mark.strPath.empty()) {
        strError = "--mark wants PATH, PATH:open or PATH:modify, not '" + strSpec + "'";
        return false;
    }
    return true;
}

bool ParseOptions(int argc, char** argv, Options& opts, std::string& strError)
{
    bool bOptionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        std::string strArg = argv[i];
        if (bOptionsEnded || strArg.empty() || strArg[0] != '-' || strArg == "-") {
            opts.vecDirs.push_back(strArg);
            continue;
        }
        if (strArg == "--") {
            bOptionsEnded = true;
            continue;
        }
        std::string strName = strArg;
        std::string strValue;
        bool bInlineValue = false;
        size_t nEq = strArg.find('=');
        if (strArg.compare(0, 2, "--") == 0 && nEq != std::string::npos) {
            strName = strArg.substr(0, nEq);
            strValue = strArg.substr(nEq + 1);
            bInlineValue = true;
        }
        auto takeValue = [&](std::string& strOut) -> bool {
            if (bInlineValue) {
                strOut = strValue;
                return true;
            }
            if (i + 1 >= argc) {
                strError = strName + " needs a value";
                return false;
            }
            strOut = argv[++i];
            return true;
        };
        auto noValue = [&]() -> bool {
            if (!bInlineValue) return true;
            strError = strName + " takes no value";
            return false;
        };

        std::string strTaken;
        if (strName == "--help" || strName == "-h") {
            if (!noValue()) return false;
            opts.bHelp = true;
        } else if (strName == "--json") {
            if (!noValue()) return false;
            opts.bJson = true;
        } else if (strName == "--monitor-all") {
            if (!noValue()) return false;
            opts.bMonitorAll = true;
        } else if (strName == "--containers") {
            if (!noValue()) return false;
            opts.bContainers = true;
        } else if (strName == "--proc") {
            if (!takeValue(strTaken)) return false;
            if (strTaken.empty()) {
                strError = "--proc wants a path prefix";
                return false;
            }
            opts.vecProcPrefixes.push_back(strTaken);
        } else if (strName == "--mark") {
            if (!takeValue(strTaken)) return false;
            MarkSpec mark;
            if (!ParseMarkSpec(strTaken, mark, strError)) return false;
            opts.vecMarks.push_back(mark);
        } else if (strName == "--audit-interval") {
            if (!takeValue(strTaken) || !ParseSeconds(strName, strTaken, opts.nAuditIntervalSec, strError)) {
                return false;
            }
        } else if (strName == "--duration") {
            if (!takeValue(strTaken) || !ParseSeconds(strName, strTaken, opts.nDurationSec, strError)) return false;
        } else if (strName == "--log-level") {
            if (!takeValue(strTaken)) return false;
            if (strTaken.size() != 1 || strTaken[0] < '0' || strTaken[0] > '5') {
                strError = "--log-level wants a level from 0 to 5 (2 error, 3 warning, 4 info), not '" + strTaken + "'";
                return false;
            }
            opts.nLogLevel = strTaken[0] - '0';
        } else {
            strError = "unknown option '" + strName + "'";
            return false;
        }
    }
    if (opts.bHelp) return true;
    if (!opts.vecProcPrefixes.empty() && !opts.bMonitorAll && !opts.bContainers) {
        strError = "--proc routes the events of --monitor-all and --containers: add one of them";
        return false;
    }
    if (opts.vecDirs.empty() && opts.vecMarks.empty() && !opts.bMonitorAll && !opts.bContainers) {
        strError = "nothing to watch: name a DIR, or use --mark, --monitor-all or --containers";
        return false;
    }
    return true;
}

const char* UsageText()
{
    return "usage: filewatch [options] [DIR...]\n"
           "Watches directory trees (inotify) and marked files and mounts (fanotify) and prints one line\n"
           "per event: '<source> <event> <path>', source dir, proc or file, event add, modify or open.\n"
           "\n"
           "  DIR...                  web directories to watch with inotify, whole trees; a DIR that does\n"
           "                          not exist yet is watched once it appears\n"
           "  --proc PREFIX           proc-file prefix to route (repeatable); with none, every path\n"
           "                          (routes the events of --monitor-all and --containers)\n"
           "  --monitor-all           mark every ordinary mount with fanotify (needs CAP_SYS_ADMIN)\n"
           "  --containers            track running containers and watch their mounts (needs CAP_SYS_ADMIN)\n"
           "  --mark PATH[:open|:modify]\n"
           "                          mark one file or directory (repeatable), with the event types\n"
           "                          named (default both); printed as 'file open|modify PATH pid=N comm=NAME'\n"
           "                          (needs CAP_SYS_ADMIN)\n"
           "  --json                  one JSON object per line instead of text\n"
           "  --audit-interval SEC    run the directory audit every SEC seconds (forced); default 600\n"
           "  --duration SEC          stop after SEC seconds\n"
           "  --log-level N           show agent log lines of level <= N on stderr (2 error .. 4 info;\n"
           "                          none by default)\n"
           "  -h, --help              show this text\n"
           "\n"
           "Text lines escape '\\' as '\\\\', control characters and bytes that are not UTF-8 as \\n, \\t,\n"
           "\\r or \\xHH (printf '%b' restores them); JSON lines carry time_ms, source, event, path (and\n"
           "pid, comm), with bytes that are not UTF-8 as \\udcXX. Progress of the first walks and\n"
           "'ready: N directories watched in T s' go to stderr. SIGINT or SIGTERM stops it.\n"
           "Exit status: 0 clean stop, 1 nothing could be started, 2 usage error.\n";
}

}  // namespace cli
