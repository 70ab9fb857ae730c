// The file events read from the kernel and not yet delivered to the handlers. The kernel's queue
// is drained into it every cycle, so an overflow is seen at once rather than when a paced pass
// reaches it; the pass delivers from it at its own pace. Internal to the library.
//
// Bounded: past its capacity an event is refused, and the caller counts a loss. Per path, an
// event with the same mask as the one still waiting before it is merged into it (repeated writes
// to a file become one report), and the catch-up after a loss drops what waits for a path it has
// reported since. The order of the events of one path is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/Mutex.h"

struct stBacklogEvent {
    uint32_t uMask = 0;
    // The size of the kernel record it came in: a batch holds what one read of the kernel would.
    uint32_t uRecordBytes = 0;
    std::string strPath;  // as it is reported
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
    /// Moves the oldest events into vecBatch (cleared first), as many as one read of nMaxBytes
    /// would have given, at least one; returns how many.
    size_t TakeBatch(std::vector<stBacklogEvent>& vecBatch, size_t nMaxBytes);
    /// Drops every event waiting for strPath; returns how many.
    size_t Cover(const std::string& strPath);
    /// Events waiting.
    size_t Size() const;
    /// The earliest nSince of the events waiting; INT64_MAX when none waits.
    int64_t OldestSince() const;
    /// Drops everything waiting.
    void Clear();
    /// Events waiting at most (a smaller capacity does not drop what waits already).
    void SetCapacity(size_t nCapacity);
    size_t GetCapacity() const;

private:
    static const uint64_t kNoEntry = UINT64_MAX;
    // Storage is given back once the backlog empties after holding this many.
    static const size_t kReleaseAfter = 256;
    struct stEntry {
        uint32_t uMask;
        uint32_t uRecordBytes;
        uint64_t nPrevOfPath;  // the sequence number of the path's event before it, or kNoEntry
        bool bLive;            // false once covered
        int64_t nSince;
        std::string strPath;
    };

    stEntry& At(uint64_t nSeq) FW_REQUIRES(m_mutex) { return m_dequeEntries[static_cast<size_t>(nSeq - m_nHeadSeq)]; }
    void ReleaseIfEmpty() FW_REQUIRES(m_mutex);

    // Innermost: taken under the inotify instance's lock by the drain, and by nobody holding it
    // while taking another.
    mutable filewatch::Mutex m_mutex;
    size_t m_nCapacity FW_GUARDED_BY(m_mutex);
    // Entry i has the sequence number m_nHeadSeq + i; covered entries stay until they are taken.
    std::deque<stEntry> m_dequeEntries FW_GUARDED_BY(m_mutex);
    uint64_t m_nHeadSeq FW_GUARDED_BY(m_mutex) = 0;
    size_t m_nLive FW_GUARDED_BY(m_mutex) = 0;
    size_t m_nPeak FW_GUARDED_BY(m_mutex) = 0;  // the most entries held since the storage was last given back
    // The latest waiting event of each path, keyed by a view of that entry's own path.
    std::unordered_map<std::string_view, uint64_t> m_mapLatest FW_GUARDED_BY(m_mutex);
};
