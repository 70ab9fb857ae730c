// The engine's own output files: an ignore mark on each, so that the agent's log or the command's
// redirected stdout on a mount the group marks costs no event (a read, a readlink, a close and a
// dispatch) for every line written. The marks go with every flush and group reset, so they are
// placed again after each; a file the agent marks by name keeps its events.
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fanotify/FanotifyLog.h"
#include "fanotify/FanotifyUtil.h"
#include "fanotify/OwnOutputFiles.h"
#include "host/System.h"

namespace {

// Everything the engine ever marks for.
const uint64_t kOutputIgnoreMask = FAN_OPEN | FAN_MODIFY | FAN_CLOSE_WRITE;

struct FileId {
    dev_t nDevice = 0;
    ino_t nInode = 0;
    bool operator==(const FileId& other) const { return nDevice == other.nDevice && nInode == other.nInode; }
};

bool IdOfPath(const std::string& strPath, FileId& id, bool& bDir)
{
    struct stat st;
    if (stat(strPath.c_str(), &st) != 0) return false;
    id.nDevice = st.st_dev;
    id.nInode = st.st_ino;
    bDir = S_ISDIR(st.st_mode);
    return true;
}

// The directory the file is open under now; false for a file deleted meanwhile.
bool ParentOfDescriptor(int fd, FileId& id)
{
    char szPath[4096];
    const ssize_t nLen = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), szPath, sizeof(szPath) - 1);
    if (nLen <= 0) return false;
    const std::string strPath(szPath, static_cast<size_t>(nLen));
    const size_t nSlash = strPath.rfind('/');
    static const char kDeleted[] = " (deleted)";
    if (strPath[0] != '/' || nSlash == std::string::npos ||
        (strPath.size() > sizeof(kDeleted) - 1 &&
         strPath.compare(strPath.size() - (sizeof(kDeleted) - 1), std::string::npos, kDeleted) == 0)) {
        return false;
    }
    bool bDir = false;
    return IdOfPath(nSlash == 0 ? std::string("/") : strPath.substr(0, nSlash), id, bDir) && bDir;
}

}  // namespace

std::vector<std::string> CFanotify::NamedRulePaths()
{
    std::vector<std::string> vecPaths;
    zul::CMutexLockUtil lock(&m_mutexProcFileNode);
    for (const auto& entry : m_mapProcFileNode) {
        for (const stProcFileNode& rule : entry.second) {
            if (!rule.bMount && rule.nContainerInitPid == 0) vecPaths.push_back(rule.strPath);
        }
    }
    return vecPaths;
}

bool CFanotify::IsNamedByRule(const COwnOutputFiles::stFile& output, const std::vector<std::string>& vecNamed)
{
    // An ignore mask on the inode would hide from the group the events of every process on it,
    // those its own mark by name and its directory's mark on children ask for too: such a file is
    // left to the agent, which sees its own writes by their pid.
    const FileId self{output.nDevice, output.nInode};
    FileId parent;
    const bool bParent = ParentOfDescriptor(output.fd.get(), parent);
    for (const std::string& strPath : vecNamed) {
        FileId id;
        bool bDir = false;
        if (!IdOfPath(strPath, id, bDir)) continue;
        if (id == self || (bDir && bParent && id == parent)) return true;
    }
    return false;
}

int CFanotify::ApplyOutputIgnore(const COwnOutputFiles::stFile& output, const std::vector<std::string>& vecNamed)
{
    const int nGroupFd = m_nFanotifyFd;
    if (nGroupFd < 0) return 0;  // without a group yet, Init places it
    if (IsNamedByRule(output, vecNamed)) {
        // Placed before the rule came: taken off again (the mark by name stays).
        RemoveOutputIgnore(nGroupFd, output.fd.get(), kOutputIgnoreMask);
        return 0;
    }
    return AddOutputIgnore(nGroupFd, output.fd.get(), kOutputIgnoreMask);
}

void CFanotify::PlaceOutputIgnores()
{
    if (m_outputs.IsEmpty()) return;
    const std::vector<std::string> vecNamed = NamedRulePaths();
    m_outputs.ForEach([&](const COwnOutputFiles::stFile& output) { ApplyOutputIgnore(output, vecNamed); });
}

bool CFanotify::IgnoreOwnOutput(int fd)
{
    const std::vector<std::string> vecNamed = NamedRulePaths();
    return m_outputs.Keep(fd, [&](const COwnOutputFiles::stFile& output) {
        const int nErr = ApplyOutputIgnore(output, vecNamed);
        if (nErr != 0) {
            Log()->log(zul::ZUL_LOG_WARN, kLogSource, __LINE__, "cannot ignore own output (inode %llu): %d",
                       static_cast<unsigned long long>(output.nInode), nErr, "");
        }
        return nErr;
    });
}

void CFanotify::StopIgnoringOwnOutput(int fd)
{
    m_outputs.Drop(fd, [&](const COwnOutputFiles::stFile& output) {
        RemoveOutputIgnore(m_nFanotifyFd, output.fd.get(), kOutputIgnoreMask);
    });
}
