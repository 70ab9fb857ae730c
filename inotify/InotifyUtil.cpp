#include "inotify/InotifyUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <utility>

#include "base/MountInfo.h"
#include "base/PathChecks.h"
#include "base/UniqueFd.h"

namespace {

const char* const kLogSource = "InotifyUtil.cpp";

const size_t kEventHeaderSize = offsetof(inotify_event, name);
const int kMaxCandidatesPerDir = 10000;
const int kMaxPendingCandidates = 100000;
const uint32_t kAllEvents = 0xFFF;
// The walk's pauses, which keep a large tree from taking a core: one per 32 directories walked
// (counted across walks), one per 25 entries read in a directory.
const int kDirsPerWalkPause = 32;
const uint64_t kWalkPauseMs = 300;
const int kEntriesPerReadPause = 25;
const size_t kEntryBufSize = 8192;  // one getdents64 read of a walk, on its stack
const uint64_t kReadPauseMs = 100;
// Event slots kept, with their names' storage, once the queue empties.
const size_t kKeptEventSlots = 64;

struct MaskName {
    const char* pszName;
    uint32_t uValue;
};

// The order in which GetMaskByName compares names.
const MaskName kMaskNames[] = {
    {"IN_ACCESS", IN_ACCESS},
    {"IN_MODIFY", IN_MODIFY},
    {"IN_ATTRIB", IN_ATTRIB},
    {"IN_CLOSE_WRITE", IN_CLOSE_WRITE},
    {"IN_CLOSE_NOWRITE", IN_CLOSE_NOWRITE},
    {"IN_OPEN", IN_OPEN},
    {"IN_MOVED_FROM", IN_MOVED_FROM},
    {"IN_MOVED_TO", IN_MOVED_TO},
    {"IN_CREATE", IN_CREATE},
    {"IN_DELETE", IN_DELETE},
    {"IN_DELETE_SELF", IN_DELETE_SELF},
    {"IN_UNMOUNT", IN_UNMOUNT},
    {"IN_Q_OVERFLOW", IN_Q_OVERFLOW},
    {"IN_IGNORED", IN_IGNORED},
    {"IN_CLOSE", IN_CLOSE},
    {"IN_MOVE", IN_MOVE},
    {"IN_ISDIR", IN_ISDIR},
    {"IN_ONESHOT", IN_ONESHOT},
    {"IN_ALL_EVENTS", kAllEvents},
    {"IN_DONT_FOLLOW", IN_DONT_FOLLOW},
    {"IN_ONLYDIR", IN_ONLYDIR},
    {"IN_MOVE_SELF", IN_MOVE_SELF},
};

std::string Reason(const char* pszSignature, const char* pszReason)
{
    return std::string(pszSignature) + ": " + pszReason;
}

void AppendName(std::string& rStr, const char* pszName)
{
    if (!rStr.empty()) rStr.append(",");
    rStr.append(pszName);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// InotifyEvent

InotifyEvent::InotifyEvent() : m_uMask(0), m_uCookie(0), m_pWatch(nullptr) {}

InotifyEvent::InotifyEvent(const inotify_event* pEvt, InotifyWatch* pWatch)
    : m_uMask(0), m_uCookie(0), m_pWatch(nullptr)
{
    Assign(pEvt, pWatch);
}

void InotifyEvent::Assign(const inotify_event* pEvt, InotifyWatch* pWatch)
{
    m_uMask = 0;
    m_uCookie = 0;
    m_strName.clear();
    m_pWatch = nullptr;
    if (pEvt == nullptr) return;
    // Read field by field: a record inside a byte buffer need not be aligned.
    const unsigned char* pRaw = reinterpret_cast<const unsigned char*>(pEvt);
    uint32_t uLen = 0;
    memcpy(&m_uMask, pRaw + offsetof(inotify_event, mask), sizeof(m_uMask));
    memcpy(&m_uCookie, pRaw + offsetof(inotify_event, cookie), sizeof(m_uCookie));
    memcpy(&uLen, pRaw + offsetof(inotify_event, len), sizeof(uLen));
    if (uLen > 0) {
        const char* pszName = reinterpret_cast<const char*>(pRaw + kEventHeaderSize);
        m_strName.assign(pszName, strnlen(pszName, uLen));
    }
    m_pWatch = pWatch;
}

int32_t InotifyEvent::GetDescriptor() const
{
    return m_pWatch != nullptr ? m_pWatch->GetDescriptor() : -1;
}

std::string InotifyEvent::GetFName()
{
    if (m_pWatch == nullptr) return std::string();
    std::string strName;
    strName.reserve(m_pWatch->GetPath().size() + 1 + m_strName.size());
    strName.append(m_pWatch->GetPath()).append("/").append(m_strName);
    return strName;
}

bool InotifyEvent::IsType(uint32_t uValue, uint32_t uType)
{
    return uType != 0 && (uValue & uType) == uType;
}

uint32_t InotifyEvent::GetMaskByName(const std::string& rName)
{
    for (const MaskName& entry : kMaskNames) {
        if (rName == entry.pszName) return entry.uValue;
    }
    return 0;
}

void InotifyEvent::DumpTypes(uint32_t uValue, std::string& rStr)
{
    rStr.clear();
    if (IsType(uValue, kAllEvents)) {
        AppendName(rStr, "IN_ALL_EVENTS");
    } else {
        const MaskName kSimple[] = {
            {"IN_ACCESS", IN_ACCESS}, {"IN_MODIFY", IN_MODIFY}, {"IN_ATTRIB", IN_ATTRIB},
            {"IN_CREATE", IN_CREATE}, {"IN_DELETE", IN_DELETE}, {"IN_DELETE_SELF", IN_DELETE_SELF},
            {"IN_OPEN", IN_OPEN},
        };
        for (const MaskName& entry : kSimple) {
            if (IsType(uValue, entry.uValue)) AppendName(rStr, entry.pszName);
        }
        const bool bClose = IsType(uValue, IN_CLOSE);
        if (bClose) AppendName(rStr, "IN_CLOSE");
        if (IsType(uValue, IN_MOVE_SELF)) AppendName(rStr, "IN_MOVE_SELF");
        if (!bClose) {
            if (IsType(uValue, IN_CLOSE_WRITE)) AppendName(rStr, "IN_CLOSE_WRITE");
            if (IsType(uValue, IN_CLOSE_NOWRITE)) AppendName(rStr, "IN_CLOSE_NOWRITE");
        }
        if (IsType(uValue, IN_MOVE)) {
            AppendName(rStr, "IN_MOVE");
        } else {
            if (IsType(uValue, IN_MOVED_FROM)) AppendName(rStr, "IN_MOVED_FROM");
            if (IsType(uValue, IN_MOVED_TO)) AppendName(rStr, "IN_MOVED_TO");
        }
    }
    const MaskName kAlways[] = {
        {"IN_UNMOUNT", IN_UNMOUNT}, {"IN_Q_OVERFLOW", IN_Q_OVERFLOW}, {"IN_IGNORED", IN_IGNORED},
        {"IN_ISDIR", IN_ISDIR},     {"IN_ONESHOT", IN_ONESHOT},       {"IN_DONT_FOLLOW", IN_DONT_FOLLOW},
        {"IN_ONLYDIR", IN_ONLYDIR},
    };
    for (const MaskName& entry : kAlways) {
        if (IsType(uValue, entry.uValue)) AppendName(rStr, entry.pszName);
    }
}

void InotifyEvent::DumpTypes(std::string& rStr) const
{
    DumpTypes(m_uMask, rStr);
}

// ---------------------------------------------------------------------------------------------
// InotifyWatch

InotifyWatch::InotifyWatch(const std::string& rPath, int32_t uMask, bool fEnabled)
    : m_strPath(rPath), m_uMask(static_cast<uint32_t>(uMask)), m_nWd(-1), m_pOwner(nullptr), m_bEnabled(fEnabled)
{
}

void InotifyWatch::SetMask(uint32_t uMask)
{
    if (m_pOwner != nullptr) {
        zul::CMutexLockUtil lock(&m_pOwner->m_mutexInotify);
        if (m_nWd != -1) {
            int nWd = inotify_add_watch(m_pOwner->m_nFd, m_strPath.c_str(), uMask);
            if (nWd != m_nWd) {
                const int nErrno = errno;
                // Another object now stands at the path, and the kernel has just watched it.
                if (nWd != -1) m_pOwner->UndoForeignAdd(nWd, m_strPath);
                errno = nErrno;
                throw InotifyException(Reason("void InotifyWatch::SetMask(uint32_t)", "changing mask failed"),
                                       nWd == -1 ? errno : EINVAL, this);
            }
        }
    }
    m_uMask = uMask;
}

void InotifyWatch::SetEnabled(bool fEnabled)
{
    if (fEnabled == m_bEnabled) return;
    if (m_pOwner != nullptr) {
        zul::CMutexLockUtil lock(&m_pOwner->m_mutexInotify);
        if (fEnabled) {
            int nWd = inotify_add_watch(m_pOwner->m_nFd, m_strPath.c_str(), m_uMask);
            if (nWd == -1) {
                throw InotifyException(Reason("void InotifyWatch::SetEnabled(bool)", "enabling watch failed"), errno,
                                       this);
            }
            if (m_pOwner->FindWatch(nWd) != nullptr) {
                // Two watches on one descriptor: removing either would end the other's.
                m_pOwner->UndoForeignAdd(nWd, m_strPath);
                throw InotifyException(Reason("void InotifyWatch::SetEnabled(bool)", "enabling watch failed"), EBUSY,
                                       this);
            }
            m_nWd = nWd;
            m_pOwner->IndexWd(this);
        } else {
            if (inotify_rm_watch(m_pOwner->m_nFd, m_nWd) != 0) {
                throw InotifyException(Reason("void InotifyWatch::SetEnabled(bool)", "disabling watch failed"), errno,
                                       this);
            }
            m_pOwner->UnindexWd(this);
            m_nWd = -1;
        }
    }
    m_bEnabled = fEnabled;
}

void InotifyWatch::__Disable()
{
    if (!m_bEnabled) {
        throw InotifyException(Reason("void InotifyWatch::__Disable()", "event cannot occur on disabled watch"), EINVAL,
                               this);
    }
    if (m_pOwner != nullptr) {
        zul::CMutexLockUtil lock(&m_pOwner->m_mutexInotify);
        m_pOwner->UnindexWd(this);
        m_nWd = -1;
    }
    m_bEnabled = false;
}

bool IWatcherEventNotify::AddDirNofiy(std::string& /*path*/, bool /*bNewDir*/)
{
    return true;
}

// ---------------------------------------------------------------------------------------------
// Inotify: instance, watches, events

Inotify::Inotify() : m_nFd(-1), m_nDirScanCount(0), m_pNotify(nullptr), m_nOverflowCount(0)
{
    // Close-on-exec from the start, so a fork and exec on another thread of the agent cannot
    // inherit the descriptor before SetCloseOnExec runs.
    m_nFd = inotify_init1(IN_CLOEXEC);
    if (m_nFd == -1) throw InotifyException(Reason("Inotify::Inotify()", "inotify init failed"), errno, nullptr);
}

Inotify::~Inotify()
{
    Close();
}

void Inotify::Close()
{
    zul::CMutexLockUtil lock(&m_mutexInotify);
    if (m_nFd == -1) return;
    RemoveAll();  // needs the descriptor still open
    UniqueFd closing(std::exchange(m_nFd, -1));
}

void Inotify::Add(InotifyWatch* pWatch)
{
    static const char* const kSig = "void Inotify::Add(InotifyWatch*)";
    zul::CMutexLockUtil lock(&m_mutexInotify);
    if (pWatch == nullptr) throw InotifyException(Reason(kSig, "null pointer to watch"), EINVAL, this);
    if (m_nFd == -1) throw InotifyException(Reason(kSig, "invalid file descriptor"), EBUSY, this);
    // Each index is searched once: where the lookup ends is where the new watch goes.
    const std::string& rPath = pWatch->GetPath();
    const auto itPath = LowerByPath(rPath);
    if (itPath != m_vecByPath.end() && (*itPath)->GetPath() == rPath) {
        throw InotifyException(Reason(kSig, "path already watched"), EBUSY, this);
    }
    if (pWatch->IsEnabled()) {
        int nWd = inotify_add_watch(m_nFd, rPath.c_str(), pWatch->GetMask());
        if (nWd == -1) throw InotifyException(Reason(kSig, "adding watch failed"), errno, this);
        const auto itWd = LowerByWd(nWd);
        if (itWd != m_vecByWd.end() && (*itWd)->m_nWd == nWd) {
            // The kernel has just given the other watch our mask: put its own back.
            const InotifyWatch* pOther = *itWd;
            if (inotify_add_watch(m_nFd, pOther->GetPath().c_str(), pOther->GetMask()) < 0) {
                throw InotifyException(Reason(kSig, "watch collision detected and recovery failed"), errno, this);
            }
            throw InotifyException(Reason(kSig, "path already watched (but defined another way)"), EBUSY, this);
        }
        pWatch->m_nWd = nWd;
        m_vecByWd.insert(itWd, pWatch);
    }
    m_vecByPath.insert(itPath, pWatch);
    pWatch->m_pOwner = this;
}

void Inotify::Remove(InotifyWatch* pWatch)
{
    static const char* const kSig = "void Inotify::Remove(InotifyWatch*)";
    zul::CMutexLockUtil lock(&m_mutexInotify);
    if (pWatch == nullptr) throw InotifyException(Reason(kSig, "null pointer to watch"), EINVAL, this);
    if (m_nFd == -1) throw InotifyException(Reason(kSig, "invalid file descriptor"), EBUSY, this);
    if (pWatch->m_nWd != -1) {
        if (inotify_rm_watch(m_nFd, pWatch->m_nWd) == -1) {
            throw InotifyException(Reason(kSig, "removing watch failed"), errno, this);
        }
        UnindexWd(pWatch);
        pWatch->m_nWd = -1;
    }
    auto it = LowerByPath(pWatch->GetPath());
    if (it != m_vecByPath.end() && *it == pWatch) m_vecByPath.erase(it);
    pWatch->m_pOwner = nullptr;
    DetachEvents(pWatch);
    delete pWatch;
}

void Inotify::UndoForeignAdd(int nWd, const std::string& rPath)
{
    zul::CMutexLockUtil lock(&m_mutexInotify);
    InotifyWatch* pOther = FindWatch(nWd);
    if (pOther != nullptr) {
        // Through the path that has just reached it: the other watch's own path may lead
        // elsewhere by now.
        inotify_add_watch(m_nFd, rPath.c_str(), pOther->GetMask());
    } else {
        inotify_rm_watch(m_nFd, nWd);
    }
}

void Inotify::DetachEvents(const InotifyWatch* pWatch)
{
    // A queued event must never lead to a deleted watch: it keeps its mask and name only.
    for (size_t i = m_nEventHead; i < m_nEventTail; ++i) {
        InotifyEvent& evt = m_vecEvent[i];
        if (pWatch == nullptr || evt.m_pWatch == pWatch) evt.m_pWatch = nullptr;
    }
}

size_t Inotify::RemoveTree(const std::string& rPath)
{
    zul::CMutexLockUtil lock(&m_mutexInotify);
    if (m_nFd == -1 || rPath.empty()) return 0;
    const std::string strBelow = rPath.back() == '/' ? rPath : rPath + "/";
    // Every path that begins with rPath sorts from rPath on, in one run; siblings such as
    // rPath + "2" lie within it and stay.
    auto first = LowerByPath(rPath);
    auto last = first;
    while (last != m_vecByPath.end() && (*last)->GetPath().compare(0, rPath.size(), rPath) == 0)
        ++last;
    std::vector<InotifyWatch*> vecRemoved;
    for (auto it = first; it != last; ++it) {
        InotifyWatch* pWatch = *it;
        const std::string& strPath = pWatch->GetPath();
        if (strPath != rPath && strPath.compare(0, strBelow.size(), strBelow) != 0) continue;
        if (pWatch->m_nWd != -1) inotify_rm_watch(m_nFd, pWatch->m_nWd);
        // Unowned marks it for the sweeps of both indexes below, each one pass.
        pWatch->m_pOwner = nullptr;
        vecRemoved.push_back(pWatch);
    }
    if (vecRemoved.empty()) return 0;
    auto isRemoved = [](const InotifyWatch* pWatch) { return pWatch->m_pOwner == nullptr; };
    m_vecByPath.erase(std::remove_if(first, last, isRemoved), last);
    m_vecByWd.erase(std::remove_if(m_vecByWd.begin(), m_vecByWd.end(), isRemoved), m_vecByWd.end());
    for (InotifyWatch* pWatch : vecRemoved) {
        pWatch->m_nWd = -1;
        DetachEvents(pWatch);
        delete pWatch;
    }
    return vecRemoved.size();
}

void Inotify::RemoveAll()
{
    zul::CMutexLockUtil lock(&m_mutexInotify);
    std::vector<InotifyWatch*> vecWatches;
    vecWatches.swap(m_vecByPath);
    std::vector<InotifyWatch*>().swap(m_vecByWd);
    for (InotifyWatch* pWatch : vecWatches) {
        if (pWatch->m_nWd != -1) {
            inotify_rm_watch(m_nFd, pWatch->m_nWd);
            pWatch->m_nWd = -1;
        }
        pWatch->m_pOwner = nullptr;
        delete pWatch;
    }
    DetachEvents(nullptr);
}

InotifyWatch* Inotify::FindWatch(int iDescriptor)
{
    zul::CMutexLockUtil lock(&m_mutexInotify);
    auto it = LowerByWd(iDescriptor);
    return it != m_vecByWd.end() && (*it)->m_nWd == iDescriptor ? *it : nullptr;
}

InotifyWatch* Inotify::FindWatch(const std::string& rPath)
{
    zul::CMutexLockUtil lock(&m_mutexInotify);
    auto it = LowerByPath(rPath);
    return it != m_vecByPath.end() && (*it)->GetPath() == rPath ? *it : nullptr;
}

std::vector<InotifyWatch*>::iterator Inotify::LowerByWd(int32_t nWd)
{
    return std::lower_bound(m_vecByWd.begin(), m_vecByWd.end(), nWd,
                            [](const InotifyWatch* pWatch, int32_t nKey) { return pWatch->m_nWd < nKey; });
}

std::vector<InotifyWatch*>::iterator Inotify::LowerByPath(std::string_view path)
{
    return std::lower_bound(
        m_vecByPath.begin(), m_vecByPath.end(), path,
        [](const InotifyWatch* pWatch, std::string_view key) { return std::string_view(pWatch->GetPath()) < key; });
}

void Inotify::IndexWd(InotifyWatch* pWatch)
{
    m_vecByWd.insert(LowerByWd(pWatch->m_nWd), pWatch);
}

void Inotify::UnindexWd(const InotifyWatch* pWatch)
{
    auto it = LowerByWd(pWatch->m_nWd);
    if (it != m_vecByWd.end() && *it == pWatch) m_vecByWd.erase(it);
}

void Inotify::WaitForEvents(bool fNoIntr)
{
    ReadOnce(fNoIntr);
}

size_t Inotify::ReadEvents()
{
    return ReadOnce(false);
}

size_t Inotify::ReadOnce(bool fNoIntr)
{
    zul::CMutexLockUtil lock(&m_mutexInotify);
    ssize_t nLen = read(m_nFd, m_byReadBuf, kReadBufSize);
    while (nLen == -1 && errno == EINTR && fNoIntr)
        nLen = read(m_nFd, m_byReadBuf, kReadBufSize);
    if (nLen == -1) {
        if (errno == EAGAIN || errno == EINTR) return 0;
        throw InotifyException(Reason("void Inotify::WaitForEvents(bool)", "reading events failed"), errno, this);
    }
    ParseEventBuffer(m_byReadBuf, static_cast<size_t>(nLen));
    return static_cast<size_t>(nLen);
}

void Inotify::ParseEventBuffer(const unsigned char* pBuf, size_t nLen)
{
    zul::CMutexLockUtil lock(&m_mutexInotify);
    size_t nPos = 0;
    bool bLastKnown = false;
    int32_t nLastWd = 0;
    InotifyWatch* pLastWatch = nullptr;
    // Walk only whole records: a truncated one ends the buffer.
    while (nPos + kEventHeaderSize <= nLen) {
        const unsigned char* pRecord = pBuf + nPos;
        int32_t nWd = 0;
        uint32_t uMask = 0;
        uint32_t uNameLen = 0;
        memcpy(&nWd, pRecord + offsetof(inotify_event, wd), sizeof(nWd));
        memcpy(&uMask, pRecord + offsetof(inotify_event, mask), sizeof(uMask));
        memcpy(&uNameLen, pRecord + offsetof(inotify_event, len), sizeof(uNameLen));
        if (uNameLen > nLen - nPos - kEventHeaderSize) break;
        nPos += kEventHeaderSize + uNameLen;

        if (nWd == -1 && InotifyEvent::IsType(uMask, IN_Q_OVERFLOW)) ++m_nOverflowCount;
        // A file's create, write and close come one after the other: one lookup serves them all
        // (no watch leaves the instance while the buffer is parsed under its lock; one disabled
        // here leaves the index of descriptors, and is looked up again).
        if (!bLastKnown || nWd != nLastWd) {
            pLastWatch = FindWatch(nWd);
            nLastWd = nWd;
            bLastKnown = true;
        }
        InotifyWatch* pWatch = pLastWatch;
        if (pWatch == nullptr) continue;
        InotifyEvent& evt = NextEventSlot();
        evt.Assign(reinterpret_cast<const inotify_event*>(pRecord), pWatch);
        if (InotifyEvent::IsType(pWatch->GetMask(), IN_ONESHOT) || evt.IsType(IN_IGNORED)) {
            pWatch->__Disable();
            bLastKnown = false;
        }
    }
}

InotifyEvent& Inotify::NextEventSlot()
{
    if (m_nEventTail == m_vecEvent.size()) {
        if (m_nEventHead > 0) {
            // Taken slots move behind the queued ones (names swapped, not copied) to be reused.
            std::rotate(m_vecEvent.begin(), m_vecEvent.begin() + static_cast<ptrdiff_t>(m_nEventHead),
                        m_vecEvent.end());
            m_nEventTail -= m_nEventHead;
            m_nEventHead = 0;
        } else {
            m_vecEvent.emplace_back();
        }
    }
    return m_vecEvent[m_nEventTail++];
}

bool Inotify::GetEvent(InotifyEvent* pEvt)
{
    zul::CMutexLockUtil lock(&m_mutexInotify);
    if (pEvt == nullptr) {
        throw InotifyException(Reason("bool Inotify::GetEvent(InotifyEvent*)", "null pointer to event"), EINVAL, this);
    }
    if (m_nEventHead == m_nEventTail) return false;
    *pEvt = m_vecEvent[m_nEventHead++];
    if (m_nEventHead == m_nEventTail) {
        m_nEventHead = m_nEventTail = 0;
        // A burst's read grew the queue to hundreds of slots: what is past a few goes.
        if (m_vecEvent.size() > kKeptEventSlots) {
            m_vecEvent.resize(kKeptEventSlots);
            m_vecEvent.shrink_to_fit();
        }
    }
    return true;
}

bool Inotify::PeekEvent(InotifyEvent* pEvt)
{
    zul::CMutexLockUtil lock(&m_mutexInotify);
    if (pEvt == nullptr) {
        throw InotifyException(Reason("bool Inotify::PeekEvent(InotifyEvent*)", "null pointer to event"), EINVAL, this);
    }
    if (m_nEventHead == m_nEventTail) return false;
    *pEvt = m_vecEvent[m_nEventHead];
    return true;
}

size_t Inotify::GetEventCount()
{
    zul::CMutexLockUtil lock(&m_mutexInotify);
    return m_nEventTail - m_nEventHead;
}

size_t Inotify::GetWatchCount() const
{
    zul::CMutexLockUtil lock(&m_mutexInotify);
    return m_vecByPath.size();
}

void Inotify::SetNonBlock(bool fNonBlock)
{
    static const char* const kSig = "void Inotify::SetNonBlock(bool)";
    zul::CMutexLockUtil lock(&m_mutexInotify);
    if (m_nFd == -1) throw InotifyException(Reason(kSig, "invalid file descriptor"), EBUSY, this);
    int nFlags = fcntl(m_nFd, F_GETFL);
    if (nFlags == -1) throw InotifyException(Reason(kSig, "cannot get inotify flags"), errno, this);
    nFlags = fNonBlock ? (nFlags | O_NONBLOCK) : (nFlags & ~O_NONBLOCK);
    if (fcntl(m_nFd, F_SETFL, nFlags) == -1)
        throw InotifyException(Reason(kSig, "cannot set inotify flags"), errno, this);
}

void Inotify::SetCloseOnExec(bool fClOnEx)
{
    static const char* const kSig = "void Inotify::SetCloseOnExec(bool)";
    zul::CMutexLockUtil lock(&m_mutexInotify);
    if (m_nFd == -1) throw InotifyException(Reason(kSig, "invalid file descriptor"), EBUSY, this);
    int nFlags = fcntl(m_nFd, F_GETFD);
    if (nFlags == -1) throw InotifyException(Reason(kSig, "cannot get inotify flags"), errno, this);
    nFlags = fClOnEx ? (nFlags | FD_CLOEXEC) : (nFlags & ~FD_CLOEXEC);
    if (fcntl(m_nFd, F_SETFD, nFlags) == -1)
        throw InotifyException(Reason(kSig, "cannot set inotify flags"), errno, this);
}

// ---------------------------------------------------------------------------------------------
// The recursive directory walk

namespace {

// Directory test and link resolution; bLink says whether path itself is a symbolic link. One
// lstat settles a directory that is not a link, as nearly every candidate of a walk is; only a
// link needs the stat of its target.
bool ResolveDir(const std::string& path, std::string& resolved, bool& bLink)
{
    resolved = path;
    bLink = false;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISLNK(st.st_mode)) return S_ISDIR(st.st_mode);
    bLink = true;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    char szLink[4096 + 1];
    ssize_t n = readlink(path.c_str(), szLink, 4096);
    if (n > 0 && n <= 4096) {
        resolved.assign(szLink, static_cast<size_t>(n));
        // A relative target is relative to the link's own directory, not to our working
        // directory ("current -> releases/v2" in a deploy tree).
        const size_t nSlash = path.rfind('/');
        if (resolved[0] != '/' && nSlash != std::string::npos) resolved.insert(0, path, 0, nSlash + 1);
    }
    return true;
}

// A directory entry that may lead to a directory: one, a link, or one whose type the file system
// does not say. Files, FIFOs, sockets and devices never become watches.
bool MayBeDirectory(unsigned char uType)
{
    return uType == DT_DIR || uType == DT_LNK || uType == DT_UNKNOWN;
}

// The type of the file system holding path, from the mount table ("" when not found).
std::string FileSystemTypeOf(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "";
    return FileSystemTypeOfDevice(major(st.st_dev), minor(st.st_dev));
}

// Why a walk must not follow a link whose real target is strTarget; empty when it may.
std::string LinkRefusal(const std::string& strTarget, bool bNewDir, const std::vector<std::string>& vecTrees,
                        const std::string& strOwnTree)
{
    if (strTarget == "/") return "it leads to the root directory";
    for (const std::string& strTree : vecTrees) {
        if (strTarget != strTree && IsPathWithin(strTree, strTarget))
            return "it leads to an ancestor of a watched tree";
    }
    if (strOwnTree.empty() || !IsPathWithin(strTarget, strOwnTree)) {
        for (const std::string& strTree : vecTrees) {
            if (strTree != strOwnTree && IsPathWithin(strTarget, strTree))
                return "it leads into another watched tree, " + strTree + ", reported under its own name";
        }
    }
    const std::string strType = FileSystemTypeOf(strTarget);
    if (IsPseudoFileSystem(strType)) return "it leads into a " + strType + " file system";
    if (bNewDir) {
        bool bInside = false;
        for (const std::string& strTree : vecTrees)
            bInside = bInside || IsPathWithin(strTarget, strTree);
        if (!bInside) return "it leads out of the watched trees from a directory that appeared later";
    }
    return "";
}

// The walk's queue of candidates: one buffer of (type byte, path, NUL) taken from the front, so
// a walk allocates one block that grows and is freed whole, rather than a node and a string per
// candidate scattered among the watches it allocates meanwhile, which the allocator could not
// give back.
class CandidateQueue {
public:
    bool Empty() const { return m_nCount == 0; }
    size_t Size() const { return m_nCount; }
    void Push(unsigned char uType, const std::string& rDir, const char* pszName = nullptr)
    {
        m_buf.push_back(static_cast<char>(uType));
        m_buf.append(rDir);
        if (pszName != nullptr) m_buf.append("/").append(pszName);
        m_buf.push_back('\0');
        ++m_nCount;
    }
    void Pop(unsigned char& uType, std::string& rPath)
    {
        uType = static_cast<unsigned char>(m_buf[m_nHead]);
        const char* pszPath = m_buf.data() + m_nHead + 1;
        const size_t nLen = strlen(pszPath);
        rPath.assign(pszPath, nLen);
        m_nHead += nLen + 2;
        --m_nCount;
        if (m_nCount == 0) {
            m_buf.clear();
            m_nHead = 0;
        } else if (m_nHead > kCompactAt && m_nHead * 2 > m_buf.size()) {
            m_buf.erase(0, m_nHead);
            m_nHead = 0;
        }
    }

private:
    static const size_t kCompactAt = 64 * 1024;
    std::string m_buf;
    size_t m_nHead = 0;
    size_t m_nCount = 0;
};

// The entries of one directory, read with getdents64 into a buffer the walk keeps: opendir
// would fstat every directory of the walk to size a buffer of its own.
class EntryReader {
public:
    struct Entry {
        unsigned char uType;
        const char* pszName;
    };

    EntryReader(const std::string& path, char* pBuf, size_t nBufSize)
        : m_fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), m_pBuf(pBuf), m_nBufSize(nBufSize)
    {
    }
    bool IsOpen() const { return static_cast<bool>(m_fd); }
    int Descriptor() const { return m_fd.get(); }
    // False at the end of the directory, or when it cannot be read further.
    bool Next(Entry& entry)
    {
        if (m_nPos >= m_nLen) {
            const long nRead = syscall(SYS_getdents64, m_fd.get(), m_pBuf, m_nBufSize);
            if (nRead <= 0) return false;
            m_nLen = static_cast<size_t>(nRead);
            m_nPos = 0;
        }
        // struct linux_dirent64: inode (8 bytes), offset (8), record length (2), type (1), name.
        const char* pRecord = m_pBuf + m_nPos;
        unsigned short uRecLen = 0;
        memcpy(&uRecLen, pRecord + 16, sizeof(uRecLen));
        entry.uType = static_cast<unsigned char>(pRecord[18]);
        entry.pszName = pRecord + 19;
        m_nPos += uRecLen;
        return true;
    }

private:
    UniqueFd m_fd;
    char* m_pBuf;
    size_t m_nBufSize;
    size_t m_nPos = 0;
    size_t m_nLen = 0;
};

}  // namespace

bool GetRealDir(const std::string& path, std::string& resolved)
{
    bool bLink = false;
    return ResolveDir(path, resolved, bLink);
}

struct Inotify::WalkContext {
    const InotifyWalkRules* pRules = nullptr;
    InotifyWalkReport* pReport = nullptr;
    std::string strTop;
    bool bTreesKnown = false;
    std::vector<std::string> vecTrees;
    std::string strOwnTree;
};

int Inotify::AddDir(std::string& path, int nRecursion, int nBudget, IWatcherEventNotify* pNotify, bool bNewDir)
{
    InotifyWalkRules rules;
    InotifyWalkReport report;
    return AddDir(path, nRecursion, nBudget, pNotify, bNewDir, rules, report);
}

int Inotify::AddDir(std::string& path, int nRecursion, int nBudget, IWatcherEventNotify* pNotify, bool bNewDir,
                    const InotifyWalkRules& rules, InotifyWalkReport& report)
{
    m_pNotify = pNotify;
    int nLocalBudget = nBudget;
    WalkContext walk;
    walk.pRules = &rules;
    walk.pReport = &report;
    return WalkTree(path, nRecursion, nLocalBudget, bNewDir, walk);
}

int Inotify::AddDirHelperPri(const std::string& path, int& nBudget, bool bNewDir)
{
    InotifyWalkRules rules;
    InotifyWalkReport report;
    WalkContext walk;
    walk.pRules = &rules;
    walk.pReport = &report;
    walk.strTop = path;
    return WatchCandidate(path, DT_UNKNOWN, nBudget, bNewDir, walk);
}

int Inotify::AddDirHelper(std::string& path, int nRecursion, int& nBudget, bool bNewDir)
{
    InotifyWalkRules rules;
    InotifyWalkReport report;
    WalkContext walk;
    walk.pRules = &rules;
    walk.pReport = &report;
    return WalkTree(path, nRecursion, nBudget, bNewDir, walk);
}

template <class Queue>
void Inotify::KeepLeftByBudget(Queue& queue, const std::string* pLastWatched, WalkContext& walk)
{
    std::vector<std::string>& vecLeft = walk.pReport->vecLeftByBudget;
    std::string strPath;
    unsigned char uType = DT_UNKNOWN;
    while (!queue.Empty() && vecLeft.size() < InotifyWalkReport::kMaxRetry) {
        queue.Pop(uType, strPath);
        vecLeft.push_back(strPath);
    }
    if (pLastWatched == nullptr) return;
    alignas(8) char entryBuf[kEntryBufSize];
    EntryReader reader(*pLastWatched, entryBuf, sizeof(entryBuf));
    if (!reader.IsOpen()) return;
    EntryReader::Entry entry;
    while (vecLeft.size() < InotifyWalkReport::kMaxRetry && reader.Next(entry)) {
        if (!MayBeDirectory(entry.uType) || strcmp(entry.pszName, ".") == 0 || strcmp(entry.pszName, "..") == 0) {
            continue;
        }
        vecLeft.push_back(*pLastWatched + "/" + entry.pszName);
    }
}

void Inotify::SetLinkAside(const std::string& rLink, const std::string& rTarget, WalkContext& walk)
{
    // A target watched already (a link into the tree itself) has nothing left to give.
    if (FindWatch(rTarget) != nullptr) return;
    InotifyWalkReport& report = *walk.pReport;
    if (report.vecLinksAside.size() < InotifyWalkReport::kMaxRetry) report.vecLinksAside.push_back(rLink);
}

void Inotify::NoteCountLimit(const std::string& path, WalkContext& walk)
{
    InotifyWalkReport& report = *walk.pReport;
    ++report.nCountLimited;
    if (report.vecCountLimited.size() < InotifyWalkReport::kMaxRetry) report.vecCountLimited.push_back(path);
}

void Inotify::NoteRefused(const std::string& path, int nErrno, WalkContext& walk)
{
    InotifyWalkReport& report = *walk.pReport;
    if (nErrno == ENAMETOOLONG) {
        ++report.nPathTooLong;
    } else if (nErrno == ENOSPC) {
        ++report.nWatchLimit;
    } else {
        return;
    }
    if (report.vecRetry.size() < InotifyWalkReport::kMaxRetry) report.vecRetry.push_back(path);
}

bool Inotify::MayFollowLink(const std::string& rLink, bool bNewDir, WalkContext& walk)
{
    char* pszTarget = realpath(rLink.c_str(), nullptr);
    if (pszTarget == nullptr) return true;  // resolved a moment ago: judged at the next walk
    const std::string strTarget(pszTarget);
    free(pszTarget);
    if (!walk.bTreesKnown) {
        walk.bTreesKnown = true;
        std::string strRealTop;
        if (char* pszTop = realpath(walk.strTop.c_str(), nullptr)) {
            strRealTop = pszTop;
            free(pszTop);
        }
        if (walk.pRules->fnTrees) {
            walk.vecTrees = walk.pRules->fnTrees();
        } else if (!strRealTop.empty()) {
            walk.vecTrees.push_back(strRealTop);
        }
        walk.strOwnTree = walk.pRules->strOwnTree;
        for (const std::string& strTree : walk.vecTrees) {
            if (walk.pRules->strOwnTree.empty() && IsPathWithin(strRealTop, strTree) &&
                strTree.size() > walk.strOwnTree.size()) {
                walk.strOwnTree = strTree;
            }
        }
    }
    const std::string strReason = LinkRefusal(strTarget, bNewDir, walk.vecTrees, walk.strOwnTree);
    if (strReason.empty()) return true;
    bool bFirst;
    {
        // Bounded: past it, a refused link is said at every walk that meets it.
        static const size_t kMaxLinksSaid = 4096;
        zul::CMutexLockUtil lock(&m_mutexInotify);
        bFirst = m_setLinksSaid.size() < kMaxLinksSaid ? m_setLinksSaid.insert(rLink).second
                                                       : m_setLinksSaid.count(rLink) == 0;
    }
    if (bFirst) {
        zul::CLogMessage::GetInstance()->log(zul::ZUL_LOG_INFO, kLogSource, __LINE__, "link not followed:%s -> %s: %s",
                                             rLink.c_str(), strTarget.c_str(), strReason.c_str(), "");
        walk.pReport->vecLinks.push_back(InotifyWalkReport::Link{rLink, strTarget, strReason});
    }
    return false;
}

int Inotify::WatchCandidate(const std::string& path, unsigned char uDirType, int& nBudget, bool bNewDir,
                            WalkContext& walk)
{
    if (nBudget == 0) return 0;
    std::string strReal;
    if (uDirType == DT_DIR) {
        strReal = path;  // readdir said: a directory and no link, so nothing to stat
    } else {
        bool bLink = false;
        errno = 0;
        if (!ResolveDir(path, strReal, bLink)) {
            if (errno == ENAMETOOLONG) NoteRefused(path, errno, walk);
            return 0;
        }
        // The registration's own top directory is the administrator's choice.
        const bool bTop = path == walk.strTop;
        if (bLink && !(bTop && !bNewDir)) {
            if (!MayFollowLink(path, bNewDir, walk)) return 0;
            if (walk.pRules->bSetLinksAside && !bTop) {
                SetLinkAside(path, strReal, walk);
                return 0;
            }
        }
    }
    IWatcherEventNotify* pNotify = m_pNotify.load();
    if (pNotify != nullptr && !pNotify->AddDirNofiy(strReal, bNewDir)) return 0;
    std::unique_ptr<InotifyWatch> pWatch(new InotifyWatch(strReal, kDirWatchMask, true));
    try {
        Add(pWatch.get());
    } catch (const InotifyException& e) {
        NoteRefused(path, e.GetErrorNumber(), walk);
        return 0;
    }
    pWatch.release();  // the instance owns it now
    if (nBudget > 0) --nBudget;
    ++walk.pReport->nAdded;
    return 1;
}

int Inotify::WalkTree(std::string& path, int nRecursion, int& nBudget, bool bNewDir, WalkContext& walk)
{
    if (nBudget == 0) return 0;
    std::string strReal;
    bool bLink = false;
    errno = 0;
    if (!ResolveDir(path, strReal, bLink)) {
        if (errno == ENAMETOOLONG) NoteRefused(path, errno, walk);
        return 0;
    }
    if (bLink && bNewDir && !MayFollowLink(path, bNewDir, walk)) return 0;
    // A link set aside by a tree's walk keeps the spelling that walk gave it.
    if (!walk.pRules->bTopIsSetAsideLink) path = strReal;
    walk.strTop = path;

    CandidateQueue queue;
    // A top that was no link is known to be a directory; a link's target may be one more link,
    // which the candidate's own resolution follows.
    queue.Push(bLink ? DT_UNKNOWN : DT_DIR, path);
    int nPending = 0;
    bool bLogged = false;
    std::string strCandidate;
    alignas(8) char entryBuf[kEntryBufSize];
    while (!queue.Empty()) {
        if (nBudget == 0 || m_bWalkAbort) break;
        unsigned char uType = DT_UNKNOWN;
        queue.Pop(uType, strCandidate);
        if (nPending > 0) --nPending;

        int nScanCount;
        {
            zul::CMutexLockUtil lock(&m_mutexInotify);
            nScanCount = ++m_nDirScanCount;
        }
        if (nScanCount % kDirsPerWalkPause == 0) zul::CToolUtil::msleep(kWalkPauseMs);
        if (m_bWalkAbort) break;

        int nAdded = WatchCandidate(strCandidate, uType, nBudget, bNewDir, walk);
        if (nRecursion == 0) return 1;
        if (nBudget == 0) {
            walk.pReport->bBudgetSpent = true;
            walk.pReport->nLeftByBudget = queue.Size();
            KeepLeftByBudget(queue, nAdded != 0 ? &strCandidate : nullptr, walk);
            return 1;
        }
        if (nAdded == 0) continue;

        EntryReader reader(strCandidate, entryBuf, sizeof(entryBuf));
        if (!reader.IsOpen()) continue;
        const InotifyWalkRules& rules = *walk.pRules;
        if (rules.fnDirRead) rules.fnDirRead();
        int nEntriesRead = 0;
        int nCandidates = 0;
        bool bQueueing = true;  // false once a limit ended the queueing of this directory
        EntryReader::Entry entry;
        while (!m_bWalkAbort && reader.Next(entry)) {
            if (rules.fnFile && (entry.uType == DT_REG || entry.uType == DT_UNKNOWN)) {
                rules.fnFile(reader.Descriptor(), entry.pszName, entry.uType);
            }
            // Only what can become a watch counts toward the pauses and the limits: a directory
            // of files or FIFOs would otherwise stall the walk, or crowd out its subdirectories.
            if (!bQueueing || !MayBeDirectory(entry.uType)) continue;
            if (strcmp(entry.pszName, ".") == 0 || strcmp(entry.pszName, "..") == 0) continue;
            // Past what the budget can still watch, an entry only joins what is left for later:
            // reading it costs no pause (10000 subdirectories made to stall the walk for 40 s).
            const bool bWithinBudget = nBudget < 0 || nPending < nBudget;
            if (++nEntriesRead % kEntriesPerReadPause == 0 && bWithinBudget) zul::CToolUtil::msleep(kReadPauseMs);
            if (++nCandidates > kMaxCandidatesPerDir) {
                zul::CLogMessage::GetInstance()->log(zul::ZUL_LOG_WARN, kLogSource, __LINE__, "count limit on dir:%s",
                                                     strCandidate.c_str(), "");
                NoteCountLimit(strCandidate, walk);
                bQueueing = false;
            } else if (++nPending > kMaxPendingCandidates) {
                if (!bLogged) {
                    bLogged = true;
                    zul::CLogMessage::GetInstance()->log(zul::ZUL_LOG_WARN, kLogSource, __LINE__,
                                                         "count limit on dir:%s", strCandidate.c_str(), "");
                    NoteCountLimit(strCandidate, walk);
                }
                bQueueing = false;
            } else {
                queue.Push(entry.uType, strCandidate, entry.pszName);
            }
            // Without anyone to hand the files to, the rest of the directory is not read.
            if (!bQueueing && !rules.fnFile) break;
        }
    }
    return 1;
}

int Inotify::AddSingleWatch(const std::string& path, uint32_t uMask)
{
    std::unique_ptr<InotifyWatch> pWatch(new InotifyWatch(path, static_cast<int32_t>(uMask), true));
    try {
        Add(pWatch.get());
    } catch (const InotifyException&) {
        return 0;
    }
    pWatch.release();
    return 1;
}

int Inotify::AddFile(std::string& path)
{
    return AddSingleWatch(path, kDirWatchMask);
}

int Inotify::AddLog(std::string& path)
{
    return AddSingleWatch(path, IN_MODIFY);
}

int Inotify::GetWatchedDirCount()
{
    return static_cast<int>(GetWatchCount());
}

// ---------------------------------------------------------------------------------------------
// Kernel limits

std::string Inotify::GetCapabilityPath(InotifyCapability_t cap)
{
    std::string strPath("/proc/sys/fs/inotify/");
    switch (cap) {
        case IN_CAP_MAX_QUEUED_EVENTS: return strPath + "max_queued_events";
        case IN_CAP_MAX_USER_INSTANCES: return strPath + "max_user_instances";
        case IN_CAP_MAX_USER_WATCHES: return strPath + "max_user_watches";
    }
    throw InotifyException(
        Reason("static std::string Inotify::GetCapabilityPath(InotifyCapability_t)", "unknown capability type"), EINVAL,
        nullptr);
}

uint32_t Inotify::GetCapability(InotifyCapability_t cap)
{
    static const char* const kSig = "static uint32_t Inotify::GetCapability(InotifyCapability_t)";
    std::string strPath = GetCapabilityPath(cap);
    UniqueFile pFile(fopen(strPath.c_str(), "re"));
    if (pFile == nullptr) throw InotifyException(Reason(kSig, "cannot get capability"), errno, nullptr);
    unsigned int uValue = 0;
    if (fscanf(pFile.get(), "%u", &uValue) != 1) {
        throw InotifyException(Reason(kSig, "cannot get capability"), EIO, nullptr);
    }
    return uValue;
}

void Inotify::SetCapability(InotifyCapability_t cap, uint32_t val)
{
    static const char* const kSig = "static void Inotify::SetCapability(InotifyCapability_t, uint32_t)";
    std::string strPath = GetCapabilityPath(cap);
    UniqueFile pFile(fopen(strPath.c_str(), "we"));
    if (pFile == nullptr) throw InotifyException(Reason(kSig, "cannot set capability"), errno, nullptr);
    if (fprintf(pFile.get(), "%u", val) <= 0) {
        throw InotifyException(Reason(kSig, "cannot set capability"), EIO, nullptr);
    }
    // The kernel checks the value when the buffered text is flushed: a refusal shows only here.
    if (fclose(pFile.release()) != 0) throw InotifyException(Reason(kSig, "cannot set capability"), errno, nullptr);
}
