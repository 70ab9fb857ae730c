/*
 * Turns a batch of walk reports into text lines, with state kept between calls so that counts,
 * refused links and unwatched directories already said are not repeated. A report whose walk the
 * budget refused altogether ends early in Lines; another can give several lines. Counts go through
 * SayCount, which compares them with the last value said, while links and directories are
 * remembered in sets.
 */
#include "agent/cli/WalkNotices.h"

#include "agent/cli/Counted.h"
#include "agent/cli/Escape.h"
#include "filewatch/FileWatch.h"

namespace cli {

namespace {

const std::string kBudgetSpent = "the budget of " + std::to_string(CFileWatch::kWatchBudget) +
                                 " watched directories is spent (watch a smaller tree)";

}  // namespace

void WalkNotices::SayCount(std::vector<std::string>& vecLines, const std::string& strTree, const char* pszKind,
                           size_t nCount, const std::string& strLine)
{
    // A new key starts at 0 and the callers pass only counts above 0, so the first count is said.
    // Counts of 3, 3 and 5 in turn give two lines, for 3 and for 5.
    size_t& nSaid = m_mapSaidCount[std::make_pair(strTree, std::string(pszKind))];
    if (nSaid == nCount) return;
    nSaid = nCount;
    vecLines.push_back(strLine);
}

std::vector<std::string> WalkNotices::Lines(const std::vector<stWalkReport>& vecReports, size_t nDropped)
{
    std::vector<std::string> vecLines;
    for (const stWalkReport& report : vecReports) {
        // The raw path serves as the key under which counts are remembered; the escaped form is
        // only for the text.
        const bool bLink = !report.strLink.empty();
        // What a followed link left unwatched is said under the link's name, apart from its tree.
        const std::string strKey = bLink ? report.strLink : report.strTree;
        const std::string strTree = EscapeText(strKey);
        const InotifyWalkReport& walk = report.walk;
        if (bLink && report.bNotWalked) {
            m_bSaidBudget = true;
            if (m_setLinksSaid.insert(report.strLink).second) {
                // The count includes the link named in the line, so 4 left gives "nor 3 more
                // links". The test keeps 0 from wrapping around.
                const size_t nMore = walk.nLeftByBudget > 1 ? walk.nLeftByBudget - 1 : 0;
                vecLines.push_back(
                    "the link " + strTree + " is not followed" +
                    (nMore > 0 ? " (nor " + Counted(nMore, "more link", "more links") + " found in the trees)" : "") +
                    ": " + kBudgetSpent);
            }
            continue;
        }
        // No continue here: the counts below may also hold for a followed link, and are then kept
        // under the link's name.
        if (bLink && walk.nAdded > 0) {
            vecLines.push_back("followed the link " + strTree + " -> " + EscapeText(report.strLinkTarget) + " in " +
                               EscapeText(report.strTree) + ": " + Counted(walk.nAdded, "directory", "directories") +
                               " watched there, after the tree's own");
        }
        // Only reports without a link get here, as a link not walked was dealt with above.
        if (report.bNotWalked) {
            m_bSaidBudget = true;
            // New directories the budget refused are said together, by the count of those that
            // wait for it (Command::CheckBudgetWaiting).
            if (!report.bNewDir && m_setUnwalked.insert(report.strTop).second) {
                vecLines.push_back(EscapeText(report.strTop) + " is not watched: " + kBudgetSpent);
            }
            continue;
        }
        // Set even when no directory was counted as left, so SaidBudget can be true without a
        // line.
        if (walk.bBudgetSpent) m_bSaidBudget = true;
        if (walk.bBudgetSpent && walk.nLeftByBudget > 0) {
            SayCount(vecLines, strKey, "budget", walk.nLeftByBudget,
                     Counted(walk.nLeftByBudget, "directory", "directories") + " found under " + strTree +
                         (walk.nLeftByBudget == 1 ? " is not watched, nor what lies below it: "
                                                  : " are not watched, nor what lies below them: ") +
                         kBudgetSpent);
        }
        if (walk.nPathTooLong > 0) {
            SayCount(vecLines, strKey, "path", walk.nPathTooLong,
                     Counted(walk.nPathTooLong, "directory", "directories") + " under " + strTree +
                         " could not be watched: path too long");
        }
        if (walk.nWatchLimit > 0) {
            SayCount(vecLines, strKey, "limit", walk.nWatchLimit,
                     Counted(walk.nWatchLimit, "directory", "directories") + " under " + strTree +
                         " could not be watched: watch limit (raise /proc/sys/fs/inotify/max_user_watches; " +
                         (walk.nWatchLimit == 1 ? "it is" : "they are") + " tried again at the next audit)");
        }
        for (const std::string& strDir : walk.vecCountLimited) {
            if (!m_setCountLimitSaid.insert(strDir).second) continue;
            vecLines.push_back("the walk stopped reading " + EscapeText(strDir) +
                               " at its count limit (10000 subdirectories in one directory, 100000 waiting in one "
                               "walk): the subdirectories past it are not watched");
        }
        for (const InotifyWalkReport::Link& link : walk.vecLinks) {
            // The same set as for links the budget refused: a link gets one refusal line,
            // whichever reason comes first.
            if (!m_setLinksSaid.insert(link.strLink).second) continue;
            vecLines.push_back(EscapeText(link.strLink) + " -> " + EscapeText(link.strTarget) +
                               " is not followed: " + link.strReason);
        }
    }
    // Not remembered between calls: each call with dropped reports adds this line.
    if (nDropped > 0) {
        vecLines.push_back(Counted(nDropped, "more report", "more reports") +
                           " of directories left unwatched came too fast to be kept");
    }
    return vecLines;
}

}  // namespace cli
