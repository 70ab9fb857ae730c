// The records of a small non-blocking inotify instance of the library's own (the watches above
// the registered roots, the directories of marked files), read until it holds none. Internal to
// the library.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

// Calls onRecord(const inotify_event&, const std::string& strName) for each whole record, with
// its name (empty when it carries none). A record cut short by the buffer is never handed on.
template <class OnRecord>
void ReadInotifyRecords(int nFd, OnRecord&& onRecord)
{
    if (nFd < 0) return;
    alignas(struct inotify_event) char szBuf[8192];
    while (true) {
        const ssize_t nLen = read(nFd, szBuf, sizeof(szBuf));
        if (nLen < 0 && errno == EINTR) continue;
        if (nLen <= 0) return;
        size_t nPos = 0;
        while (nPos + offsetof(struct inotify_event, name) <= static_cast<size_t>(nLen)) {
            struct inotify_event evt;
            memcpy(&evt, szBuf + nPos, offsetof(struct inotify_event, name));
            const size_t nRecord = offsetof(struct inotify_event, name) + evt.len;
            if (nPos + nRecord > static_cast<size_t>(nLen)) break;
            const char* pszName = szBuf + nPos + offsetof(struct inotify_event, name);
            const std::string strName(pszName, evt.len > 0 ? strnlen(pszName, evt.len) : 0);
            nPos += nRecord;
            onRecord(evt, strName);
        }
    }
}
