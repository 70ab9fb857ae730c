// The descriptor the command writes its event lines to. A reader that lags holds the writer back
// (no line is dropped or cut), yet a stop is seen at once: the writes go to a descriptor of the
// command's own in non-blocking mode, and only a full pipe or socket makes it wait, in slices.
// The file description behind stdout is shared with whoever started the command, so its flags
// are never changed: a pipe or terminal is opened anew through /proc/self/fd, a socket is sent
// to with MSG_DONTWAIT, and a regular file is written directly (it never makes a writer wait).
#pragma once

#include <atomic>
#include <cstddef>

namespace cli {

class OutputChannel {
public:
    enum class Result { kWritten, kDropped, kFailed };

    // fd stays the caller's; a descriptor opened here is closed by this object.
    explicit OutputChannel(int fd);
    ~OutputChannel();
    OutputChannel(const OutputChannel&) = delete;
    OutputChannel& operator=(const OutputChannel&) = delete;

    // Writes all of the bytes, waiting for room while the reader lags. Once bStopping is true, a
    // wait that finds no room within a slice gives up: kDropped. kFailed: the reader went away, or
    // the write failed otherwise (FailureErrno says which).
    Result Write(const char* pData, size_t nLen, const std::atomic<bool>& bStopping);

    // The errno of the last kFailed.
    int FailureErrno() const { return m_nFailureErrno; }

    // The descriptor behind fd was replaced (--output opened again): decides anew how to write.
    void Reset(int fd);

private:
    enum class Mode {
        kDirect,     // regular file, block device
        kOwn,        // our own non-blocking descriptor on the same pipe or terminal
        kSocket,     // send with MSG_DONTWAIT
        kPollFirst,  // could not be opened anew: poll for room before each write
    };

    // Waits for room in slices; false when bStopping was seen with still no room.
    bool WaitForRoom(const std::atomic<bool>& bStopping, bool& bInvalid);
    long WriteSome(const char* pData, size_t nLen);

    int m_nFd;
    int m_nOwnFd;
    Mode m_mode;
    int m_nFailureErrno;
};

}  // namespace cli
