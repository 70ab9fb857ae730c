// Scripted container services for the engine's tests: each installs itself as the agent's
// instance for its lifetime, answers from tables the test fills and records what it was asked.
#pragma once

#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host/Container.h"
#include "host/System.h"

namespace fakehost {

// Each table and record is touched only under m_mutex, and the readers return copies, so a test
// may refill the tables or read the records while another thread is asking. Nothing here clears
// the records: they grow for the object's lifetime.
class ScriptedDockerMng : public DockerMng {
public:
    // The base constructor registers this object as CSingleton<DockerMng>::m_pInstance; the base
    // destructor withdraws it.

    void RegContainerEventCallback(IContainerEvent* pEvent) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The pointer is only kept for Registered(): this class neither calls nor deletes it. The
        // same handler registered twice appears twice.
        m_vecRegistered.push_back(pEvent);
    }
    bool GetContainerInitPidList(std::list<unsigned int>& listInitPid) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_nListCalls;
        // Appends and leaves what the caller's list already held: {7} with 10 and 11 running
        // becomes {7, 10, 11}. The result tells only whether this table had entries, so it can be
        // false with a list that isn't empty.
        listInitPid.insert(listInitPid.end(), m_listRunning.begin(), m_listRunning.end());
        return !m_listRunning.empty();
    }
    bool IsPidInCache(unsigned int nInitPid, const std::string& /*strContainerId*/,
                      const std::string& /*strName*/) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Recorded before the lookup, so InCacheAsked() also shows the pids that were answered
        // with false.
        m_vecInCacheAsked.push_back(nInitPid);
        return m_setInCache.count(nInitPid) != 0;
    }
    bool GetNormalMntDirs(std::set<std::string>& setDirs, unsigned int nInitPid, bool /*bNormalOnly*/) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_mapDirs.find(nInitPid);
        // An unknown pid fails and leaves setDirs as it was, while a pid given an empty set
        // through SetDirs succeeds and adds nothing. Looking up with find matters: operator[]
        // would create an entry, and the next question for that pid would succeed.
        if (it == m_mapDirs.end()) return false;
        setDirs.insert(it->second.begin(), it->second.end());
        return true;
    }

    void SetRunning(const std::list<unsigned int>& listPids)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Replaces the whole list, as SetInCache does with its set; SetDirs replaces the entry of
        // one pid and keeps the others.
        m_listRunning = listPids;
    }
    void SetInCache(const std::set<unsigned int>& setPids)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_setInCache = setPids;
    }
    void SetDirs(unsigned int nInitPid, const std::set<std::string>& setDirs)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_mapDirs[nInitPid] = setDirs;
    }
    std::vector<IContainerEvent*> Registered()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecRegistered;
    }
    std::vector<unsigned int> InCacheAsked()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecInCacheAsked;
    }
    int ListCalls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nListCalls;
    }

private:
    std::mutex m_mutex;
    std::list<unsigned int> m_listRunning;
    std::set<unsigned int> m_setInCache;
    std::map<unsigned int, std::set<std::string>> m_mapDirs;
    std::vector<IContainerEvent*> m_vecRegistered;
    std::vector<unsigned int> m_vecInCacheAsked;
    int m_nListCalls = 0;
};

// Answers from two tables, one keyed by init pid and one by container ID, which AddContainer fills
// together under one lock, so no question can see a container in only one of them.
class ScriptedDockerProcessor : public CDockerProcessor {
public:
    bool GetDockerInfoByInitPid(unsigned int nInitPid, DockerInfo& info) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecInitPidAsked.push_back(nInitPid);
        if (m_setInitPids.count(nInitPid) == 0) return false;
        // Only nInitPid is written; the other fields of info stay as the caller passed them. On a
        // failure info isn't touched at all.
        info.nInitPid = nInitPid;
        return true;
    }
    bool GetDockerInfoByContainerID(const std::string& strContainerId, DockerInfo& info) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecIdAsked.push_back(strContainerId);
        auto it = m_mapIdToInitPid.find(strContainerId);
        if (it == m_mapIdToInitPid.end()) return false;
        info.nInitPid = it->second;
        return true;
    }

    void AddContainer(unsigned int nInitPid, const std::string& strContainerId)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_setInitPids.insert(nInitPid);
        m_mapIdToInitPid[strContainerId] = nInitPid;
    }
    void RemoveContainer(unsigned int nInitPid)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_setInitPids.erase(nInitPid);
        // The map is keyed by ID, so finding a pid takes a full scan, and several IDs may lead to
        // it: with "a" and "b" both added for 40, RemoveContainer(40) drops both. erase returns
        // the following iterator, since the erased one can't be advanced.
        for (auto it = m_mapIdToInitPid.begin(); it != m_mapIdToInitPid.end();) {
            it = it->second == nInitPid ? m_mapIdToInitPid.erase(it) : std::next(it);
        }
    }
    std::vector<unsigned int> InitPidAsked()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecInitPidAsked;
    }
    std::vector<std::string> IdAsked()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecIdAsked;
    }

private:
    std::mutex m_mutex;
    std::set<unsigned int> m_setInitPids;
    std::map<std::string, unsigned int> m_mapIdToInitPid;
    std::vector<unsigned int> m_vecInitPidAsked;
    std::vector<std::string> m_vecIdAsked;
};

// Replaces the agent's process manager for its lifetime.
class ScriptedProcMng : public CProcMng {
public:
    // The initializer list saves the current manager before the body overwrites the pointer. As
    // the destructor puts the saved one back, nested instances must end in reverse order of
    // creation, or the pointer would be left on a destroyed object.
    ScriptedProcMng() : m_pPrevious(CProcMng::m_pPriv) { CProcMng::m_pPriv = this; }
    ~ScriptedProcMng() override { CProcMng::m_pPriv = m_pPrevious; }

    void ReleaseProcessInfo(ProcessInfo* pInfo) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_nReleased;
        // Pairs with the new in GetProcessInfo, so a successful result must be handed back here
        // exactly once. A null pointer is harmless to delete but still counts as a release.
        delete pInfo;
    }
    bool GetProcessInfo(unsigned int nPid, ProcessInfo*& pInfo, int /*nFlags*/) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Counts failed questions too, so equal counts aren't the sign of balanced use: three
        // questions, one of them for an unknown pid, give Asked() 3 and Released() 2 when nothing
        // is leaked.
        ++m_nAsked;
        auto it = m_mapContainerId.find(nPid);
        if (it == m_mapContainerId.end()) return false;
        pInfo = new ProcessInfo();
        pInfo->nPid = nPid;
        pInfo->strContainerId = it->second;
        return true;
    }

    // A process known with that container ID (empty: a host process).
    void AddProcess(unsigned int nPid, const std::string& strContainerId)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_mapContainerId[nPid] = strContainerId;
    }
    int Asked()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nAsked;
    }
    int Released()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nReleased;
    }

private:
    CProcMng* m_pPrevious;
    std::mutex m_mutex;
    std::map<unsigned int, std::string> m_mapContainerId;
    int m_nAsked = 0;
    int m_nReleased = 0;
};

}  // namespace fakehost
