// Process-wide object registry shared by the library and the agent that loads it.
#pragma once

template <class T>
class CSingleton {
public:
    static T* m_pInstance;
    static int m_nRef;

    // The derived object registers itself while it is being built. The cast runs before T's
    // own constructor, so the sanitizer's dynamic-type check cannot apply here.
    __attribute__((no_sanitize("vptr"))) CSingleton() { m_pInstance = static_cast<T*>(this); }
    virtual ~CSingleton() {}

    static T* GetInstance() { return m_pInstance; }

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
