// Clang's thread-safety analysis (-Wthread-safety -Wthread-safety-beta): which lock guards which
// data, which locks a function needs, takes or must not hold, and in which order locks are taken.
// The compiler checks them in the clang-tsa build; for other compilers they are nothing. The
// names carry a prefix because the host's installed headers use them and agents may define the
// bare names for their own locks.
#pragma once

#if defined(__clang__)
#define FW_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define FW_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks; a type that holds one from its construction to its destruction.
#define FW_CAPABILITY(name) FW_THREAD_ANNOTATION(capability(name))
#define FW_SCOPED_CAPABILITY FW_THREAD_ANNOTATION(scoped_lockable)

// Data read and written only with the lock held; data a pointer leads to, likewise.
#define FW_GUARDED_BY(lock) FW_THREAD_ANNOTATION(guarded_by(lock))
#define FW_PT_GUARDED_BY(lock) FW_THREAD_ANNOTATION(pt_guarded_by(lock))

// The order: a lock declared FW_ACQUIRED_AFTER(a) is never taken before a on one thread.
#define FW_ACQUIRED_BEFORE(...) FW_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define FW_ACQUIRED_AFTER(...) FW_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// A function called with these locks held; that takes them and returns holding them; that
// releases them; that must be called without them.
#define FW_REQUIRES(...) FW_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define FW_ACQUIRE(...) FW_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define FW_RELEASE(...) FW_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define FW_EXCLUDES(...) FW_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The same for a lock shared with other readers.
#define FW_ACQUIRE_SHARED(...) FW_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define FW_RELEASE_SHARED(...) FW_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))

// A function that returns this lock (a getter the analysis can see through).
#define FW_RETURN_CAPABILITY(lock) FW_THREAD_ANNOTATION(lock_returned(lock))

// A function the analysis skips: for what it cannot express, with a comment saying why.
#define FW_NO_THREAD_SAFETY_ANALYSIS FW_THREAD_ANNOTATION(no_thread_safety_analysis)
