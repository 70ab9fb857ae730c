// What the library's walks left unwatched (the budget, the kernel's limits, links not followed),
// turned into the command's lines for a person, each fact said once.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "filewatch/FileWatchPrivate.h"

namespace cli {

class WalkNotices {
public:
    // The lines to say for these reports (nDropped: reports the library could not keep). A
    // count is said again only when it changes; a link or an unwatched directory only once.
    std::vector<std::string> Lines(const std::vector<stWalkReport>& vecReports, size_t nDropped);

    // Whether a report said that the walk of this registered directory found no budget left.
    bool IsUnwalked(const std::string& strDir) const { return m_setUnwalked.count(strDir) != 0; }
    // Whether any report so far was about the spent budget.
    bool SaidBudget() const { return m_bSaidBudget; }

private:
    // Says strLine when the count under (tree, kind) differs from the one said last.
    void SayCount(std::vector<std::string>& vecLines, const std::string& strTree, const char* pszKind, size_t nCount,
                  const std::string& strLine);

    std::map<std::pair<std::string, std::string>, size_t> m_mapSaidCount;
    std::set<std::string> m_setUnwalked;
    std::set<std::string> m_setLinksSaid;
    std::set<std::string> m_setCountLimitSaid;
    bool m_bSaidBudget = false;
};

}  // namespace cli
