// Process-wide object registry shared by the library and the agent that loads it.
#pragma once

// Default visibility, whatever the includer's -fvisibility: an agent built with
// -fvisibility=hidden would otherwise get its own hidden copy of each m_pInstance and see none of
// the objects the library registered. The library's own instantiations (CFileWatch and the two
// drivers) are made once, in the library, and declared extern beside their classes.
#pragma GCC visibility push(default)

/// Base of every process-wide object: the object registers itself while it is built.
///
/// `m_pInstance` is the most recently constructed T (null at load); nothing unregisters it on
/// destruction unless T's destructor does. Not locked: create singletons before other threads
/// use them.
template <class T>
class CSingleton {
public:
    static T* m_pInstance;  ///< The registered instance (null at load).
    static int m_nRef;      ///< Calls of NewInstance().

    // The derived object registers itself while it is being built. The cast runs before T's
    // own constructor, so the sanitizer's dynamic-type check cannot apply here.
    __attribute__((no_sanitize("vptr"))) CSingleton() { m_pInstance = static_cast<T*>(this); }
    virtual ~CSingleton() {}

    /// The registered instance, or null.
    static T* GetInstance() { return m_pInstance; }

    /// Creates a T when none is registered (the caller owns it), counts the call and returns the
    /// registered instance. An exception from T's constructor leaves none registered.
    static T* NewInstance()
    {
        if (m_pInstance == nullptr) {
            try {
                new T();
            } catch (...) {
                m_pInstance = nullptr;  // a half-built object must not stay registered
                throw;
            }
        }
        ++m_nRef;
        return m_pInstance;
    }
};

template <class T>
T* CSingleton<T>::m_pInstance = nullptr;
template <class T>
int CSingleton<T>::m_nRef = 0;

#pragma GCC visibility pop
