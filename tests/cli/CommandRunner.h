// Runs the built filewatch command as a child process and collects what it prints, line by line,
// for bounded waits on its output.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef FILEWATCH_COMMAND
#error "FILEWATCH_COMMAND must name the built command"
#endif

namespace clitest {

// Forks and execs the command with stdout and stderr on pipes, or stderr on a pseudo-terminal,
// while reader threads split the bytes into lines under one mutex. The waiting methods sleep on a
// condition variable that the readers notify, and look at all lines collected so far, so output
// that came before the call counts too. WaitExit reaps the child and joins the readers, after
// which the collected output is complete. The destructor kills and reaps a child that WaitExit has
// not reaped, so a test that returns early does not leave it running.
struct RunOptions {
    bool bDropSysAdmin = false;  // the child loses CAP_SYS_ADMIN before exec
    bool bStderrTty = false;     // stderr is a pseudo-terminal (raw bytes collected in ErrRaw)
    bool bStdoutUnread = false;  // nobody reads stdout: the pipe fills and the command's writes wait
    // Run through this program: it gets the command's path and arguments after its own.
    std::vector<std::string> vecWrapper;
};

class CommandRunner {
public:
    explicit CommandRunner(const std::vector<std::string>& vecArgs, RunOptions opts = RunOptions())
    {
        // The command and its arguments follow the wrapper's own. With a wrapper of /bin/sh, -c
        // and a script, sh takes the command's path as $0 and the arguments as $@.
        std::vector<std::string> vecAll = opts.vecWrapper;
        vecAll.push_back(FILEWATCH_COMMAND);
        vecAll.insert(vecAll.end(), vecArgs.begin(), vecArgs.end());
        // The pointers lead into the strings of vecAll, which must not change before exec. The
        // array is built before the fork because the child of a process with threads may not
        // allocate memory.
        std::vector<char*> vecArgv;
        for (std::string& s : vecAll)
            vecArgv.push_back(&s[0]);
        vecArgv.push_back(nullptr);

        int outPipe[2];
        int errPipe[2];
        if (pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        if (opts.bStderrTty) {
            if (openpty(&errPipe[0], &errPipe[1], nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
            fcntl(errPipe[0], F_SETFD, FD_CLOEXEC);
            fcntl(errPipe[1], F_SETFD, FD_CLOEXEC);
        } else if (pipe2(errPipe, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        m_pid = fork();
        if (m_pid < 0) throw std::runtime_error("fork failed");
        if (m_pid == 0) {
            // Only async-signal-safe calls from here to exec.
            if (opts.bDropSysAdmin) {
                // This leaves the child's present capabilities alone: the loss comes at exec,
                // where root is granted only what the bounding set still holds.
                prctl(PR_CAPBSET_DROP, 21 /* CAP_SYS_ADMIN */, 0, 0, 0);
            }
            dup2(outPipe[1], STDOUT_FILENO);
            dup2(errPipe[1], STDERR_FILENO);
            int nNull = open("/dev/null", O_RDONLY);
            if (nNull >= 0) dup2(nNull, STDIN_FILENO);
            execv(vecArgv[0], vecArgv.data());
            _exit(127);
        }
        // A reader sees the end of its stream only when no write end is open, so a copy kept here
        // would make the joins wait forever.
        close(outPipe[1]);
        close(errPipe[1]);
        if (opts.bStdoutUnread) {
            // The read end stays open: were it closed, the command's writes would fail instead of
            // waiting.
            m_nUnreadFd = outPipe[0];
        } else {
            m_outReader = std::thread([this, fd = outPipe[0]] { Read(fd, m_vecOut, nullptr); });
        }
        m_errReader = std::thread([this, fd = errPipe[0]] { Read(fd, m_vecErr, &m_strErrRaw); });
    }

    ~CommandRunner()
    {
        // Once WaitExit has reaped the child, its pid may belong to another process and must not
        // be signalled.
        if (m_pid > 0 && !m_bExited) {
            kill(m_pid, SIGKILL);
            int nStatus = 0;
            waitpid(m_pid, &nStatus, 0);
        }
        if (m_outReader.joinable()) m_outReader.join();
        if (m_errReader.joinable()) m_errReader.join();
        if (m_nUnreadFd >= 0) close(m_nUnreadFd);
    }

    // The reader threads hold this and references to its vectors, so the object must stay where it
    // is.
    CommandRunner(const CommandRunner&) = delete;
    CommandRunner& operator=(const CommandRunner&) = delete;

    pid_t Pid() const { return m_pid; }
    void Signal(int nSignal) { kill(m_pid, nSignal); }

    std::vector<std::string> Out()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecOut;
    }
    std::vector<std::string> Err()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecErr;
    }
    std::string ErrRaw()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_strErrRaw;
    }
    std::string ErrText()
    {
        std::string s;
        for (const std::string& line : Err())
            s += line + "\n";
        return s;
    }

    // Waits until some line of stdout (or stderr) satisfies the predicate.
    bool WaitForOut(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout)
    {
        return WaitLines(m_vecOut, pred, timeout);
    }
    bool WaitForErr(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout)
    {
        return WaitLines(m_vecErr, pred, timeout);
    }
    bool WaitForOutLine(const std::string& strLine, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        return WaitForOut([&](const std::string& s) { return s == strLine; }, timeout);
    }
    bool WaitForErrText(const std::string& strPart, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        return WaitForErr([&](const std::string& s) { return s.find(strPart) != std::string::npos; }, timeout);
    }
    // Waits for the whole set of stdout lines to satisfy the predicate.
    bool WaitForAllOut(const std::function<bool(const std::vector<std::string>&)>& pred,
                       std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, timeout, [&] { return pred(m_vecOut); });
    }

    // The exit code, or 128 + signal; -1 when it has not ended in time.
    int WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        if (m_bExited) return m_nExitCode;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            int nStatus = 0;
            pid_t r = waitpid(m_pid, &nStatus, WNOHANG);
            if (r == m_pid) {
                m_bExited = true;
                // A child ended by SIGKILL, signal 9, gives 128 + 9 = 137.
                m_nExitCode = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
                // Joining first means that Out() and Err() hold everything, an unfinished last
                // line included, once this returns.
                if (m_outReader.joinable()) m_outReader.join();
                if (m_errReader.joinable()) m_errReader.join();
                return m_nExitCode;
            }
            // The check follows waitpid, so even a timeout of 0 looks once. The child is left
            // running, and a later call can still reap it.
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    void Read(int fd, std::vector<std::string>& vecLines, std::string* pRaw)
    {
        std::string strPartial;
        char buf[4096];
        while (true) {
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // EOF, or EIO once the pty's other end is gone
            std::lock_guard<std::mutex> lock(m_mutex);
            if (pRaw != nullptr) pRaw->append(buf, static_cast<size_t>(n));
            strPartial.append(buf, static_cast<size_t>(n));
            size_t nPos;
            // One read may hold several lines or part of one: ab, a newline and cd add the line ab
            // and keep cd for the next read.
            while ((nPos = strPartial.find('\n')) != std::string::npos) {
                std::string strLine = strPartial.substr(0, nPos);
                if (!strLine.empty() && strLine.back() == '\r') strLine.pop_back();  // pty line ends
                vecLines.push_back(strLine);
                strPartial.erase(0, nPos + 1);
            }
            m_cond.notify_all();
        }
        close(fd);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!strPartial.empty()) vecLines.push_back(strPartial);
        m_cond.notify_all();
    }

    bool WaitLines(std::vector<std::string>& vecLines, const std::function<bool(const std::string&)>& pred,
                   std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // wait_for tests the predicate before it sleeps, so a timeout of 0 just checks the lines
        // already there. The mutex is held while pred runs, so pred must not call Out(), Err() or
        // another method that locks it.
        return m_cond.wait_for(lock, timeout, [&] {
            for (const std::string& s : vecLines) {
                if (pred(s)) return true;
            }
            return false;
        });
    }

    pid_t m_pid = -1;
    int m_nUnreadFd = -1;
    bool m_bExited = false;
    int m_nExitCode = -1;
    // Guards m_vecOut, m_vecErr and m_strErrRaw, which the reader threads fill; the pid and exit
    // fields are used without it, by the caller's thread.
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<std::string> m_vecOut;
    std::vector<std::string> m_vecErr;
    std::string m_strErrRaw;
    std::thread m_outReader;
    std::thread m_errReader;
};

// Runs a shell command line to completion; returns its exit status.
inline int Shell(const std::string& strCommand)
{
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", strCommand.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int nStatus = 0;
    waitpid(pid, &nStatus, 0);
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}

inline std::string Quote(const std::string& s)
{
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            // A single quote cannot stand inside single quotes, so the string is closed, an
            // escaped quote added and the string opened again: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    return out + "'";
}

}  // namespace clitest
