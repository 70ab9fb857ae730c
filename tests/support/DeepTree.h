// A chain of directories deeper than a path may be long (PATH_MAX), made and removed through
// descriptors, as no path can name its lower part.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace testutil {

class DeepChain {
public:
    // nDepth directories, each named nNameLen times 'n', the first one in strTop.
    DeepChain(const std::string& strTop, int nDepth, size_t nNameLen) : m_strName(nNameLen, 'n')
    {
        int nFd = open(strTop.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (nFd < 0) throw std::runtime_error("open failed: " + strTop);
        m_vecFds.push_back(nFd);
        for (int i = 0; i < nDepth; ++i) {
            if (mkdirat(nFd, m_strName.c_str(), 0755) != 0) throw std::runtime_error("mkdirat failed");
            nFd = openat(nFd, m_strName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (nFd < 0) throw std::runtime_error("openat failed");
            m_vecFds.push_back(nFd);
        }
    }
    ~DeepChain()
    {
        // From the bottom up: each directory is removed through its parent's descriptor.
        for (size_t i = m_vecFds.size() - 1; i > 0; --i) {
            close(m_vecFds[i]);
            unlinkat(m_vecFds[i - 1], m_strName.c_str(), AT_REMOVEDIR);
        }
        close(m_vecFds[0]);
    }
    DeepChain(const DeepChain&) = delete;
    DeepChain& operator=(const DeepChain&) = delete;

    // How many of the chain's directories have a path (below strTop) shorter than PATH_MAX.
    int CountNameable(const std::string& strTop) const
    {
        int n = 0;
        size_t nLen = strTop.size();
        for (size_t i = 1; i < m_vecFds.size(); ++i) {
            nLen += 1 + m_strName.size();
            if (nLen < PATH_MAX) ++n;
        }
        return n;
    }

private:
    std::string m_strName;
    std::vector<int> m_vecFds;
};

}  // namespace testutil
