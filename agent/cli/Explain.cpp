/*
 * Turns a refusal by inotify or fanotify into a sentence for the user, mapping an errno to a
 * reason and, for several limits, quoting the current sysctl value. Three of the functions get the
 * errno by making the call again, so they describe the moment of the probe, which may differ from
 * that of the first failure. ExplainWatchFailure hands over to ExplainInotifyInit when it cannot
 * even open an instance. ExplainMarkError makes no probe and relies on the errno its caller kept.
 */
#include "agent/cli/Explain.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/UniqueFd.h"

namespace cli {

namespace {

// Gives the first line of the file without its trailing newline and blanks, so "128\n" can be set
// inside a message as "128". A file that cannot be opened or holds nothing gives "?", which
// IsLower takes as unknown.
std::string ReadSysctl(const char* pszPath)
{
    UniqueFile pFile(fopen(pszPath, "re"));
    if (pFile == nullptr) return "?";
    char szBuf[64] = {0};
    if (fgets(szBuf, sizeof(szBuf), pFile.get()) == nullptr) szBuf[0] = '\0';
    std::string strValue = szBuf;
    while (!strValue.empty() && (strValue.back() == '\n' || strValue.back() == ' '))
        strValue.pop_back();
    return strValue.empty() ? "?" : strValue;
}

// Whether a user namespace's limit is below the machine's (inside one, its own may be the one hit).
bool IsLower(const std::string& strUserNs, const std::string& strMachine)
{
    // Without this test "?" would parse as 0 and look lower than a real limit such as 128.
    if (strUserNs == "?" || strMachine == "?") return false;
    return strtoull(strUserNs.c_str(), nullptr, 10) < strtoull(strMachine.c_str(), nullptr, 10);
}

}  // namespace

std::string ExplainInotifyInit()
{
    const UniqueFd probe(inotify_init1(IN_CLOEXEC));
    // The probe worked, so there is no errno to explain and the message can only point to the log.
    if (probe) return "inotify could not be started (see --log-level 4)";
    // Copied at once, because the file calls in ReadSysctl may overwrite errno.
    const int nErr = errno;
    if (nErr == EMFILE) {
        const std::string strMachine = ReadSysctl("/proc/sys/fs/inotify/max_user_instances");
        const std::string strUserNs = ReadSysctl("/proc/sys/user/max_inotify_instances");
        // A namespace limit of 64 against 128 for the machine names the namespace's setting. Equal
        // or unreadable values fall through to the per-user message, which also mentions open
        // files since EMFILE covers both.
        if (IsLower(strUserNs, strMachine)) {
            return "too many inotify instances in this user namespace (user.max_inotify_instances = " + strUserNs +
                   "): raise it, e.g. sysctl user.max_inotify_instances=1024";
        }
        return "too many inotify instances for this user (fs.inotify.max_user_instances = " + strMachine +
               "), or too many open files: raise it, e.g. sysctl fs.inotify.max_user_instances=1024";
    }
    if (nErr == ENFILE) return "the system is out of open files: raise fs.file-max or close some programs";
    if (nErr == ENOSYS) return "this kernel has no inotify (CONFIG_INOTIFY_USER)";
    return std::string("inotify cannot be started: ") + strerror(nErr);
}

std::string ExplainWatchFailure(const std::string& strDir)
{
    UniqueFd fd(inotify_init1(IN_CLOEXEC));
    if (!fd) return ExplainInotifyInit();
    // IN_ONLYDIR makes the call fail with ENOTDIR on anything but a directory, which the reason
    // below depends on. IN_CREATE is there because a watch needs at least one event.
    int nWd = inotify_add_watch(fd.get(), strDir.c_str(), IN_CREATE | IN_ONLYDIR);
    // Saved before fd.reset(), whose close may change errno. It means something only when nWd is
    // negative.
    const int nErr = errno;
    // Closing the instance also removes the probe's watch, so none is left behind.
    fd.reset();
    if (nWd >= 0) return std::string();
    if (nErr == ENOSPC) {
        // Inside a user namespace its own limit may be the lower one.
        const std::string strMachine = ReadSysctl("/proc/sys/fs/inotify/max_user_watches");
        const std::string strUserNs = ReadSysctl("/proc/sys/user/max_inotify_watches");
        if (IsLower(strUserNs, strMachine)) {
            return "the inotify watch limit of this user namespace is reached (user.max_inotify_watches = " +
                   strUserNs + "): raise it, e.g. sysctl user.max_inotify_watches=524288";
        }
        return "the kernel's inotify watch limit is reached (fs.inotify.max_user_watches = " + strMachine +
               "): raise it, e.g. sysctl fs.inotify.max_user_watches=524288";
    }
    if (nErr == EACCES) return "permission denied: run as a user that may read it, or as root";
    if (nErr == ENOENT) return "it no longer exists";
    if (nErr == ENOTDIR) return "it is not a directory";
    return strerror(nErr);
}

std::string ExplainFanotifyInit()
{
    // As in the inotify probe, success leaves nothing to explain, and the descriptor closes when
    // the function returns.
    const UniqueFd probe(fanotify_init(FAN_CLOEXEC | FAN_CLASS_NOTIF, O_RDONLY));
    if (probe) return "fanotify could not be started (see --log-level 4)";
    const int nErr = errno;
    if (nErr == EPERM) return "fanotify needs CAP_SYS_ADMIN: run as root";
    if (nErr == ENOSYS) return "this kernel has no fanotify (CONFIG_FANOTIFY)";
    if (nErr == EMFILE) {
        return "too many fanotify groups (fs.fanotify.max_user_groups = " +
               ReadSysctl("/proc/sys/fs/fanotify/max_user_groups") + "): raise it or stop other watchers";
    }
    return std::string("fanotify cannot be started: ") + strerror(nErr);
}

std::string ExplainMarkError(int nErrno)
{
    // The limit is read now, while nErrno comes from the earlier mark, so the caller must save it
    // before making other calls.
    switch (nErrno) {
        case EPERM: return "fanotify needs CAP_SYS_ADMIN: run as root";
        case ENOENT: return "it does not exist";
        case ENOSPC:
            return "the fanotify mark limit is reached (fs.fanotify.max_user_marks = " +
                   ReadSysctl("/proc/sys/fs/fanotify/max_user_marks") + "): raise it";
        case EXDEV: return "its file system cannot be marked (it lives in another namespace)";
        case ENODEV: return "its file system cannot be marked with fanotify";
        default: return strerror(nErrno);
    }
}

}  // namespace cli
