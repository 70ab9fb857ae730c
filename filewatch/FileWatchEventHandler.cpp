/*
 * Supplies defaults that let a handler override just the callbacks it needs. The longer
 * AddFileEvent overloads and OnFileChangeByPid hand each event on through virtual calls to a
 * simpler callback, so an override of that one receives it.
 */
#include "filewatch/FileWatchEventHandler.h"

bool CFileWatchEventHandler::OnDirAdd(const std::string& /*path*/, bool /*bNewDir*/)
{
    return true;
}

void CFileWatchEventHandler::OnFileAdd(const std::string& /*path*/) {}

void CFileWatchEventHandler::OnFileModify(const std::string& /*path*/) {}

void CFileWatchEventHandler::OnFileDelete(const std::string& /*path*/) {}

// A derived class that overrides one AddFileEvent overload hides the others by name unless it adds
// a using declaration.
void CFileWatchEventHandler::AddFileEvent(unsigned int /*nPid*/, unsigned long /*nValue*/, unsigned int /*nType*/,
                                          const std::string& /*path*/)
{
}

// The forwarding chain ends here and does not reach the four-argument form, so overriding that one
// alone misses these events.
void CFileWatchEventHandler::AddFileEvent(unsigned int /*nPid*/, unsigned long /*nValue*/, unsigned int /*nType*/,
                                          unsigned int /*nExtra*/, const std::string& /*path*/)
{
}

void CFileWatchEventHandler::AddFileEvent(unsigned int nPid, unsigned long nValue, unsigned int nType,
                                          unsigned int nExtra, const std::string& path, const std::string& /*strExtra*/)
{
    AddFileEvent(nPid, nValue, nType, nExtra, path);
}

void CFileWatchEventHandler::AddFileEvent(unsigned int nPid, unsigned long nValue, unsigned int nType,
                                          unsigned int nExtra, const std::string& path, const std::string& strExtra,
                                          unsigned long /*nExtraValue*/, unsigned int /*nExtraType*/)
{
    // Two steps follow: (7, 0, 2, 5, "/a", "x", 9, 1) loses 9 and 1 here, then "x" in the
    // six-argument form, unless that is overridden.
    AddFileEvent(nPid, nValue, nType, nExtra, path, strExtra);
}

void CFileWatchEventHandler::OnFileChangeByPid(const std::string& path, enFileChangeType type, uint32_t /*nPid*/)
{
    // With no default case, a value outside the three enumerators calls nothing.
    switch (type) {
        case FILE_CHANGE_ADD: OnFileAdd(path); break;
        case FILE_CHANGE_MODIFY: OnFileModify(path); break;
        case FILE_CHANGE_DELETE: OnFileDelete(path); break;
    }
}
