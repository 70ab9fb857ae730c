#include "filewatch/InotifyBacklog.h"

#include <cstring>
#include <utility>

CInotifyBacklog::CInotifyBacklog(size_t nCapacity) : m_nCapacity(nCapacity) {}

CInotifyBacklog::enPush CInotifyBacklog::Push(uint32_t uMask, uint32_t uRecordBytes, const std::string& strPath,
                                              int64_t nSince)
{
    filewatch::MutexLock lock(m_mutex);
    if (!ReserveSlot()) return PUSH_FULL;
    const std::string_view path(strPath);
    const uint64_t nHash = HashOf(path);
    const size_t nSlot = FindSlot(path, nHash);
    const uint64_t nPrev = Slots()[nSlot].nSeq;
    // The handler has yet to look at the file for the event before: this one adds nothing.
    if (nPrev != kNoEntry && At(nPrev).uMask == uMask) return PUSH_MERGED;
    // Covered entries count too, up to twice the capacity, so that memory stays bounded while
    // the catch-up covers and the kernel refills.
    if (m_nLive >= m_nCapacity || m_nHeld >= 2 * m_nCapacity) return PUSH_FULL;
    // No memory is a loss like a full backlog: said and caught up, never a crash.
    if (!Append(uMask, uRecordBytes, path, nPrev, nSince)) return PUSH_FULL;
    // The path's slot moves to the newest entry: the older one may be taken first.
    if (nPrev == kNoEntry) ++m_nIndexed;
    Slots()[nSlot] = stSlot{m_nHeadSeq + m_nHeld - 1, nHash};
    ++m_nLive;
    return PUSH_QUEUED;
}

size_t CInotifyBacklog::TakeBatch(CBacklogBatch& batch, size_t nMaxBytes)
{
    batch.Clear();
    filewatch::MutexLock lock(m_mutex);
    size_t nBytes = 0;
    while (m_nHeld > 0) {
        const stEntry& entry = Entries()[m_nFirst];
        if (entry.bLive) {
            if (batch.Size() > 0 && nBytes + entry.uRecordBytes > nMaxBytes) break;
            const std::string_view path = PathOf(entry);
            // Without memory for it, it waits for the next batch.
            if (!batch.Add(entry.uMask, path)) break;
            nBytes += entry.uRecordBytes;
            const size_t nSlot = FindSlot(path, HashOf(path));
            if (Slots()[nSlot].nSeq == m_nHeadSeq) EraseSlot(nSlot);
            --m_nLive;
        }
        ++m_nFirst;
        --m_nHeld;
        ++m_nHeadSeq;
    }
    ResetIfEmpty();
    return batch.Size();
}

size_t CInotifyBacklog::Cover(const std::string& strPath)
{
    filewatch::MutexLock lock(m_mutex);
    if (m_nIndexed == 0) return 0;
    const std::string_view path(strPath);
    const size_t nSlot = FindSlot(path, HashOf(path));
    uint64_t nSeq = Slots()[nSlot].nSeq;
    if (nSeq == kNoEntry) return 0;
    EraseSlot(nSlot);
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
    if (m_nLive == 0) {
        // Only covered entries are left, which no batch would deliver: they go now, since a
        // worker with nothing to deliver may not take a batch for a long time.
        m_nHeadSeq += m_nHeld;
        m_nHeld = 0;
        ResetIfEmpty();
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
    for (size_t i = 0; i < m_nHeld; ++i) {
        const stEntry& entry = Entries()[m_nFirst + i];
        if (entry.bLive) return entry.nSince;
    }
    return INT64_MAX;
}

void CInotifyBacklog::Clear()
{
    filewatch::MutexLock lock(m_mutex);
    m_nHeadSeq += m_nHeld;
    m_nHeld = 0;
    m_nLive = 0;
    for (size_t i = 0; i < m_nSlots; ++i)
        Slots()[i].nSeq = kNoEntry;
    m_nIndexed = 0;
    ResetIfEmpty();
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

size_t CInotifyBacklog::FindSlot(std::string_view path, uint64_t nHash) const
{
    const size_t nMask = m_nSlots - 1;
    for (size_t i = static_cast<size_t>(nHash) & nMask;; i = (i + 1) & nMask) {
        const stSlot& slot = Slots()[i];
        if (slot.nSeq == kNoEntry || (slot.nHash == nHash && PathOf(At(slot.nSeq)) == path)) return i;
    }
}

bool CInotifyBacklog::ReserveSlot()
{
    if ((m_nIndexed + 1) * 2 <= m_nSlots) return true;
    const size_t nSlots = m_nSlots == 0 ? 16 : m_nSlots * 2;
    PageBuffer grown;
    if (!grown.Reserve(nSlots * sizeof(stSlot))) return false;
    stSlot* pGrown = reinterpret_cast<stSlot*>(grown.Data());
    for (size_t i = 0; i < nSlots; ++i)
        pGrown[i].nSeq = kNoEntry;
    for (size_t i = 0; i < m_nSlots; ++i) {
        const stSlot& slot = Slots()[i];
        if (slot.nSeq == kNoEntry) continue;
        size_t j = static_cast<size_t>(slot.nHash) & (nSlots - 1);
        while (pGrown[j].nSeq != kNoEntry)
            j = (j + 1) & (nSlots - 1);
        pGrown[j] = slot;
    }
    m_index.Swap(grown);
    m_nSlots = nSlots;
    return true;
}

void CInotifyBacklog::EraseSlot(size_t nSlot)
{
    // Linear probing without tombstones: a later slot whose probe passes the freed one moves
    // into it, so every path stays reachable from its home slot.
    const size_t nMask = m_nSlots - 1;
    size_t nFree = nSlot;
    for (size_t j = (nFree + 1) & nMask; Slots()[j].nSeq != kNoEntry; j = (j + 1) & nMask) {
        const size_t nHome = static_cast<size_t>(Slots()[j].nHash) & nMask;
        // Stays where it is when its home lies after the free slot, up to j (cyclically).
        const bool bStays = nFree <= j ? (nFree < nHome && nHome <= j) : (nFree < nHome || nHome <= j);
        if (bStays) continue;
        Slots()[nFree] = Slots()[j];
        nFree = j;
    }
    Slots()[nFree].nSeq = kNoEntry;
    --m_nIndexed;
}

bool CInotifyBacklog::Append(uint32_t uMask, uint32_t uRecordBytes, std::string_view path, uint64_t nPrev,
                             int64_t nSince)
{
    const size_t nEntryBytes = (m_nFirst + m_nHeld + 1) * sizeof(stEntry);
    const size_t nPoolBytes = m_nPoolUsed + path.size();
    // What was taken lies at the front: moved over once it is at least half of what is held,
    // rather than growing the storage for it.
    if ((nEntryBytes > m_entries.Capacity() || nPoolBytes > m_pool.Capacity()) && m_nFirst >= m_nHeld) Compact();
    if (!m_entries.Reserve((m_nFirst + m_nHeld + 1) * sizeof(stEntry))) return false;
    if (!m_pool.Reserve(m_nPoolUsed + path.size())) return false;
    memcpy(m_pool.Data() + m_nPoolUsed, path.data(), path.size());
    Entries()[m_nFirst + m_nHeld] =
        stEntry{m_nPoolUsed, nPrev, nSince, static_cast<uint32_t>(path.size()), uMask, uRecordBytes, true};
    m_nPoolUsed += path.size();
    ++m_nHeld;
    if (m_nHeld > m_nPeak) m_nPeak = m_nHeld;
    return true;
}

void CInotifyBacklog::Compact()
{
    if (m_nFirst == 0) return;
    stEntry* pEntries = Entries();
    const size_t nPoolFirst = m_nHeld > 0 ? pEntries[m_nFirst].nPathOffset : m_nPoolUsed;
    memmove(pEntries, pEntries + m_nFirst, m_nHeld * sizeof(stEntry));
    memmove(m_pool.Data(), m_pool.Data() + nPoolFirst, m_nPoolUsed - nPoolFirst);
    for (size_t i = 0; i < m_nHeld; ++i)
        pEntries[i].nPathOffset -= nPoolFirst;
    m_nPoolUsed -= nPoolFirst;
    m_nFirst = 0;
}

void CInotifyBacklog::ResetIfEmpty()
{
    if (m_nHeld != 0) return;
    m_nFirst = 0;
    m_nPoolUsed = 0;
    if (m_nPeak < kReleaseAfter) return;
    // A small batch keeps its storage, so the paced cycle costs no allocation; a burst's goes
    // back, straight to the kernel for all but the smallest.
    m_entries.Release();
    m_pool.Release();
    m_index.Release();
    m_nSlots = 0;
    m_nPeak = 0;
    m_bReleased = true;
}

bool CInotifyBacklog::TakeReleased()
{
    filewatch::MutexLock lock(m_mutex);
    return std::exchange(m_bReleased, false);
}

bool CBacklogBatch::Add(uint32_t uMask, std::string_view path)
{
    if (!m_items.Reserve((m_nItems + 1) * sizeof(stItem)) || !m_pool.Reserve(m_nPoolUsed + path.size())) return false;
    memcpy(m_pool.Data() + m_nPoolUsed, path.data(), path.size());
    reinterpret_cast<stItem*>(m_items.Data())[m_nItems] =
        stItem{m_nPoolUsed, static_cast<uint32_t>(path.size()), uMask};
    m_nPoolUsed += path.size();
    ++m_nItems;
    return true;
}
