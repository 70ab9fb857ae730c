// Where the command's event lines go: the standard descriptors made safe at start, --output
// opened (and opened again on SIGHUP) in place of stdout, and the service manager told how far
// the command has got.
#pragma once

#include <string>

namespace cli {

// Opens /dev/null on each of fds 0, 1 and 2 that is closed, so nothing else lands on them.
void OpenClosedStandardDescriptors();

// Opens strPath for appending (created 0644 when missing) and puts it on stdout. On failure
// stdout is unchanged and strError says why.
bool RedirectStdout(const std::string& strPath, std::string& strError);

// Sends strState ("READY=1", "STOPPING=1") to the service manager's $NOTIFY_SOCKET; nothing
// when the command does not run under one. False when the socket is set but the send failed.
bool NotifyServiceManager(const char* pszState);

}  // namespace cli
