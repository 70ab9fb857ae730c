#include "filewatch/InotifyBacklog.h"

#include <malloc.h>

#include <utility>

CInotifyBacklog::CInotifyBacklog(size_t nCapacity) : m_nCapacity(nCapacity) {}

CInotifyBacklog::enPush CInotifyBacklog::Push(uint32_t uMask, uint32_t uRecordBytes, const std::string& strPath,
                                              int64_t nSince)
{
    filewatch::MutexLock lock(m_mutex);
    auto it = m_mapLatest.find(std::string_view(strPath));
    uint64_t nPrev = kNoEntry;
    if (it != m_mapLatest.end()) {
        nPrev = it->second;
        // The handler has yet to look at the file for the event before: this one adds nothing.
        if (At(nPrev).uMask == uMask) return PUSH_MERGED;
    }
    // Covered entries count too, up to twice the capacity, so that memory stays bounded while
    // the catch-up covers and the kernel refills.
    if (m_nLive >= m_nCapacity || m_dequeEntries.size() >= 2 * m_nCapacity) return PUSH_FULL;
    const uint64_t nSeq = m_nHeadSeq + m_dequeEntries.size();
    m_dequeEntries.push_back(stEntry{uMask, uRecordBytes, nPrev, true, nSince, strPath});
    if (m_dequeEntries.size() > m_nPeak) m_nPeak = m_dequeEntries.size();
    const std::string_view key(m_dequeEntries.back().strPath);
    if (it != m_mapLatest.end()) {
        // The key moves to the newest entry: the older one may be taken first.
        auto node = m_mapLatest.extract(it);
        node.key() = key;
        node.mapped() = nSeq;
        m_mapLatest.insert(std::move(node));
    } else {
        m_mapLatest.emplace(key, nSeq);
    }
    ++m_nLive;
    return PUSH_QUEUED;
}

size_t CInotifyBacklog::TakeBatch(std::vector<stBacklogEvent>& vecBatch, size_t nMaxBytes)
{
    vecBatch.clear();
    filewatch::MutexLock lock(m_mutex);
    size_t nBytes = 0;
    while (!m_dequeEntries.empty()) {
        stEntry& entry = m_dequeEntries.front();
        if (entry.bLive) {
            if (!vecBatch.empty() && nBytes + entry.uRecordBytes > nMaxBytes) break;
            nBytes += entry.uRecordBytes;
            auto it = m_mapLatest.find(std::string_view(entry.strPath));
            if (it != m_mapLatest.end() && it->second == m_nHeadSeq) m_mapLatest.erase(it);
            vecBatch.push_back(stBacklogEvent{entry.uMask, entry.uRecordBytes, std::move(entry.strPath)});
            --m_nLive;
        }
        m_dequeEntries.pop_front();
        ++m_nHeadSeq;
    }
    ReleaseIfEmpty();
    return vecBatch.size();
}

size_t CInotifyBacklog::Cover(const std::string& strPath)
{
    filewatch::MutexLock lock(m_mutex);
    auto it = m_mapLatest.find(std::string_view(strPath));
    if (it == m_mapLatest.end()) return 0;
    uint64_t nSeq = it->second;
    m_mapLatest.erase(it);
    size_t nCovered = 0;
    while (nSeq != kNoEntry && nSeq >= m_nHeadSeq) {
        stEntry& entry = At(nSeq);
        if (entry.bLive) {
            entry.bLive = false;
            --m_nLive;
            ++nCovered;
        }
        nSeq = entry.nPrevOfPath;
    }
    return nCovered;
}

size_t CInotifyBacklog::Size() const
{
    filewatch::MutexLock lock(m_mutex);
    return m_nLive;
}

int64_t CInotifyBacklog::OldestSince() const
{
    filewatch::MutexLock lock(m_mutex);
    // Covered entries ahead of the first live one are few: a batch takes them away.
    for (const stEntry& entry : m_dequeEntries) {
        if (entry.bLive) return entry.nSince;
    }
    return INT64_MAX;
}

void CInotifyBacklog::Clear()
{
    filewatch::MutexLock lock(m_mutex);
    m_nHeadSeq += m_dequeEntries.size();
    m_dequeEntries.clear();
    m_mapLatest.clear();
    m_nLive = 0;
    ReleaseIfEmpty();
}

void CInotifyBacklog::SetCapacity(size_t nCapacity)
{
    filewatch::MutexLock lock(m_mutex);
    m_nCapacity = nCapacity;
}

size_t CInotifyBacklog::GetCapacity() const
{
    filewatch::MutexLock lock(m_mutex);
    return m_nCapacity;
}

void CInotifyBacklog::ReleaseIfEmpty()
{
    if (!m_dequeEntries.empty() || m_nPeak < kReleaseAfter) return;
    // A burst leaves the index's buckets and the queue's block map behind: give them back. (A
    // small batch keeps them, so the paced cycle costs no allocation for them.)
    std::unordered_map<std::string_view, uint64_t>().swap(m_mapLatest);
    std::deque<stEntry>().swap(m_dequeEntries);
    m_nPeak = 0;
#ifdef __GLIBC__
    // The allocator keeps what a burst freed among the blocks still in use; after a burst, once,
    // it hands the free pages back.
    malloc_trim(0);
#endif
}
