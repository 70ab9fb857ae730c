// --exclude and --include: which paths the command reports, and which directories it does not
// watch at all.
#pragma once

#include <regex.h>

#include <string>
#include <vector>

namespace cli {

class PathFilter {
public:
    // POSIX extended expressions, searched for in the whole path. The options were checked
    // when parsed; one that does not compile here is left out.
    PathFilter(const std::vector<std::string>& vecExcludes, const std::vector<std::string>& vecIncludes);
    ~PathFilter();
    PathFilter(const PathFilter&) = delete;
    PathFilter& operator=(const PathFilter&) = delete;

    // A directory that matches an --exclude is not watched, nor is anything below it.
    bool Excludes(const std::string& strPath) const;
    // Reported: no --exclude matches, and an --include does when there is one.
    bool Accepts(const std::string& strPath) const;

private:
    static bool AnyMatches(const std::vector<regex_t>& vecRegex, const std::string& strPath);

    std::vector<regex_t> m_vecExcludes;
    std::vector<regex_t> m_vecIncludes;
};

}  // namespace cli
