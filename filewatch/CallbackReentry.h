// Calls that a handler makes into the engine from inside one of its callbacks (ParseEvent,
// CheckAllFileNotify, ClearWatchNodeCache, a walk) are held back until the engine operation that
// made the callback has released its locks, and then run on the same thread. Run at once, they
// would take the audit's and the walk's locks while the callback's lock is held, the reverse of
// the order another thread's audit takes them in: both threads would wait for ever. Init and
// UnInit are refused there instead (they would join the thread running the callback, or destroy
// the engine under it).
#pragma once

namespace filewatch {

class CCallbackReentry {
public:
    enum Call : unsigned {
        kParse = 1u << 0,
        kAudit = 1u << 1,
        kAuditForced = 1u << 2,
        kClearCache = 1u << 3,
        kAddDirs = 1u << 4,
    };

    // Entering an operation of pEngine that takes its locks and may call handlers back. The
    // outermost one on a thread owns the calls held back within it.
    explicit CCallbackReentry(const void* pEngine);
    ~CCallbackReentry();
    CCallbackReentry(const CCallbackReentry&) = delete;
    CCallbackReentry& operator=(const CCallbackReentry&) = delete;

    // True when this thread is inside a callback of the engine: the call is noted for later and
    // the caller returns at once.
    bool Defer(unsigned uCall);
    // The calls held back so far, for the outermost operation to run once its locks are gone (0
    // for any other); each is handed out once.
    unsigned TakeDeferred();

    // This thread is inside a handler callback of pEngine (a directory or proc-file callback, or
    // a walk's OnDirAdd), so pEngine's operations are on its stack.
    static bool IsInCallbacks(const void* pEngine);

    // Around the handler callbacks of one dispatch.
    class Callbacks {
    public:
        explicit Callbacks(CCallbackReentry& reentry);
        ~Callbacks();
        Callbacks(const Callbacks&) = delete;
        Callbacks& operator=(const Callbacks&) = delete;

    private:
        CCallbackReentry& m_reentry;
    };

private:
    struct Frame {
        const void* pEngine;
        int nCallbacks;
        unsigned uDeferred;
        Frame* pOuter;
    };

    Frame m_own;
    Frame* m_pFrame;  // &m_own when this is the outermost operation of the engine on the thread
};

}  // namespace filewatch
