// Fuzzes the reader of a file-system mark's records (CFanotifyTree::HandleBuffer, which the tree
// reader runs on every read): the metadata walk, the information records with their handles and
// names, and the handling of each record up to naming its directory. Such a group never sends a
// descriptor, but the reader closes one a record would carry: so that a fuzzed number cannot
// close one of this process's own, the harness first sets the descriptor of every record the
// walk will reach to FAN_NOFD.
#include <stdint.h>
#include <sys/fanotify.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/AgentControl.h"
#include "fanotify/FanotifyTree.h"

namespace {

class CAcceptingSink : public IFanotifyTreeSink {
public:
    bool AcceptDir(const std::string&, const std::string&, bool) override { return true; }
    void ForgetDir(const std::string&) override {}
    void OnTreeFile(const std::string&, enFileChangeType, uint32_t) override {}
    void OnTreeLoss(const struct timespec&) override {}
};

void ClearDescriptors(std::vector<unsigned char>& vecBuf)
{
    size_t nPos = 0;
    while (vecBuf.size() - nPos >= sizeof(struct fanotify_event_metadata)) {
        struct fanotify_event_metadata meta;
        memcpy(&meta, vecBuf.data() + nPos, sizeof(meta));
        if (meta.event_len < sizeof(meta) || meta.event_len > vecBuf.size() - nPos) return;
        meta.fd = FAN_NOFD;
        memcpy(vecBuf.data() + nPos, &meta, sizeof(meta));
        nPos += meta.event_len;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    // An overflow record logs a line: quiet, so that the fuzzer's own output stays readable.
    static const bool s_bQuiet = (agent::SetLogToNothing(), true);
    (void)s_bQuiet;
    static CAcceptingSink s_sink;
    static CFanotifyTree s_tree(s_sink);
    std::vector<unsigned char> vecBuf(pData, pData + nSize);
    ClearDescriptors(vecBuf);
    s_tree.HandleBuffer(vecBuf.data(), vecBuf.size());
    return 0;
}
