// Owners for the descriptors and streams the library opens. Internal to the library: the public
// classes keep their plain descriptor members, and these hold what a function opens until it
// hands it over, so that every early return closes it and nothing closes it twice.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
    ~UniqueFd() { reset(); }

    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        reset(other.release());
        return *this;
    }

    int get() const noexcept { return m_fd; }
    explicit operator bool() const noexcept { return m_fd >= 0; }

    // Gives the descriptor up without closing it; the holder is empty afterwards.
    int release() noexcept
    {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }

    // Closes what it holds (if anything) and takes fd.
    void reset(int fd = -1) noexcept
    {
        if (m_fd >= 0 && m_fd != fd) close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

struct DirCloser {
    void operator()(DIR* pDir) const noexcept { closedir(pDir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// A stream on the directory at pszPath, whose descriptor (dirfd) serves the *at calls; null when
// it cannot be opened.
inline UniqueDir OpenDirStream(const char* pszPath)
{
    UniqueFd fd(open(pszPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return nullptr;
    UniqueDir pDir(fdopendir(fd.get()));
    if (pDir) fd.release();  // the stream owns it now
    return pDir;
}

struct FileCloser {
    void operator()(FILE* pFile) const noexcept { fclose(pFile); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;
