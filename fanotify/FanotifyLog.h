// What every file of the fanotify engine logs and times with: one log source name for the whole
// engine, the agent's logger and its tick clock. Private to the engine's sources.
#pragma once

#include <cstdint>

#include "host/Singleton.h"
#include "host/zul.h"

namespace {

const char* const kLogSource = "FanotifyUtil.cpp";

inline zul::CLogMessage* Log()
{
    return zul::CLogMessage::GetInstance();
}

inline uint64_t Now()
{
    return CSingleton<zul::CGetTickClock>::GetInstance()->GetClock();
}

}  // namespace
