// Checks on path spellings, made without touching the file system. Internal to the library and
// the stand-in agent.
#pragma once

#include <string>

// Absolute, with no empty, "." or ".." component and no trailing "/": the form the walk spells
// the directories it watches in, and that absoluteFilePath gives.
inline bool IsCleanAbsolute(const std::string& strPath)
{
    if (strPath.empty() || strPath[0] != '/') return false;
    if (strPath.size() == 1) return true;
    size_t nPos = 1;
    while (nPos <= strPath.size()) {
        size_t nEnd = strPath.find('/', nPos);
        if (nEnd == std::string::npos) nEnd = strPath.size();
        const size_t nLen = nEnd - nPos;
        if (nLen == 0) return false;
        if (strPath[nPos] == '.' && (nLen == 1 || (nLen == 2 && strPath[nPos + 1] == '.'))) return false;
        nPos = nEnd + 1;
    }
    return true;
}

// strPath is strTree or lies below it, by components ("/srv/web2" is not within "/srv/web");
// every absolute path is within "/". Both spelled alike (resolved, no trailing "/").
inline bool IsPathWithin(const std::string& strPath, const std::string& strTree)
{
    if (strTree == "/") return !strPath.empty() && strPath[0] == '/';
    return strPath.compare(0, strTree.size(), strTree) == 0 &&
           (strPath.size() == strTree.size() || strPath[strTree.size()] == '/');
}
