// Reading the records of a fanotify group that reports file handles and names (FAN_REPORT_FID,
// FAN_REPORT_DFID_NAME, FAN_REPORT_TARGET_FID) rather than descriptors: the metadata, the
// directory's handle with the entry's name, and the handle of the entry itself. Nothing is
// copied: what a record gives points into the buffer read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A file handle as a record gives it: the file system's id, the handle's size and type, and the
// handle's bytes, in one run of bytes that serves as the key of the object.
struct stFidRef {
    const unsigned char* pBytes = nullptr;
    size_t nLen = 0;

    bool IsSet() const { return pBytes != nullptr; }
    uint64_t FsId() const;
    // The bytes of a struct file_handle (handle_bytes, handle_type, f_handle), for open_by_handle_at.
    const unsigned char* Handle() const { return pBytes + 8; }
    size_t HandleLen() const { return nLen - 8; }
    std::string Key() const { return std::string(reinterpret_cast<const char*>(pBytes), nLen); }
};

struct stTreeRecord {
    uint64_t uMask = 0;
    int32_t nPid = 0;
    int32_t nFd = -1;               // always FAN_NOFD for such a group; closed by the reader if not
    bool bOverflow = false;         // the kernel's queue overflowed: events were lost
    stFidRef dir;                   // the directory the entry is in (or the object itself, for a self event)
    const char* pszName = nullptr;  // the entry's name, NUL-terminated; null without one
    size_t nNameLen = 0;
    stFidRef target;  // the entry's own handle (the created directory, the modified file)
};

// Walks one buffer of records in order. A record that does not fit the buffer, or is of another
// metadata version, ends the walk; an information record it does not know is skipped.
class CTreeRecordReader {
public:
    CTreeRecordReader(const unsigned char* pBuf, size_t nLen) : m_pBuf(pBuf), m_nLeft(nLen) {}
    // The next record; false at the end of the buffer (or of what can be trusted in it).
    bool Next(stTreeRecord& record);

private:
    const unsigned char* m_pBuf;
    size_t m_nLeft;
};
