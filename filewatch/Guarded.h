// One step of a thread body, run so that an exception cannot leave it: leaving the thread would end
// the agent's process. Internal to the library.
#pragma once

#include <exception>

#include "host/zul.h"
#include "inotify/InotifyUtil.h"

// Runs step(). An exception, whatever its type, is logged at level 2 under pszSource and nLine as
// "<pszWhat> failed:<its reason>"; the caller goes on. False when one was caught.
template <class Step>
bool RunGuarded(const char* pszSource, int nLine, const char* pszWhat, Step&& step)
{
    zul::CLogMessage* pLog = zul::CLogMessage::GetInstance();
    try {
        step();
        return true;
    } catch (const InotifyException& e) {
        pLog->log(zul::ZUL_LOG_ERROR, pszSource, nLine, "%s failed:%s errno %d", pszWhat, e.GetMessage().c_str(),
                  e.GetErrorNumber(), "");
    } catch (const std::exception& e) {
        pLog->log(zul::ZUL_LOG_ERROR, pszSource, nLine, "%s failed:%s", pszWhat, e.what(), "");
    } catch (...) {
        // A handler may throw anything.
        pLog->log(zul::ZUL_LOG_ERROR, pszSource, nLine, "%s failed: unknown exception", pszWhat, "");
    }
    return false;
}
