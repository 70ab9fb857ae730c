// A growable block of bytes for storage that a burst needs and an idle watcher does not. Small
// sizes come from the heap; past a page it is taken straight from the kernel as anonymous pages,
// so that releasing it after a burst hands those pages back at once, whatever the process's
// allocator would keep (a library loaded into an agent must not trim the agent's heap). Internal
// to the library. Holds bytes: store only trivially copyable values in it, which growth moves.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

class PageBuffer {
public:
    /// Up to this many bytes it lives in the heap.
    static const size_t kHeapLimit = 4096;

    PageBuffer() noexcept = default;
    ~PageBuffer() { Release(); }
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;
    PageBuffer(PageBuffer&& other) noexcept { Swap(other); }
    PageBuffer& operator=(PageBuffer&& other) noexcept
    {
        PageBuffer taken(std::move(other));
        Swap(taken);
        return *this;
    }

    void Swap(PageBuffer& other) noexcept
    {
        std::swap(m_pData, other.m_pData);
        std::swap(m_nCapacity, other.m_nCapacity);
    }

    unsigned char* Data() const noexcept { return m_pData; }
    size_t Capacity() const noexcept { return m_nCapacity; }

    /// Room for at least nBytes, what it held kept (it may move). At least doubles, so that
    /// growing by steps costs amortised constant time. False, and nothing changed, when the
    /// memory cannot be had.
    bool Reserve(size_t nBytes) noexcept
    {
        if (nBytes <= m_nCapacity) return true;
        size_t nNew = m_nCapacity * 2 > nBytes ? m_nCapacity * 2 : nBytes;
        if (nNew <= kHeapLimit) {
            void* pNew = realloc(m_pData, nNew);
            if (pNew == nullptr) return false;
            m_pData = static_cast<unsigned char*>(pNew);
            m_nCapacity = nNew;
            return true;
        }
        nNew = (nNew + kPage - 1) / kPage * kPage;
        void* pNew = MAP_FAILED;
        if (m_nCapacity > kHeapLimit) {
            pNew = mremap(m_pData, m_nCapacity, nNew, MREMAP_MAYMOVE);
        } else {
            pNew = mmap(nullptr, nNew, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (pNew != MAP_FAILED && m_nCapacity > 0) {
                memcpy(pNew, m_pData, m_nCapacity);
                free(m_pData);
            }
        }
        if (pNew == MAP_FAILED) return false;
        m_pData = static_cast<unsigned char*>(pNew);
        m_nCapacity = nNew;
        return true;
    }

    /// Gives the memory back: to the kernel when it came from there.
    void Release() noexcept
    {
        if (m_nCapacity > kHeapLimit) {
            munmap(m_pData, m_nCapacity);
        } else {
            free(m_pData);
        }
        m_pData = nullptr;
        m_nCapacity = 0;
    }

private:
    static const size_t kPage = 4096;
    unsigned char* m_pData = nullptr;
    size_t m_nCapacity = 0;
};
