#include "filewatch/CallbackReentry.h"

#include <pthread.h>

namespace filewatch {

namespace {

// The engines' operations under way on this thread, innermost first. A thread key rather than
// thread_local, whose dynamic TLS model would tie the library to the dynamic loader.
pthread_once_t g_onceKey = PTHREAD_ONCE_INIT;
pthread_key_t g_keyFrames;

void CreateKey()
{
    pthread_key_create(&g_keyFrames, nullptr);
}

void* Frames()
{
    pthread_once(&g_onceKey, CreateKey);
    return pthread_getspecific(g_keyFrames);
}

void SetFrames(void* pFrames)
{
    pthread_setspecific(g_keyFrames, pFrames);
}

}  // namespace

CCallbackReentry::CCallbackReentry(const void* pEngine) : m_own{pEngine, 0, 0, nullptr}, m_pFrame(nullptr)
{
    for (Frame* pFrame = static_cast<Frame*>(Frames()); pFrame != nullptr; pFrame = pFrame->pOuter) {
        if (pFrame->pEngine == pEngine) {
            m_pFrame = pFrame;
            return;
        }
    }
    m_own.pOuter = static_cast<Frame*>(Frames());
    SetFrames(&m_own);
    m_pFrame = &m_own;
}

CCallbackReentry::~CCallbackReentry()
{
    if (m_pFrame != &m_own) return;
    // Frames end in the reverse order of their start, so this one is the innermost.
    SetFrames(m_own.pOuter);
}

bool CCallbackReentry::Defer(unsigned uCall)
{
    if (m_pFrame->nCallbacks == 0) return false;
    m_pFrame->uDeferred |= uCall;
    return true;
}

unsigned CCallbackReentry::TakeDeferred()
{
    if (m_pFrame != &m_own) return 0;
    const unsigned uCalls = m_own.uDeferred;
    m_own.uDeferred = 0;
    return uCalls;
}

bool CCallbackReentry::IsInCallbacks(const void* pEngine)
{
    for (Frame* pFrame = static_cast<Frame*>(Frames()); pFrame != nullptr; pFrame = pFrame->pOuter) {
        if (pFrame->pEngine == pEngine) return pFrame->nCallbacks > 0;
    }
    return false;
}

CCallbackReentry::Callbacks::Callbacks(CCallbackReentry& reentry) : m_reentry(reentry)
{
    ++m_reentry.m_pFrame->nCallbacks;
}

CCallbackReentry::Callbacks::~Callbacks()
{
    --m_reentry.m_pFrame->nCallbacks;
}

}  // namespace filewatch
