// Base class of the agent's watch handlers: the library reports results through these calls.
#pragma once

#include <string>

// Default visibility: one set of symbols for the library and an agent built with -fvisibility=hidden.
#pragma GCC visibility push(default)

class CFileWatchEventHandler {
public:
    virtual ~CFileWatchEventHandler() {}

    // Asked before a directory is watched; false keeps it (and its subtree) unwatched.
    virtual bool OnDirAdd(const std::string& path, bool bNewDir);
    virtual void OnFileAdd(const std::string& path);
    virtual void OnFileModify(const std::string& path);
    virtual void OnFileDelete(const std::string& path);

    // A proc-file event: nType holds 1 (open), 2 (modification), 0x80 (seen in a container).
    virtual void AddFileEvent(unsigned int nPid, unsigned long nValue, unsigned int nType, const std::string& path);
    virtual void AddFileEvent(unsigned int nPid, unsigned long nValue, unsigned int nType, unsigned int nExtra,
                              const std::string& path);
    // Forwards to the five-argument form, dropping the second string.
    virtual void AddFileEvent(unsigned int nPid, unsigned long nValue, unsigned int nType, unsigned int nExtra,
                              const std::string& path, const std::string& strExtra);
    // Forwards to the six-argument form, dropping the last two.
    virtual void AddFileEvent(unsigned int nPid, unsigned long nValue, unsigned int nType, unsigned int nExtra,
                              const std::string& path, const std::string& strExtra, unsigned long nExtraValue,
                              unsigned int nExtraType);
};

#pragma GCC visibility pop
