// The contract of the fanotify engine and of the two proc-file drivers in front of it.
#pragma once

#include <list>
#include <string>

// Default visibility: one set of symbols for the library and an agent built with -fvisibility=hidden.
#pragma GCC visibility push(default)

class CFileWatchEventHandler;

// Proc-file event-type bits: a rule's nEventMask, and the nType of the events reported.
const unsigned int kProcFileOpenBit = 1;
const unsigned int kProcFileModifyBit = 2;
const unsigned int kContainerEventBit = 0x80;  // the event was seen by the container engine

// One fanotify rule.
struct stProcFileNode {
    std::string strPath;
    unsigned int nEventMask = 0;         // kProcFileOpenBit, kProcFileModifyBit
    unsigned int nContainerInitPid = 0;  // 0 for a host rule
    bool bMount = false;                 // mark the whole mount holding the path

    // Equal event bits and byte-equal paths; the pid and the mount flag are not compared.
    bool operator==(stProcFileNode other) const;
};

class IProcFileDriver {
public:
    virtual ~IProcFileDriver() {}
    virtual bool Init() = 0;
    virtual bool SetFileNotify(CFileWatchEventHandler* handler, std::list<stProcFileNode>& rules, int& nErrno,
                               bool bAppend) = 0;
    virtual void ClearFileNotify() = 0;
    virtual void SetEnableProcFile(bool bEnable) = 0;
    virtual bool IsWorking() { return true; }
    virtual void ClearFileNotify(CFileWatchEventHandler* handler, std::list<stProcFileNode>& rules) = 0;
    virtual void RemoveFileNotify(CFileWatchEventHandler* handler) = 0;
    virtual void ReloadNofity() = 0;
    virtual void ClearFileNotifyRules(bool bClearInode) = 0;
};

#pragma GCC visibility pop
