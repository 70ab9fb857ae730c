/*
 * Owns the watch engine through one raw pointer and puts a null test in front of each call it
 * forwards, so callers may use the facade before a start or after a stop. Starting builds a fresh
 * engine, hands it the stored modes and only then launches its worker; stopping halts the engine
 * before freeing it. The three mode flags live here rather than in the engine, so they outlast it.
 * Nothing here locks the pointer, so starting and stopping must not overlap other calls.
 */
#include "filewatch/FileWatch.h"

#include <cerrno>

#include "fanotify/FanotifyContainer.h"
#include "fanotify/FanotifyHost.h"
#include "filewatch/FileWatchPrivate.h"

// The one definition behind the header's extern template declaration; without it, users of the
// header would fail to link.
template class CSingleton<CFileWatch>;

CFileWatch::CFileWatch()
    : m_pPrivate(nullptr),
      m_bWorking(false),
      m_bCompleteReport(false),
      m_bReportDeletes(false),
      m_bUnboundedTrees(false)
{
}

CFileWatch::~CFileWatch()
{
    UnInit();
}

namespace {

const char* const kLogSource = "FileWatch.cpp";

// Init and UnInit stop and destroy the engine: from inside one of its handler callbacks they
// would join the very thread that runs the callback, or free the engine under it.
bool RefusedInCallback(CFileWatchPrivate* pEngine, const char* pszCall)
{
    // With no engine there can be no callback to be inside, so a first Init passes.
    if (pEngine == nullptr || !pEngine->IsInsideCallback()) return false;
    zul::CLogMessage::GetInstance()->log(zul::ZUL_LOG_ERROR, kLogSource, __LINE__,
                                         "%s refused: called from inside a handler callback (call it on an agent "
                                         "thread, outside the callbacks)",
                                         pszCall, "");
    return true;
}

}  // namespace

bool CFileWatch::Init()
{
    // A refused call changes nothing and reports the current state, so it can still answer true.
    if (RefusedInCallback(m_pPrivate, "Init")) return m_bWorking;
    if (m_pPrivate != nullptr && m_bWorking) return true;
    // An engine left by a failed start is replaced: it holds no handler state worth keeping
    // that the agent has not been told about (its registrations answered false).
    delete m_pPrivate;
    // Cleared before the allocation: if new throws, the destructor finds null instead of deleting
    // the old engine twice.
    m_pPrivate = nullptr;
    m_pPrivate = new CFileWatchPrivate();
    // Before the worker starts, so that its first cycle runs in the mode the agent chose.
    if (m_bCompleteReport) m_pPrivate->SetCompleteReport(true);
    // Only modes that are on are passed; otherwise the new engine keeps its own default.
    if (m_bReportDeletes) m_pPrivate->SetReportDeletes(true);
    if (m_bUnboundedTrees) m_pPrivate->SetUnboundedTrees(true);
    // After a failed start the engine stays allocated, so forwarded calls still reach it until the
    // next Init replaces it or UnInit frees it.
    m_bWorking = m_pPrivate->StartWatch();
    return m_bWorking;
}

void CFileWatch::UnInit()
{
    if (RefusedInCallback(m_pPrivate, "UnInit")) return;
    if (m_pPrivate != nullptr) {
        m_pPrivate->StopWatch();
        delete m_pPrivate;
        m_pPrivate = nullptr;
    }
    m_bWorking = false;
}

bool CFileWatch::IsWorking()
{
    return m_bWorking;
}

CFileWatchPrivate* CFileWatch::GetPrivate()
{
    // The pointer dangles after UnInit, or after an Init that replaces a failed engine, so fetch
    // it again rather than keep it.
    return m_pPrivate;
}

void CFileWatch::SetEnable(bool bEnable)
{
    if (m_pPrivate != nullptr) m_pPrivate->SetEnable(bEnable);
}

bool CFileWatch::AddFileWatch(CFileWatchEventHandler* handler, const std::string& path)
{
    return m_pPrivate != nullptr && m_pPrivate->AddFileWatch(handler, path);
}

bool CFileWatch::AddFileWatch(CFileWatchEventHandler* handler)
{
    return m_pPrivate != nullptr && m_pPrivate->AddFileWatch(handler);
}

bool CFileWatch::IsFileWatched(CFileWatchEventHandler* handler, const std::string& path)
{
    return m_pPrivate != nullptr && m_pPrivate->IsFileWatched(handler, path);
}

void CFileWatch::ClearFileWatch(CFileWatchEventHandler* handler)
{
    if (m_pPrivate != nullptr) m_pPrivate->ClearFileWatch(handler);
}

bool CFileWatch::IsNotifyNodeLimit()
{
    return m_pPrivate != nullptr && m_pPrivate->IsNotifyNodeLimit();
}

bool CFileWatch::IsWalkPending()
{
    return m_pPrivate != nullptr && m_pPrivate->IsWalkPending();
}

void CFileWatch::ParseEvent()
{
    if (m_pPrivate != nullptr) m_pPrivate->ParseFileEvent();
}

void CFileWatch::CheckAllFileNotify(bool bForce)
{
    if (m_pPrivate != nullptr) m_pPrivate->CheckAllFileNotify(bForce);
}

void CFileWatch::ClearWatchNodeCache()
{
    if (m_pPrivate != nullptr) m_pPrivate->ClearWatchNodeCache();
}

namespace {
uint32_t TypeBit(int nType)
{
    // The modulo keeps the shift within 0 to 31, as a wider one is undefined. Type 0 gives 1 and
    // type 1 gives 2, but 33 wraps to 2 as well, and -1 becomes bit 31.
    return 1u << (static_cast<unsigned int>(nType) % 32u);
}
}  // namespace

bool CFileWatch::AddProcFileWatch(CFileWatchEventHandler* handler, int nType)
{
    return m_pPrivate != nullptr && m_pPrivate->AddProcFileWatch(handler, TypeBit(nType));
}

bool CFileWatch::AddProcFileWatch(CFileWatchEventHandler* handler, const std::string& path, int nType)
{
    return m_pPrivate != nullptr && m_pPrivate->AddProcFileWatch(handler, path, TypeBit(nType));
}

void CFileWatch::ClearProcFileWatch(CFileWatchEventHandler* handler)
{
    if (m_pPrivate != nullptr) m_pPrivate->ClearProcFileWatch(handler);
}

void CFileWatch::SetEnableMonitorAll(bool bEnable)
{
    if (m_pPrivate != nullptr) m_pPrivate->SetEnableMonitorAll(bEnable);
}

bool CFileWatch::IsFanotifyLimit()
{
    return m_pPrivate != nullptr && m_pPrivate->IsFanotifyLimit();
}

void CFileWatch::SetContainerEnableMonitorAll(bool bEnable)
{
    if (m_pPrivate != nullptr) m_pPrivate->SetContainerEnableMonitorAll(bEnable);
}

void CFileWatch::SetCompleteReport(bool bEnable)
{
    // Stored even without an engine, so a mode set before Init takes effect when Init runs.
    m_bCompleteReport = bEnable;
    if (m_pPrivate != nullptr) m_pPrivate->SetCompleteReport(bEnable);
}

void CFileWatch::SetReportDeletes(bool bEnable)
{
    m_bReportDeletes = bEnable;
    if (m_pPrivate != nullptr) m_pPrivate->SetReportDeletes(bEnable);
}

namespace {
template <class T>
void DestroySingleton()
{
    T* pInstance = CSingleton<T>::GetInstance();
    if (pInstance == nullptr) return;
    // The shared pointer is cleared before the delete, so code that reads it while the destructor
    // runs finds null, not a half-destroyed object.
    CSingleton<T>::m_pInstance = nullptr;
    delete pInstance;
}
}  // namespace

void CFileWatch::ReleaseFanotifyDrivers()
{
    // A driver that was never made is skipped, so a repeated call is harmless. An engine keeps a
    // plain pointer to the container driver, which is why it must be gone first.
    DestroySingleton<CFanotifyHost>();
    DestroySingleton<CFanotifyContainer>();
}

void CFileWatch::SetUnboundedTrees(bool bEnable)
{
    m_bUnboundedTrees = bEnable;
    if (m_pPrivate != nullptr) m_pPrivate->SetUnboundedTrees(bEnable);
}

bool CFileWatch::IgnoreOwnOutput(int fd)
{
    if (m_pPrivate == nullptr) {
        // Set here because no engine call runs to set it.
        errno = ENODEV;
        return false;
    }
    return m_pPrivate->IgnoreOwnOutput(fd);
}

void CFileWatch::StopIgnoringOwnOutput(int fd)
{
    if (m_pPrivate != nullptr) m_pPrivate->StopIgnoringOwnOutput(fd);
}
