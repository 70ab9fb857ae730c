/*
 * Receives the library's callbacks and passes them to an EventWriter as lines with the source
 * "dir", "proc" or "file". DirReporter also decides in OnDirAdd which directories are taken, and
 * sends its file events through Printed, which applies the stop flag, the own-output check and the
 * event mask. ProcReporter checks only for own output, and MarkReporter drops events by process id
 * instead of by path. The reporters keep references to the writer and, where used, to OwnOutput,
 * so both must outlive them.
 */
#include "agent/cli/Handlers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "agent/cli/Options.h"
#include "base/UniqueFd.h"
#include "fanotify/IProcFileDriver.h"

namespace cli {

namespace {

std::string ReadLink(const std::string& strLink)
{
    char szBuf[4096];
    ssize_t n = readlink(strLink.c_str(), szBuf, sizeof(szBuf));
    // readlink cuts a long target without an error and adds no terminator. A result of 4096 bytes
    // fills the buffer and may be cut, so it counts as a failure; 4095 bytes are accepted.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(szBuf)) return std::string();
    return std::string(szBuf, static_cast<size_t>(n));
}

}  // namespace

// For measuring intervals: setting the system clock does not move it, and its values cannot be
// compared with the time_ms of an event line. 2 s and 345678901 ns give 2345.
uint64_t MonotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// ---------------------------------------------------------------------------------------------

OwnOutput::OwnOutput()
{
    // Runs once, so any redirection must be in place before the object is built. Names are kept
    // rather than inodes, so a file reopened under the same name still matches. Pipes and
    // terminals are not regular files and are skipped.
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        std::string strPath = ReadLink("/proc/self/fd/" + std::to_string(fd));
        if (!strPath.empty() && strPath[0] == '/') m_vecPaths.push_back(strPath);
    }
}

bool OwnOutput::IsOwn(const std::string& strPath) const
{
    // At most two entries, one for each descriptor, so a linear search is enough. When both go to
    // one file its name is listed twice, which does no harm.
    for (const std::string& strOwn : m_vecPaths) {
        if (strOwn == strPath) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------

DirReporter::DirReporter(EventWriter& writer, const OwnOutput& own, unsigned int nEvents)
    : m_writer(writer), m_own(own), m_nEvents(nEvents), m_bStopping(false), m_nOffered(0)
{
}

bool DirReporter::OnDirAdd(const std::string& path, bool /*bNewDir*/)
{
    if (m_bStopping) return false;
    // An excluded directory costs no watch: the walk skips it and everything below it.
    if (m_writer.Filter() != nullptr && m_writer.Filter()->Excludes(path)) return false;
    // Counts only the directories accepted here, not those refused because of the stop or the
    // filter.
    ++m_nOffered;
    return true;
}

const char* DirReporter::Printed(const std::string& path, enFileChangeType type) const
{
    if (m_bStopping || m_own.IsOwn(path)) return nullptr;
    switch (type) {
        case FILE_CHANGE_ADD: return (m_nEvents & kDirEventAdd) ? "add" : nullptr;
        case FILE_CHANGE_MODIFY: return (m_nEvents & kDirEventModify) ? "modify" : nullptr;
        case FILE_CHANGE_DELETE: return (m_nEvents & kDirEventDelete) ? "delete" : nullptr;
    }
    // Reached only when type is none of the three cases; such an event is not printed.
    return nullptr;
}

void DirReporter::OnFileAdd(const std::string& path)
{
    if (const char* pszEvent = Printed(path, FILE_CHANGE_ADD)) m_writer.Write("dir", pszEvent, path);
}

void DirReporter::OnFileModify(const std::string& path)
{
    if (const char* pszEvent = Printed(path, FILE_CHANGE_MODIFY)) m_writer.Write("dir", pszEvent, path);
}

void DirReporter::OnFileDelete(const std::string& path)
{
    if (const char* pszEvent = Printed(path, FILE_CHANGE_DELETE)) m_writer.Write("dir", pszEvent, path);
}

void DirReporter::OnFileChangeByPid(const std::string& path, enFileChangeType type, uint32_t nPid)
{
    // Decided before ProcessName is called, so an event that is not printed costs no read from
    // /proc.
    const char* pszEvent = Printed(path, type);
    if (pszEvent == nullptr) return;
    // Read at once: the process may end and its pid be reused.
    m_writer.WriteActor("dir", pszEvent, path, nPid, MarkReporter::ProcessName(nPid));
}

// ---------------------------------------------------------------------------------------------

void ProcReporter::OnFileModify(const std::string& path)
{
    // No event mask or stop flag applies here; past this check, only the writer itself can still
    // discard the line.
    if (m_own.IsOwn(path)) return;
    m_writer.Write("proc", "modify", path);
}

// ---------------------------------------------------------------------------------------------

MarkReporter::MarkReporter(EventWriter& writer) : m_writer(writer), m_nOwnPid(static_cast<unsigned int>(getpid())) {}

std::string MarkReporter::ProcessName(unsigned int nPid)
{
    std::string strPath = "/proc/" + std::to_string(nPid) + "/comm";
    UniqueFd fd(open(strPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return "?";
    char szBuf[64];
    ssize_t n = read(fd.get(), szBuf, sizeof(szBuf));
    // The process can end between the open and the read, so a failed read gives "?" just as a
    // failed open does.
    if (n <= 0) return "?";
    std::string strName(szBuf, static_cast<size_t>(n));
    // The kernel ends the name with a newline: "bash\n" becomes "bash". Blanks inside the name
    // stay and are escaped when the line is formatted.
    if (!strName.empty() && strName.back() == '\n') strName.pop_back();
    return strName;
}

void MarkReporter::AddFileEvent(unsigned int nPid, unsigned long /*nValue*/, unsigned int nType,
                                const std::string& path)
{
    // The command's own accesses (its listings) are not news, and reporting them could loop.
    if (nPid == m_nOwnPid) return;
    // Read at once: the process may end and its pid be reused.
    const std::string strComm = ProcessName(nPid);
    // nType is a set of bits, so these tests do not exclude each other, and one lookup of the name
    // serves both lines. With neither bit set nothing is written.
    if (nType & kProcFileOpenBit) m_writer.WriteActor("file", "open", path, nPid, strComm);
    if (nType & kProcFileModifyBit) m_writer.WriteActor("file", "modify", path, nPid, strComm);
}

}  // namespace cli
