/*
 * Turns argv into an Options value, or into a one-line reason why it cannot. ParseOptions finds
 * each option in the table kOptions and runs that entry's action, which checks the value and
 * stores it. Once the arguments are read it adds the directories of --from-file, checks the
 * options against one another and brings the two records of deletion reporting into line.
 * UsageText prints the same table, so one new entry there serves both parsing and help.
 */
#include "agent/cli/Options.h"

#include <regex.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/UniqueFd.h"
#include "fanotify/IProcFileDriver.h"

namespace cli {

namespace {

// That is 3,153,600,000, more than a signed 32-bit integer holds, so the seconds have to stay in
// 64-bit types.
const uint64_t kMaxSeconds = 100ull * 365 * 24 * 3600;

bool ParseSeconds(const std::string& strName, const std::string& strValue, uint64_t& nOut, std::string& strError)
{
    // strtoull alone is too lenient: it skips leading spaces, takes a sign ("-1" wraps to a huge
    // number) and stops quietly at the first letter ("10s" gives 10). Digits only are let through
    // to it.
    if (strValue.empty() || strValue.find_first_not_of("0123456789") != std::string::npos) {
        strError = strName + " wants a whole number of seconds, not '" + strValue + "'";
        return false;
    }
    // strtoull sets errno on overflow but does not clear it on success, so an old value would make
    // a good number look wrong.
    errno = 0;
    unsigned long long n = strtoull(strValue.c_str(), nullptr, 10);
    // Zero is refused because a duration of 0 in Options means no limit. nOut is written only on
    // success, so a failed parse leaves the default in place.
    if (errno != 0 || n == 0 || n > kMaxSeconds) {
        strError = strName + " wants a number of seconds from 1 to " + std::to_string(kMaxSeconds) + ", not '" +
                   strValue + "'";
        return false;
    }
    nOut = n;
    return true;
}

// Compiles the expression only to learn whether it is valid, then frees it. The options keep the
// text, so whoever matches with it has to compile it again.
bool CheckRegex(const std::string& strName, const std::string& strValue, std::string& strError)
{
    regex_t re;
    const int nRet = regcomp(&re, strValue.c_str(), REG_EXTENDED | REG_NOSUB);
    if (nRet == 0) {
        regfree(&re);
        return true;
    }
    // regerror cuts its message to this size, terminator included, so a long reason is shortened
    // and does not overrun.
    char szWhy[128];
    regerror(nRet, &re, szWhy, sizeof(szWhy));
    strError = strName + " wants a POSIX extended regular expression: '" + strValue + "': " + szWhy;
    return false;
}

bool NonEmpty(const std::string& strName, const std::string& strValue, const char* pszWhat, std::string& strError)
{
    if (!strValue.empty()) return true;
    strError = strName + " wants " + pszWhat;
    return false;
}

// One option: its names, the name of its value (null for a flag), its help lines, and what it
// does to the options. A flag's action gets an empty value.
struct OptionEntry {
    const char* pszName;
    const char* pszShort;  // null, or "-h"
    const char* pszValue;
    const char* pszHelp;
    // A plain function pointer, so the lambdas in the table cannot capture anything: what an
    // action needs comes in through its arguments. One that returns false must have set strError,
    // which is what the caller reports.
    bool (*pfnApply)(Options& opts, const std::string& strName, const std::string& strValue, std::string& strError);
};

// The order here is the order of the help text. A null pszValue makes ParseOptions refuse a value,
// and a set one makes it demand one. The flag actions return the assignment itself: its value is
// true, which doubles as success.
const OptionEntry kOptions[] = {
    {"--proc", nullptr, "PREFIX",
     "proc-file prefix to route (repeatable); with none, every path\n"
     "(routes the events of --monitor-all and --containers)",
     [](Options& o, const std::string& n, const std::string& v, std::string& e) {
         if (!NonEmpty(n, v, "a path prefix", e)) return false;
         o.vecProcPrefixes.push_back(v);
         return true;
     }},
    {"--monitor-all", nullptr, nullptr, "mark every ordinary mount with fanotify (needs CAP_SYS_ADMIN)",
     [](Options& o, const std::string&, const std::string&, std::string&) { return o.bMonitorAll = true; }},
    {"--containers", nullptr, nullptr, "track running containers and watch their mounts (needs CAP_SYS_ADMIN)",
     [](Options& o, const std::string&, const std::string&, std::string&) { return o.bContainers = true; }},
    {"--mark", nullptr, "PATH[:open|:modify]",
     "mark one file or directory (repeatable), with the event types\n"
     "named (default both); printed as 'file open|modify PATH pid=N comm=NAME'\n"
     "(needs CAP_SYS_ADMIN)",
     [](Options& o, const std::string&, const std::string& v, std::string& e) {
         MarkSpec mark;
         // The mark is built in a local and stored only when the whole text parsed, so a refused
         // --mark adds nothing to the list.
         if (!ParseMarkSpec(v, mark, e)) return false;
         o.vecMarks.push_back(mark);
         return true;
     }},
    {"--unbounded", nullptr, nullptr,
     "watch each DIR whole through a fanotify mark on its file system: no\n"
     "budget, no walk, and 'dir' lines end with pid=N comm=NAME (needs\n"
     "root; every event of that file system is read: see the README)",
     [](Options& o, const std::string&, const std::string&, std::string&) { return o.bUnbounded = true; }},
    {"--deletes", nullptr, nullptr,
     "also report files deleted from the trees or moved out of them, and\n"
     "directories moved out, as 'dir delete PATH'",
     [](Options& o, const std::string&, const std::string&, std::string&) { return o.bDeletes = true; }},
    {"--event", nullptr, "LIST",
     "print only these directory events: add, modify, delete, separated\n"
     "by commas (repeatable); naming delete turns --deletes on",
     [](Options& o, const std::string&, const std::string& v, std::string& e) {
         unsigned int nEvents = 0;
         if (!ParseEventList(v, nEvents, e)) return false;
         // The first list replaces the default; more of them add to it.
         o.nDirEvents = (o.bEventListed ? o.nDirEvents : 0) | nEvents;
         // Set only after the line above has read it; set earlier, the first list would add to the
         // default. With "--event add --event delete" the bits go from the default 3 to 1, then to
         // 5.
         o.bEventListed = true;
         return true;
     }},
    {"--exclude", nullptr, "REGEX",
     "drop the events of paths that match (POSIX extended, on the whole\n"
     "path; repeatable); a directory that matches is not watched at all",
     [](Options& o, const std::string& n, const std::string& v, std::string& e) {
         // Checked here so that a bad pattern is a usage error naming the option, before any
         // watching starts.
         if (!CheckRegex(n, v, e)) return false;
         o.vecExcludes.push_back(v);
         return true;
     }},
    {"--include", nullptr, "REGEX",
     "report only paths that match one of these (repeatable); --exclude\n"
     "wins over it",
     [](Options& o, const std::string& n, const std::string& v, std::string& e) {
         if (!CheckRegex(n, v, e)) return false;
         o.vecIncludes.push_back(v);
         return true;
     }},
    {"--from-file", nullptr, "FILE", "watch the DIRs listed in FILE, one a line ('-': stdin)",
     [](Options& o, const std::string& n, const std::string& v, std::string& e) {
         if (!NonEmpty(n, v, "a file name, or - for stdin", e)) return false;
         // A second --from-file replaces the first, unlike the repeatable options that append. The
         // file is not read here but after all the arguments.
         o.strFromFile = v;
         return true;
     }},
    {"--json", nullptr, nullptr, "one JSON object per line instead of text",
     [](Options& o, const std::string&, const std::string&, std::string&) { return o.bJson = true; }},
    {"--quiet", "-q", nullptr,
     "no progress lines on stderr (the count of the first walks and\n"
     "'ready'); warnings are still shown",
     [](Options& o, const std::string&, const std::string&, std::string&) { return o.bQuiet = true; }},
    {"--timestamps", nullptr, nullptr, "ISO 8601 local time with milliseconds before each text line",
     [](Options& o, const std::string&, const std::string&, std::string&) { return o.bTimestamps = true; }},
    {"--output", nullptr, "FILE",
     "append the event lines to FILE instead of stdout; SIGHUP reopens it\n"
     "(for logrotate)",
     [](Options& o, const std::string& n, const std::string& v, std::string& e) {
         if (!NonEmpty(n, v, "a file name", e)) return false;
         o.strOutput = v;
         return true;
     }},
    {"--audit-interval", nullptr, "SEC", "run the directory audit every SEC seconds (forced); default 600",
     [](Options& o, const std::string& n, const std::string& v, std::string& e) {
         return ParseSeconds(n, v, o.nAuditIntervalSec, e);
     }},
    {"--duration", nullptr, "SEC", "stop after SEC seconds",
     [](Options& o, const std::string& n, const std::string& v, std::string& e) {
         return ParseSeconds(n, v, o.nDurationSec, e);
     }},
    {"--log-level", nullptr, "N",
     "show agent log lines of level <= N on stderr (2 error .. 4 info;\n"
     "none by default)",
     [](Options& o, const std::string&, const std::string& v, std::string& e) {
         // Exactly one digit is accepted, so "10" and an empty value fail on the size test, which
         // also has to come before v[0] is looked at.
         if (v.size() != 1 || v[0] < '0' || v[0] > '5') {
             e = "--log-level wants a level from 0 to 5 (2 error, 3 warning, 4 info), not '" + v + "'";
             return false;
         }
         o.nLogLevel = v[0] - '0';
         return true;
     }},
    {"--version", nullptr, nullptr, "show the version",
     [](Options& o, const std::string&, const std::string&, std::string&) { return o.bVersion = true; }},
    {"--help", "-h", nullptr, "show this text",
     [](Options& o, const std::string&, const std::string&, std::string&) { return o.bHelp = true; }},
};

// Matches whole names only, so an abbreviation such as "--mon" is not found. The pointer returned
// leads into the static table and stays valid; null means an unknown option.
const OptionEntry* FindOption(const std::string& strName)
{
    for (const OptionEntry& entry : kOptions) {
        if (strName == entry.pszName || (entry.pszShort != nullptr && strName == entry.pszShort)) return &entry;
    }
    return nullptr;
}

// What the options say together, once all are read.
bool CheckCombination(const Options& opts, std::string& strError)
{
    // Only an empty argument can trip this, because ReadDirList skips blank lines.
    for (const std::string& strDir : opts.vecDirs) {
        if (strDir.empty()) {
            // An empty name would be taken for the working directory.
            strError = "an empty DIR: name a directory ('.' for the working one)";
            return false;
        }
    }
    // Prefixes only filter what the two mount sources deliver; without one of them they would have
    // no effect, so that is reported as an error.
    if (!opts.vecProcPrefixes.empty() && !opts.bMonitorAll && !opts.bContainers) {
        strError = "--proc routes the events of --monitor-all and --containers: add one of them";
        return false;
    }
    if (opts.bUnbounded && opts.vecDirs.empty()) {
        strError = "--unbounded is for DIRs: name one";
        return false;
    }
    // nDirEvents cannot tell whether --event was given, since its default is not zero;
    // bEventListed can.
    if ((opts.bDeletes || opts.bEventListed) && opts.vecDirs.empty()) {
        strError = std::string(opts.bDeletes ? "--deletes" : "--event") + " is for the events of DIRs: name one";
        return false;
    }
    // "--deletes --event add" has the bits 1, without delete, and is refused. "--deletes" alone
    // has the default 3 and passes, because bEventListed is false; ParseOptions adds the delete
    // bit afterwards.
    if (opts.bDeletes && opts.bEventListed && !(opts.nDirEvents & kDirEventDelete)) {
        strError = "--deletes gives 'dir delete' lines, which --event leaves out: add delete to --event";
        return false;
    }
    // Both records of deletions are tested because ParseOptions aligns them only after this check.
    // With "--event delete" the bit is set while bDeletes is still false.
    if ((opts.bDeletes || (opts.nDirEvents & kDirEventDelete)) && opts.bUnbounded) {
        strError = "deletions are not reported for trees on file-system marks: drop --unbounded or the deletions";
        return false;
    }
    if (opts.bTimestamps && opts.bJson) {
        strError = "--timestamps is for text lines: JSON lines carry time_ms";
        return false;
    }
    if (opts.vecDirs.empty() && opts.vecMarks.empty() && !opts.bMonitorAll && !opts.bContainers) {
        // The directories from the file are already in vecDirs here, so an empty list together
        // with a file name means that the file held no usable line.
        strError = opts.strFromFile.empty()
                       ? "nothing to watch: name a DIR, or use --mark, --monitor-all or --containers"
                       : "nothing to watch: --from-file " + opts.strFromFile + " lists no DIR";
        return false;
    }
    return true;
}

// True when nothing but letters follows the last colon, which includes nothing at all: "a:" passes
// with an empty word. "/a:b/c" fails at its slash, so that colon belongs to the path. nColon is
// set in either case, to npos when there is no colon.
bool EndsWithWord(const std::string& s, size_t& nColon)
{
    nColon = s.rfind(':');
    if (nColon == std::string::npos) return false;
    for (size_t i = nColon + 1; i < s.size(); ++i) {
        // The cast is needed because isalpha is undefined for negative values, which the bytes of
        // a UTF-8 name can be where char is signed.
        if (!isalpha(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
}

}  // namespace

// Starts with the whole text as path and both event types, then narrows them if a known type ends
// the text. "/etc/hosts:open" becomes "/etc/hosts" with the open bit alone. "/srv/a:b" keeps its
// full path and both bits if it exists, and is an error if it does not.
bool ParseMarkSpec(const std::string& strSpec, MarkSpec& mark, std::string& strError)
{
    mark.strPath = strSpec;
    mark.nEventMask = kProcFileOpenBit | kProcFileModifyBit;
    size_t nColon = 0;
    if (EndsWithWord(strSpec, nColon)) {
        const std::string strType = strSpec.substr(nColon + 1);
        struct stat st;
        // The known types are compared before the file system is asked, so "x:open" means x even
        // if a file of that full name exists. "x:open:open" reaches such a file, as only the last
        // colon splits.
        if (strType == "open") {
            mark.nEventMask = kProcFileOpenBit;
            mark.strPath = strSpec.substr(0, nColon);
        } else if (strType == "modify") {
            mark.nEventMask = kProcFileModifyBit;
            mark.strPath = strSpec.substr(0, nColon);
        } else if (lstat(strSpec.c_str(), &st) != 0) {
            strError = "--mark: unknown event type ':" + strType + "' in '" + strSpec + "' (open or modify)";
            return false;
        }
    }
    // Reached with an empty path by an empty value and by ":open", where the type is all there is.
    if (mark.strPath.empty()) {
        strError = "--mark wants PATH, PATH:open or PATH:modify, not '" + strSpec + "'";
        return false;
    }
    return true;
}

// Cuts the list at its commas and collects one bit per name: "add,delete" gives 1 | 4 = 5. Names
// must match exactly, so the second name of "add, modify" fails on its leading space. After a
// failure nEvents may hold the bits of the earlier names, so use it only on success.
bool ParseEventList(const std::string& strList, unsigned int& nEvents, std::string& strError)
{
    static const struct {
        const char* pszName;
        unsigned int nBit;
    } kNames[] = {{"add", kDirEventAdd}, {"modify", kDirEventModify}, {"delete", kDirEventDelete}};
    nEvents = 0;
    size_t nStart = 0;
    while (true) {
        const size_t nEnd = strList.find(',', nStart);
        const std::string strName =
            strList.substr(nStart, nEnd == std::string::npos ? std::string::npos : nEnd - nStart);
        unsigned int nBit = 0;
        for (const auto& entry : kNames) {
            if (strName == entry.pszName) nBit = entry.nBit;
        }
        // No event has the bit value 0, so 0 can stand for an unknown name.
        if (nBit == 0) {
            strError =
                "--event: " + (strName.empty() ? std::string("an empty name") : "unknown event '" + strName + "'") +
                " in '" + strList + "' (add, modify or delete, separated by commas)";
            return false;
        }
        nEvents |= nBit;
        if (nEnd == std::string::npos) return true;
        // After a trailing comma nStart equals the length of the list. substr allows that and
        // gives an empty name, so "add," is refused.
        nStart = nEnd + 1;
    }
}

bool ReadDirList(const std::string& strFile, std::vector<std::string>& vecDirs, std::string& strError)
{
    // Read with stdio rather than a stream on std::cin: <iostream> would cost every start its
    // static initialisation, for an option most runs never give.
    UniqueFile pOpened;
    // pOpened holds only a stream opened below, while stdin is merely borrowed through pIn and is
    // left open.
    FILE* pIn = stdin;
    if (strFile != "-") {
        pOpened.reset(fopen(strFile.c_str(), "re"));
        if (pOpened == nullptr) {
            strError = "--from-file cannot read " + strFile + ": " + strerror(errno);
            return false;
        }
        pIn = pOpened.get();
    }
    char* pszLine = nullptr;
    size_t nCapacity = 0;
    ssize_t nLen;
    // getline reuses and grows one buffer, which is why it is freed once after the loop. It
    // returns -1 at the end of the file and on an error alike; ferror tells them apart afterwards.
    while ((nLen = getline(&pszLine, &nCapacity, pIn)) >= 0) {
        // The last line may have no newline. Nothing else is trimmed, so spaces stay part of the
        // name.
        if (nLen > 0 && pszLine[nLen - 1] == '\n') --nLen;
        if (nLen > 0) vecDirs.emplace_back(pszLine, static_cast<size_t>(nLen));
    }
    const bool bFailed = ferror(pIn) != 0;
    // Saved at once, because free may change errno before the message is built.
    const int nErrno = errno;
    free(pszLine);
    if (bFailed) {
        strError = "--from-file cannot read " + strFile + ": " + strerror(nErrno);
        return false;
    }
    return true;
}

// Goes through the arguments once, left to right, and stops at the first error; what was parsed
// until then stays in opts. Options and directories may be mixed freely until "--", after which
// each argument is a directory.
bool ParseOptions(int argc, char** argv, Options& opts, std::string& strError)
{
    bool bOptionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string strArg = argv[i];
        // A lone "-" is kept as a directory name; it means stdin only as the value of --from-file.
        // An empty argument also lands here, which keeps strArg[0] meaningful, and
        // CheckCombination refuses it later.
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
        const size_t nEq = strArg.find('=');
        // Split at the first "=", so a value may contain more of them: "--mark=/a=b:open" gives
        // "--mark" and "/a=b:open". Short names have no such form, and "-h=x" is looked up whole
        // and not found.
        if (strArg.compare(0, 2, "--") == 0 && nEq != std::string::npos) {
            strName = strArg.substr(0, nEq);
            strValue = strArg.substr(nEq + 1);
            bInlineValue = true;
        }
        const OptionEntry* pEntry = FindOption(strName);
        if (pEntry == nullptr) {
            strError = "unknown option '" + strName + "'";
            return false;
        }
        if (pEntry->pszValue == nullptr && bInlineValue) {
            strError = strName + " takes no value";
            return false;
        }
        // The next argument is taken whatever it looks like, so "--output --json" names a file
        // "--json". An inline value counts as given even when empty, and its action decides
        // whether that will do.
        if (pEntry->pszValue != nullptr && !bInlineValue) {
            if (i + 1 >= argc) {
                strError = strName + " needs a value";
                return false;
            }
            strValue = argv[++i];
        }
        if (!pEntry->pfnApply(opts, strName, strValue, strError)) return false;
    }
    // Leaves before the file is read and the combination checked, so "--help" works without a
    // directory. An option that failed in the loop has already ended the parse.
    if (opts.bHelp || opts.bVersion) return true;
    // Must come before CheckCombination, which counts these directories. They follow the ones
    // named as arguments, wherever --from-file stood.
    if (!opts.strFromFile.empty() && !ReadDirList(opts.strFromFile, opts.vecDirs, strError)) return false;
    if (!CheckCombination(opts, strError)) return false;
    // From here on bDeletes and the delete bit agree: "--deletes" turns 3 into 7, and "--event
    // delete" has the bits 4 and gets bDeletes set.
    if (opts.bDeletes) opts.nDirEvents |= kDirEventDelete;
    if (opts.nDirEvents & kDirEventDelete) opts.bDeletes = true;
    return true;
}

std::string UsageText()
{
    const size_t kHelpColumn = 26;
    std::string strText =
        "usage: filewatch [options] [DIR...]\n"
        "Watches directory trees (inotify) and marked files and mounts (fanotify) and prints one line\n"
        "per event: '<source> <event> <path>', source dir, proc or file, event add, modify, delete or\n"
        "open.\n"
        "\n"
        "  DIR...                  web directories to watch with inotify, whole trees; a DIR that does\n"
        "                          not exist yet is watched once it appears\n";
    // The lead "  --json" is 8 wide and gets 18 spaces to reach column 26. "  --mark
    // PATH[:open|:modify]" is 28 wide, which leaves no room for a gap of two, so its help starts
    // on the next line.
    for (const OptionEntry& entry : kOptions) {
        std::string strLead = "  ";
        if (entry.pszShort != nullptr) strLead.append(entry.pszShort).append(", ");
        strLead.append(entry.pszName);
        if (entry.pszValue != nullptr) strLead.append(" ").append(entry.pszValue);
        // A long lead has its help on the lines below it.
        strLead.append(strLead.size() + 2 > kHelpColumn ? "\n" + std::string(kHelpColumn, ' ')
                                                        : std::string(kHelpColumn - strLead.size(), ' '));
        strText.append(strLead);
        // Each line break inside a help text is followed by the column's indent, so the table
        // entries hold plain breaks without spaces.
        for (const char* p = entry.pszHelp; *p != '\0'; ++p) {
            strText.push_back(*p);
            if (*p == '\n') strText.append(kHelpColumn, ' ');
        }
        strText.push_back('\n');
    }
    strText.append(
        "\n"
        "Text lines escape '\\' as '\\\\', control characters and bytes that are not UTF-8 as \\n, \\t,\n"
        "\\r or \\xHH (printf '%b' restores them); JSON lines carry time_ms, source, event, path (and\n"
        "pid, comm), with bytes that are not UTF-8 as \\udcXX. Progress of the first walks and\n"
        "'ready: N directories watched in T s' go to stderr; under systemd (Type=notify) READY=1 follows.\n"
        "SIGINT or SIGTERM stops it; so does SIGHUP, unless --output is given.\n"
        "Exit status: 0 clean stop, 1 nothing could be started or the output failed, 2 usage error.\n");
    return strText;
}

}  // namespace cli
