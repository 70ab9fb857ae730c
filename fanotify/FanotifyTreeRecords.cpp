#include "fanotify/FanotifyTreeRecords.h"

#include <sys/fanotify.h>
#include <unistd.h>

#include <cstring>

namespace {

const size_t kMetadataSize = sizeof(struct fanotify_event_metadata);
const size_t kInfoHeaderSize = sizeof(struct fanotify_event_info_header);
// Header, file system id, then the handle's own header (its size and type).
const size_t kFidFixedSize = kInfoHeaderSize + 8 + 8;

// The handle of a fid information record of nLen bytes at p, and where what follows it begins.
bool ReadFid(const unsigned char* p, size_t nLen, stFidRef& fid, size_t& nAfter)
{
    if (nLen < kFidFixedSize) return false;
    uint32_t uHandleBytes = 0;
    memcpy(&uHandleBytes, p + kInfoHeaderSize + 8, sizeof(uHandleBytes));
    if (uHandleBytes > nLen - kFidFixedSize) return false;
    fid.pBytes = p + kInfoHeaderSize;
    fid.nLen = 8 + 8 + uHandleBytes;
    nAfter = kFidFixedSize + uHandleBytes;
    return true;
}

}  // namespace

uint64_t stFidRef::FsId() const
{
    uint64_t nFsId = 0;
    memcpy(&nFsId, pBytes, sizeof(nFsId));
    return nFsId;
}

bool CTreeRecordReader::Next(stTreeRecord& record)
{
    while (m_nLeft >= kMetadataSize) {
        struct fanotify_event_metadata meta;
        memcpy(&meta, m_pBuf, kMetadataSize);
        if (meta.vers != FANOTIFY_METADATA_VERSION || meta.event_len < kMetadataSize || meta.event_len > m_nLeft ||
            meta.metadata_len < kMetadataSize || meta.metadata_len > meta.event_len) {
            m_nLeft = 0;
            return false;
        }
        const unsigned char* pRecord = m_pBuf;
        const size_t nRecordLen = meta.event_len;
        m_pBuf += nRecordLen;
        m_nLeft -= nRecordLen;

        record = stTreeRecord();
        record.uMask = meta.mask;
        record.nPid = meta.pid;
        record.nFd = meta.fd;
        record.bOverflow = (meta.mask & FAN_Q_OVERFLOW) != 0;
        bool bWhole = true;
        for (size_t nPos = meta.metadata_len; nPos + kInfoHeaderSize <= nRecordLen;) {
            struct fanotify_event_info_header header;
            memcpy(&header, pRecord + nPos, kInfoHeaderSize);
            if (header.len < kInfoHeaderSize || header.len > nRecordLen - nPos) {
                bWhole = false;
                break;
            }
            const unsigned char* pInfo = pRecord + nPos;
            nPos += header.len;
            stFidRef fid;
            size_t nAfter = 0;
            switch (header.info_type) {
                case FAN_EVENT_INFO_TYPE_FID:
                    if (ReadFid(pInfo, header.len, fid, nAfter)) record.target = fid;
                    break;
                case FAN_EVENT_INFO_TYPE_DFID:
                    if (ReadFid(pInfo, header.len, fid, nAfter)) record.dir = fid;
                    break;
                case FAN_EVENT_INFO_TYPE_DFID_NAME: {
                    if (!ReadFid(pInfo, header.len, fid, nAfter)) break;
                    // The name ends with a NUL inside the information record, or the record is not used.
                    const char* pszName = reinterpret_cast<const char*>(pInfo + nAfter);
                    const void* pEnd = memchr(pszName, '\0', header.len - nAfter);
                    if (pEnd == nullptr) break;
                    record.dir = fid;
                    record.pszName = pszName;
                    record.nNameLen = static_cast<size_t>(static_cast<const char*>(pEnd) - pszName);
                    break;
                }
                default: break;  // the old and new names of FAN_RENAME, a pidfd, an error: not asked for
            }
        }
        if (!bWhole) {
            // Its descriptor, should it carry one, is still the reader's to close.
            record.dir = stFidRef();
            record.target = stFidRef();
            record.pszName = nullptr;
        }
        return true;
    }
    m_nLeft = 0;
    return false;
}
