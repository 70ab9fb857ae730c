// The file events read from the kernel and not yet delivered to the handlers. The kernel's queue
// is drained into it every cycle, so an overflow is seen at once rather than when a paced pass
// reaches it; the pass delivers from it at its own pace. Internal to the library.
//
// Bounded: past its capacity an event is refused, and the caller counts a loss. Per path, an
// event with the same mask as the one still waiting before it is merged into it (repeated writes
// to a file become one report), and the catch-up after a loss drops what waits for a path it has
// reported since. The order of the events of one path is kept. A burst's storage is given back
// to the kernel once the backlog empties.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/Mutex.h"
#include "base/PageBuffer.h"

/// Events taken from the backlog for one delivery, oldest first: their masks and paths, held
/// in flat storage of their own, so that a batch of a burst leaves nothing in the heap.
class CBacklogBatch {
public:
    size_t Size() const { return m_nItems; }
    uint32_t Mask(size_t i) const { return Items()[i].uMask; }
    std::string_view Path(size_t i) const
    {
        return std::string_view(reinterpret_cast<const char*>(m_pool.Data()) + Items()[i].nOffset, Items()[i].nLength);
    }

private:
    friend class CInotifyBacklog;
    struct stItem {
        uint64_t nOffset;
        uint32_t nLength;
        uint32_t uMask;
    };
    const stItem* Items() const { return reinterpret_cast<const stItem*>(m_items.Data()); }
    void Clear()
    {
        m_nItems = 0;
        m_nPoolUsed = 0;
    }
    // False when no memory can be had for it.
    bool Add(uint32_t uMask, std::string_view path);

    PageBuffer m_items;
    PageBuffer m_pool;
    size_t m_nItems = 0;
    size_t m_nPoolUsed = 0;
};

class CInotifyBacklog {
public:
    /// The kernel's own default queue length: a full kernel queue fits once more.
    static const size_t kDefaultCapacity = 16384;

    explicit CInotifyBacklog(size_t nCapacity = kDefaultCapacity);
    CInotifyBacklog(const CInotifyBacklog&) = delete;
    CInotifyBacklog& operator=(const CInotifyBacklog&) = delete;

    enum enPush { PUSH_QUEUED, PUSH_MERGED, PUSH_FULL };
    /// Queues one event; PUSH_FULL means it was refused (lost). nSince: a wall-clock second at or
    /// before which the change happened.
    enPush Push(uint32_t uMask, uint32_t uRecordBytes, const std::string& strPath, int64_t nSince = 0);
    /// Moves the oldest events into batch (cleared first), as many as one read of nMaxBytes
    /// would have given, at least one; returns how many.
    size_t TakeBatch(CBacklogBatch& batch, size_t nMaxBytes);
    /// Drops every event waiting for strPath; returns how many.
    size_t Cover(const std::string& strPath);
    /// Events waiting.
    size_t Size() const;
    /// The earliest nSince of the events waiting; INT64_MAX when none waits.
    int64_t OldestSince() const;
    /// Drops everything waiting.
    void Clear();
    /// The backlog has given a burst's storage back since the last call (and forgets it).
    bool TakeReleased();
    /// Events waiting at most (a smaller capacity does not drop what waits already).
    void SetCapacity(size_t nCapacity);
    size_t GetCapacity() const;

private:
    static const uint64_t kNoEntry = UINT64_MAX;
    // Storage is given back once the backlog empties after holding this many.
    static const size_t kReleaseAfter = 256;
    // Held in a PageBuffer, so plain values only: the path is a run of bytes in m_pool.
    struct stEntry {
        uint64_t nPathOffset;
        uint64_t nPrevOfPath;  // the sequence number of the path's event before it, or kNoEntry
        int64_t nSince;
        uint32_t nPathLength;
        uint32_t uMask;
        uint32_t uRecordBytes;
        bool bLive;  // false once covered
    };
    // A slot of the index: the latest waiting event of a path (kNoEntry: free), and the path's hash.
    struct stSlot {
        uint64_t nSeq;
        uint64_t nHash;
    };

    stEntry* Entries() const FW_REQUIRES(m_mutex) { return reinterpret_cast<stEntry*>(m_entries.Data()); }
    stSlot* Slots() const FW_REQUIRES(m_mutex) { return reinterpret_cast<stSlot*>(m_index.Data()); }
    stEntry& At(uint64_t nSeq) const FW_REQUIRES(m_mutex)
    {
        return Entries()[m_nFirst + static_cast<size_t>(nSeq - m_nHeadSeq)];
    }
    std::string_view PathOf(const stEntry& entry) const FW_REQUIRES(m_mutex)
    {
        return std::string_view(reinterpret_cast<const char*>(m_pool.Data()) + entry.nPathOffset, entry.nPathLength);
    }
    static uint64_t HashOf(std::string_view path) { return std::hash<std::string_view>()(path); }
    // The slot that holds path, or the free one where it would go; the index must have a slot.
    size_t FindSlot(std::string_view path, uint64_t nHash) const FW_REQUIRES(m_mutex);
    // Room in the index for one more path, at most half its slots in use.
    bool ReserveSlot() FW_REQUIRES(m_mutex);
    void EraseSlot(size_t nSlot) FW_REQUIRES(m_mutex);
    // A new newest entry; false when no memory can be had for it.
    bool Append(uint32_t uMask, uint32_t uRecordBytes, std::string_view path, uint64_t nPrev, int64_t nSince)
        FW_REQUIRES(m_mutex);
    // Moves what is held to the front of the entries and of the paths.
    void Compact() FW_REQUIRES(m_mutex);
    // Forgets the entries taken, and gives the storage back after a burst.
    void ResetIfEmpty() FW_REQUIRES(m_mutex);

    // Innermost: taken under the inotify instance's lock by the drain, and by nobody holding it
    // while taking another.
    mutable filewatch::Mutex m_mutex;
    size_t m_nCapacity FW_GUARDED_BY(m_mutex);
    // The entries held, oldest first, from m_nFirst on: entry m_nFirst + i has the sequence
    // number m_nHeadSeq + i; covered entries stay until they are taken. Their paths lie in m_pool
    // in the same order, up to m_nPoolUsed.
    PageBuffer m_entries FW_GUARDED_BY(m_mutex);
    PageBuffer m_pool FW_GUARDED_BY(m_mutex);
    size_t m_nFirst FW_GUARDED_BY(m_mutex) = 0;
    size_t m_nHeld FW_GUARDED_BY(m_mutex) = 0;
    size_t m_nPoolUsed FW_GUARDED_BY(m_mutex) = 0;
    uint64_t m_nHeadSeq FW_GUARDED_BY(m_mutex) = 0;
    size_t m_nLive FW_GUARDED_BY(m_mutex) = 0;
    size_t m_nPeak FW_GUARDED_BY(m_mutex) = 0;
    bool m_bReleased FW_GUARDED_BY(m_mutex) = false;  // the most entries held since the storage was last given back
    // The latest waiting event of each path: open addressing, linear probing, a power of two
    // slots (or none).
    PageBuffer m_index FW_GUARDED_BY(m_mutex);
    size_t m_nSlots FW_GUARDED_BY(m_mutex) = 0;
    size_t m_nIndexed FW_GUARDED_BY(m_mutex) = 0;
};
