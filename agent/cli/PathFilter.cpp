/*
 * Tells by regular expressions whether a path is kept. The constructor compiles both lists once,
 * the queries only run the compiled forms, and the destructor frees them. An exclude match wins
 * over an include match.
 */
#include "agent/cli/PathFilter.h"

namespace cli {

namespace {

void Compile(const std::vector<std::string>& vecSources, std::vector<regex_t>& vecOut)
{
    for (const std::string& strSource : vecSources) {
        regex_t re;
        // REG_NOSUB: only whether it matches counts, so regexec is given no match array.
        if (regcomp(&re, strSource.c_str(), REG_EXTENDED | REG_NOSUB) == 0) vecOut.push_back(re);
    }
}

}  // namespace

PathFilter::PathFilter(const std::vector<std::string>& vecExcludes, const std::vector<std::string>& vecIncludes)
{
    Compile(vecExcludes, m_vecExcludes);
    Compile(vecIncludes, m_vecIncludes);
}

PathFilter::~PathFilter()
{
    for (regex_t& re : m_vecExcludes)
        regfree(&re);
    for (regex_t& re : m_vecIncludes)
        regfree(&re);
}

bool PathFilter::AnyMatches(const std::vector<regex_t>& vecRegex, const std::string& strPath)
{
    for (const regex_t& re : vecRegex) {
        if (regexec(&re, strPath.c_str(), 0, nullptr, 0) == 0) return true;
    }
    return false;
}

bool PathFilter::Excludes(const std::string& strPath) const
{
    return AnyMatches(m_vecExcludes, strPath);
}

bool PathFilter::Accepts(const std::string& strPath) const
{
    if (Excludes(strPath)) return false;
    // With no include at all, whatever is not excluded passes.
    return m_vecIncludes.empty() || AnyMatches(m_vecIncludes, strPath);
}

}  // namespace cli
