// What the command tells a person when something cannot be watched, with what to do about it.
// Each function repeats the failing step on its own (a probe) to learn the kernel's reason.
#pragma once

#include <string>

namespace cli {

// Why no inotify instance can be opened.
std::string ExplainInotifyInit();
// Why the directory cannot be given an inotify watch; empty when a probe watch succeeds.
std::string ExplainWatchFailure(const std::string& strDir);
// Why no fanotify group can be opened (EPERM: run as root).
std::string ExplainFanotifyInit();
// A reason for errno values met when marking a path.
std::string ExplainMarkError(int nErrno);

}  // namespace cli
