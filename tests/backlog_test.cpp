// The backlog on its own, against a plain model of what it must do: long random runs of
// pushes, batches, covers and clears, through bursts that take its storage from the heap to
// the kernel's pages and back, compact it and grow its index, with every answer compared.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/inotify.h>

#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "filewatch/InotifyBacklog.h"

namespace {

// One event of a batch, as the model and the backlog give it.
struct Taken {
    uint32_t uMask;
    std::string strPath;
    bool operator==(const Taken& other) const { return uMask == other.uMask && strPath == other.strPath; }
};

void PrintTo(const Taken& taken, std::ostream* pOut)
{
    *pOut << "{" << taken.uMask << ", " << taken.strPath << "}";
}

std::vector<Taken> Contents(const CBacklogBatch& batch)
{
    std::vector<Taken> vecTaken;
    for (size_t i = 0; i < batch.Size(); ++i)
        vecTaken.push_back(Taken{batch.Mask(i), std::string(batch.Path(i))});
    return vecTaken;
}

// What the backlog answers, kept the simplest way: every event held, oldest first.
class ModelBacklog {
public:
    explicit ModelBacklog(size_t nCapacity) : m_nCapacity(nCapacity) {}

    CInotifyBacklog::enPush Push(uint32_t uMask, uint32_t uRecordBytes, const std::string& strPath, int64_t nSince)
    {
        // The newest event held for the path merges the new one when it is still waiting and
        // has the same mask.
        auto it = m_mapHeld.find(strPath);
        if (it != m_mapHeld.end() && !it->second.empty()) {
            const Event& newest = At(it->second.back());
            if (newest.bLive && newest.uMask == uMask) return CInotifyBacklog::PUSH_MERGED;
        }
        if (m_nLive >= m_nCapacity || m_deque.size() >= 2 * m_nCapacity) return CInotifyBacklog::PUSH_FULL;
        m_mapHeld[strPath].push_back(m_nHeadSeq + m_deque.size());
        m_deque.push_back(Event{uMask, uRecordBytes, strPath, nSince, true});
        ++m_nLive;
        return CInotifyBacklog::PUSH_QUEUED;
    }

    std::vector<Taken> TakeBatch(size_t nMaxBytes)
    {
        std::vector<Taken> vecBatch;
        size_t nBytes = 0;
        while (!m_deque.empty()) {
            Event& front = m_deque.front();
            if (front.bLive) {
                if (!vecBatch.empty() && nBytes + front.uRecordBytes > nMaxBytes) break;
                nBytes += front.uRecordBytes;
                vecBatch.push_back(Taken{front.uMask, front.strPath});
                --m_nLive;
            }
            std::vector<uint64_t>& vecSeqs = m_mapHeld[front.strPath];
            vecSeqs.erase(vecSeqs.begin());
            m_deque.pop_front();
            ++m_nHeadSeq;
        }
        return vecBatch;
    }

    size_t Cover(const std::string& strPath)
    {
        size_t nCovered = 0;
        for (uint64_t nSeq : m_mapHeld[strPath]) {
            Event& event = At(nSeq);
            if (!event.bLive) continue;
            event.bLive = false;
            --m_nLive;
            ++nCovered;
        }
        return nCovered;
    }

    int64_t OldestSince() const
    {
        for (const Event& event : m_deque) {
            if (event.bLive) return event.nSince;
        }
        return INT64_MAX;
    }

    void Clear()
    {
        m_nHeadSeq += m_deque.size();
        m_deque.clear();
        m_mapHeld.clear();
        m_nLive = 0;
    }

    void SetCapacity(size_t nCapacity) { m_nCapacity = nCapacity; }
    size_t Size() const { return m_nLive; }

private:
    struct Event {
        uint32_t uMask;
        uint32_t uRecordBytes;
        std::string strPath;
        int64_t nSince;
        bool bLive;
    };
    Event& At(uint64_t nSeq) { return m_deque[static_cast<size_t>(nSeq - m_nHeadSeq)]; }

    size_t m_nCapacity;
    std::deque<Event> m_deque;
    uint64_t m_nHeadSeq = 0;
    size_t m_nLive = 0;
    std::map<std::string, std::vector<uint64_t>> m_mapHeld;  // sequence numbers held, per path
};

TEST(Backlog, AnswersAsTheModelDoesThroughBurstsCoversAndClears)
{
    std::mt19937 rng(20261225);
    // Paths of many lengths, so that they are not all of one size in the backlog's storage.
    std::vector<std::string> vecPaths;
    for (int i = 0; i < 4000; ++i)
        vecPaths.push_back("/srv/www/" + std::string(static_cast<size_t>(i % 97), 'd') + "/f" + std::to_string(i));
    const uint32_t kMasks[] = {1, 2, 8};
    const size_t kCapacities[] = {5000, 64, 3};

    CInotifyBacklog backlog(kCapacities[0]);
    ModelBacklog model(kCapacities[0]);
    CBacklogBatch batch;
    for (int nRound = 0; nRound < 60; ++nRound) {
        if (nRound % 20 == 19) {
            const size_t nCapacity = kCapacities[(nRound / 20) % 3];
            backlog.SetCapacity(nCapacity);
            model.SetCapacity(nCapacity);
        }
        // A burst, then a few batches and covers, until the round says it empties or not.
        const int nPushes = static_cast<int>(rng() % 3000);
        const size_t nPathsUsed = 1 + rng() % vecPaths.size();
        for (int i = 0; i < nPushes; ++i) {
            const std::string& strPath = vecPaths[rng() % nPathsUsed];
            const uint32_t uMask = kMasks[rng() % 3];
            const uint32_t uBytes = 16 + 16 * (rng() % 4);
            const int64_t nSince = static_cast<int64_t>(rng() % 1000);
            ASSERT_EQ(backlog.Push(uMask, uBytes, strPath, nSince), model.Push(uMask, uBytes, strPath, nSince))
                << "round " << nRound << " push " << i;
        }
        const bool bEmpty = rng() % 2 == 0;
        for (int nStep = 0; bEmpty ? model.Size() > 0 : nStep < 20; ++nStep) {
            if (rng() % 4 == 0) {
                const std::string& strPath = vecPaths[rng() % nPathsUsed];
                ASSERT_EQ(backlog.Cover(strPath), model.Cover(strPath)) << "round " << nRound;
            } else {
                const size_t nMaxBytes = 16 + rng() % 16384;
                const size_t nTaken = backlog.TakeBatch(batch, nMaxBytes);
                ASSERT_EQ(nTaken, batch.Size());
                ASSERT_EQ(Contents(batch), model.TakeBatch(nMaxBytes)) << "round " << nRound;
            }
            ASSERT_EQ(backlog.Size(), model.Size()) << "round " << nRound;
            ASSERT_EQ(backlog.OldestSince(), model.OldestSince()) << "round " << nRound;
        }
        if (rng() % 8 == 0) {
            backlog.Clear();
            model.Clear();
            ASSERT_EQ(backlog.Size(), 0u);
        }
    }
}

// A catch-up that covers all that waits leaves nothing to deliver: the storage goes back then,
// not at a batch that a quiet worker may not take for a long time.
TEST(Backlog, CoveringEverythingThatWaitsGivesTheStorageBack)
{
    CInotifyBacklog backlog;
    for (int i = 0; i < 1000; ++i) {
        const std::string strPath = "/srv/f" + std::to_string(i % 500);
        ASSERT_NE(backlog.Push(i < 500 ? IN_CREATE : IN_MODIFY, 32, strPath), CInotifyBacklog::PUSH_FULL);
    }
    for (int i = 0; i < 499; ++i)
        EXPECT_EQ(backlog.Cover("/srv/f" + std::to_string(i)), 2u);
    EXPECT_FALSE(backlog.TakeReleased()) << "one file still waits";
    EXPECT_EQ(backlog.Cover("/srv/f499"), 2u);
    EXPECT_EQ(backlog.Size(), 0u);
    EXPECT_TRUE(backlog.TakeReleased());
    // And it works on from empty.
    EXPECT_EQ(backlog.Push(IN_MODIFY, 32, "/srv/f1"), CInotifyBacklog::PUSH_QUEUED);
    CBacklogBatch batch;
    EXPECT_EQ(backlog.TakeBatch(batch, 16384), 1u);
    EXPECT_EQ(batch.Path(0), "/srv/f1");
}

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A burst held and delivered leaves the heap as it was: its storage is the kernel's pages,
// handed back when the backlog empties, not the agent's heap, which the library cannot trim.
TEST(Backlog, ABurstItHoldsAndDeliversLeavesTheHeapAsItWas)
{
    std::vector<std::string> vecPaths;
    for (int i = 0; i < 5000; ++i)
        vecPaths.push_back("/var/www/site/releases/current/public/d" + std::to_string(i % 1000) + "/f" +
                           std::to_string(i) + ".php");
    CInotifyBacklog backlog;
    CBacklogBatch batch;
    const size_t nBefore = mallinfo2().uordblks;
    for (const std::string& strPath : vecPaths)
        ASSERT_EQ(backlog.Push(IN_CREATE, 48, strPath), CInotifyBacklog::PUSH_QUEUED);
    const size_t nHolding = mallinfo2().uordblks;
    size_t nTaken = 0;
    while (backlog.Size() > 0)
        nTaken += backlog.TakeBatch(batch, 16384);
    EXPECT_EQ(nTaken, vecPaths.size());
    EXPECT_TRUE(backlog.TakeReleased());
    const size_t nAfter = mallinfo2().uordblks;
    // In the heap, a string and an index node each took over 100 bytes: 500 KiB here.
    EXPECT_LT(nHolding - nBefore, 16u * 1024) << "heap bytes in use while 5000 events wait";
    EXPECT_LT(nAfter - nBefore, 16u * 1024) << "heap bytes in use once they are delivered";
}
#endif

}  // namespace
