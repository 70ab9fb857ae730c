// Base class of the agent's watch handlers: the library reports results through these calls.
#pragma once

#include <cstdint>
#include <string>

// Default visibility: one set of symbols for the library and an agent built with -fvisibility=hidden.
#pragma GCC visibility push(default)

/// The kind of change a directory handler hears of.
enum enFileChangeType {
    FILE_CHANGE_ADD = 0,
    FILE_CHANGE_MODIFY = 1,
    FILE_CHANGE_DELETE = 2,
};

/// Base class of the agent's handlers: the library reports through these virtual calls.
///
/// The agent owns every handler and registers it with the facade; the engine keeps a plain
/// pointer until the matching clear (ClearFileWatch, ClearProcFileWatch, and for a handler given
/// to a fanotify driver directly, the driver's RemoveFileNotify), which must come before the
/// handler is destroyed. The directory callbacks run on the "file_watch" worker (or on the agent's
/// thread inside ParseEvent and CheckAllFileNotify) with the engine's directory-registration lock
/// held: keep them short. The proc-file callbacks run on a "Fanotify" thread (host events) or on
/// the worker (container events). From inside any callback of the engine a handler may register,
/// query and clear watches; ParseEvent, CheckAllFileNotify and ClearWatchNodeCache are held back
/// and run on the same thread once the callback's locks are released; CFileWatch::Init and
/// CFileWatch::UnInit are refused with a log line (call them on an agent thread).
class CFileWatchEventHandler {
public:
    virtual ~CFileWatchEventHandler() {}

    /// Asked before each directory of a walk is watched; false keeps it and its subtree
    /// unwatched, for every handler: the directory is watched only when all handlers accept it,
    /// whether or not it lies under their own directories. bNewDir is true for a directory that
    /// appeared under a watched tree, false for a registered tree or one the audit puts back.
    /// Files such a new directory already holds are not reported (unless complete reporting is
    /// on): listing them is the agent's job. The default accepts every directory.
    virtual bool OnDirAdd(const std::string& path, bool bNewDir);
    /// A file was created in a watched tree (path absolute), for every handler with a registered
    /// directory that is a byte prefix of path (no directory boundary).
    virtual void OnFileAdd(const std::string& path);
    /// A file was written, closed after writing or moved into a watched tree; one write may give
    /// several calls. Proc-file events routed by the engine arrive here too.
    virtual void OnFileModify(const std::string& path);
    /// A file was deleted from a watched tree or moved out of it, or a directory was moved out
    /// of it (path absolute, matched like OnFileAdd). Called only while the facade's
    /// SetReportDeletes is on; by default deletions are not reported.
    virtual void OnFileDelete(const std::string& path);

    /// A proc-file event from a fanotify engine, for handlers given to a driver directly:
    /// nPid the acting process (0 for a change found by its ctime after events were dropped),
    /// nValue 0, nType event-type bits (1 open, 2 modification, 0x80 seen in a container). An
    /// exception it throws is caught and logged; later events still come.
    virtual void AddFileEvent(unsigned int nPid, unsigned long nValue, unsigned int nType, const std::string& path);
    /// For the agent's own use; the library never calls it. The default does nothing.
    virtual void AddFileEvent(unsigned int nPid, unsigned long nValue, unsigned int nType, unsigned int nExtra,
                              const std::string& path);
    /// Forwards to the five-argument form, dropping the second string.
    virtual void AddFileEvent(unsigned int nPid, unsigned long nValue, unsigned int nType, unsigned int nExtra,
                              const std::string& path, const std::string& strExtra);
    /// Forwards to the six-argument form, dropping the last two.
    virtual void AddFileEvent(unsigned int nPid, unsigned long nValue, unsigned int nType, unsigned int nExtra,
                              const std::string& path, const std::string& strExtra, unsigned long nExtraValue,
                              unsigned int nExtraType);

    /// A file created or written in a tree watched through a file-system mark (see
    /// CFileWatch::SetUnboundedTrees), with nPid the process that did it; the same handlers as
    /// OnFileAdd and OnFileModify hear of it, on the engine's "fanotify_tree" thread. The default
    /// calls OnFileAdd, OnFileModify or OnFileDelete, so a handler that does not need the pid
    /// overrides those alone. Last in the table of virtual calls: the library makes this call
    /// only for an agent that switched the mark on, which is built against this header.
    virtual void OnFileChangeByPid(const std::string& path, enFileChangeType type, uint32_t nPid);
};

#pragma GCC visibility pop
