// Captures real kernel records for the fuzzers' seed corpus: it provokes inotify and fanotify
// events on a scratch directory and writes each raw read buffer, byte for byte, to a file.
//
//   capture_records OUTDIR     writes OUTDIR/inotify/<case>, OUTDIR/fanotify/<case> and
//                              OUTDIR/tree/<case> (records with file handles)
//
// The fanotify cases need CAP_SYS_ADMIN; without it only the inotify cases are written.
#include <fcntl.h>
#include <ftw.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

std::string g_strOut;
std::string g_strScratch;

void Die(const std::string& what)
{
    fprintf(stderr, "capture_records: %s: %s\n", what.c_str(), strerror(errno));
    exit(1);
}

void Touch(const std::string& path, const std::string& content = "x")
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) Die("open " + path);
    if (!content.empty() && write(fd, content.data(), content.size()) < 0) Die("write " + path);
    close(fd);
}

void Save(const std::string& kind, const std::string& name, const unsigned char* buf, size_t len)
{
    std::string path = g_strOut + "/" + kind + "/" + name;
    FILE* f = fopen(path.c_str(), "wbe");
    if (f == nullptr) Die("fopen " + path);
    if (len > 0 && fwrite(buf, 1, len, f) != len) Die("fwrite " + path);
    fclose(f);
    printf("%s/%s: %zu bytes\n", kind.c_str(), name.c_str(), len);
}

// Reads what an inotify descriptor holds, in one read of the size the library uses.
std::vector<unsigned char> ReadInotify(int fd)
{
    std::vector<unsigned char> buf(16384);
    ssize_t n = read(fd, buf.data(), buf.size());
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
}

void InotifyCase(const std::string& name, const std::function<void(const std::string& dir)>& act)
{
    std::string dir = g_strScratch + "/in-" + name;
    if (mkdir(dir.c_str(), 0755) != 0) Die("mkdir " + dir);
    mkdir((dir + "/sub").c_str(), 0755);
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) Die("inotify_init1");
    // The engine's directory mask, on the directory and one subdirectory (two watch descriptors).
    if (inotify_add_watch(fd, dir.c_str(), 0x83CA & ~IN_ONESHOT) < 0) Die("inotify_add_watch");
    if (inotify_add_watch(fd, (dir + "/sub").c_str(), 0x83CA & ~IN_ONESHOT) < 0) Die("inotify_add_watch");
    act(dir);
    std::vector<unsigned char> buf = ReadInotify(fd);
    Save("inotify", name, buf.data(), buf.size());
    close(fd);
}

void CaptureInotify()
{
    InotifyCase("create-write-close", [](const std::string& d) { Touch(d + "/index.php", "<?php ?>"); });
    InotifyCase("mkdir-rmdir", [](const std::string& d) {
        mkdir((d + "/newdir").c_str(), 0755);
        rmdir((d + "/newdir").c_str());
    });
    InotifyCase("rename-in-out", [](const std::string& d) {
        Touch(g_strScratch + "/outside-" + d.substr(d.rfind('/') + 1));
        rename((g_strScratch + "/outside-" + d.substr(d.rfind('/') + 1)).c_str(), (d + "/moved-in").c_str());
        rename((d + "/moved-in").c_str(), (d + "/sub/moved-on").c_str());
        rename((d + "/sub/moved-on").c_str(), (g_strScratch + "/gone").c_str());
    });
    InotifyCase("delete-watched-subdir", [](const std::string& d) {
        Touch(d + "/sub/f");
        unlink((d + "/sub/f").c_str());
        rmdir((d + "/sub").c_str());  // IN_DELETE_SELF then IN_IGNORED on the sub watch
    });
    InotifyCase("long-and-odd-names", [](const std::string& d) {
        Touch(d + "/" + std::string(255, 'n'));
        Touch(d + "/-rf");
        Touch(d + "/line\nbreak");
        Touch(d + "/\x1b[31mred\x7f");
        Touch(d + "/bad\xff\xfeutf8");
    });
    // More events than the kernel queues (max_queued_events): the buffer that ends the queue
    // carries the overflow record (descriptor -1, IN_Q_OVERFLOW).
    {
        std::string dir = g_strScratch + "/in-overflow";
        if (mkdir(dir.c_str(), 0755) != 0) Die("mkdir " + dir);
        int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0 || inotify_add_watch(fd, dir.c_str(), IN_OPEN | IN_CLOSE_NOWRITE) < 0) Die("inotify");
        Touch(dir + "/f", "");
        unsigned queued = 16384;
        if (FILE* f = fopen("/proc/sys/fs/inotify/max_queued_events", "re")) {
            if (fscanf(f, "%u", &queued) != 1) queued = 16384;
            fclose(f);
        }
        // Open and close alternate, so the kernel cannot merge them into the previous event.
        for (unsigned i = 0; i < queued; ++i)
            close(open((dir + "/f").c_str(), O_RDONLY | O_CLOEXEC));
        std::vector<unsigned char> last;
        for (;;) {
            std::vector<unsigned char> buf = ReadInotify(fd);
            if (buf.empty()) break;
            last.swap(buf);
        }
        Save("inotify", "queue-overflow-tail", last.data(), last.size());
        close(fd);
    }
}

// Reads one fanotify buffer of the given size and closes every descriptor it carries.
std::vector<unsigned char> ReadFanotify(int fd, size_t size)
{
    std::vector<unsigned char> buf(size);
    ssize_t n = read(fd, buf.data(), buf.size());
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    size_t pos = 0;
    while (pos + sizeof(fanotify_event_metadata) <= buf.size()) {
        fanotify_event_metadata meta;
        memcpy(&meta, buf.data() + pos, sizeof(meta));
        if (meta.event_len < sizeof(meta) || meta.event_len > buf.size() - pos) break;
        if (meta.fd >= 0) close(meta.fd);
        pos += meta.event_len;
    }
    return buf;
}

// With bDrain the queue is read to its end and the last buffer is kept.
bool FanotifyCase(const std::string& name, size_t readSize, const std::function<void(const std::string& dir)>& act,
                  bool bDrain = false)
{
    std::string dir = g_strScratch + "/fan-" + name;
    if (mkdir(dir.c_str(), 0755) != 0) Die("mkdir " + dir);
    int fd = fanotify_init(FAN_CLOEXEC | FAN_NONBLOCK | FAN_CLASS_NOTIF, O_RDONLY);
    if (fd < 0) {
        fprintf(stderr, "capture_records: fanotify_init: %s (needs CAP_SYS_ADMIN), skipping fanotify\n",
                strerror(errno));
        return false;
    }
    if (fanotify_mark(fd, FAN_MARK_ADD, FAN_OPEN | FAN_MODIFY | FAN_CLOSE_WRITE | FAN_EVENT_ON_CHILD, -1,
                      dir.c_str()) != 0) {
        Die("fanotify_mark");
    }
    act(dir);
    std::vector<unsigned char> buf = ReadFanotify(fd, readSize);
    while (bDrain) {
        std::vector<unsigned char> next = ReadFanotify(fd, readSize);
        if (next.empty()) break;
        buf.swap(next);
    }
    Save("fanotify", name, buf.data(), buf.size());
    close(fd);
    return true;
}

void CaptureFanotify()
{
    // 256 bytes: the size of one read of the engine.
    if (!FanotifyCase("open-modify-close-256", 256, [](const std::string& d) { Touch(d + "/a", "data"); })) return;
    FanotifyCase("read-only-open-256", 256, [](const std::string& d) {
        Touch(g_strScratch + "/ro-src");
        link((g_strScratch + "/ro-src").c_str(), (d + "/ro").c_str());
        close(open((d + "/ro").c_str(), O_RDONLY | O_CLOEXEC));
    });
    FanotifyCase("many-files-4096", 4096, [](const std::string& d) {
        for (int i = 0; i < 40; ++i)
            Touch(d + "/f" + std::to_string(i), i % 2 ? "" : "w");
    });
    // One large read holding more records than the walk takes from one buffer (1024).
    FanotifyCase("past-the-record-bound-32768", 32768, [](const std::string& d) {
        for (int i = 0; i < 1100; ++i)
            Touch(d + "/p" + std::to_string(i), "");
    });
    FanotifyCase("odd-names-256", 256, [](const std::string& d) {
        Touch(d + "/line\nbreak");
        Touch(d + "/bad\xff\xfe");
    });
    // Past the kernel's queue of 16384 events the group queues one overflow record without a
    // descriptor. Each file is its own object, so no two events merge.
    FanotifyCase(
        "queue-overflow-tail-256", 256,
        [](const std::string& d) {
            for (int i = 0; i < 16500; ++i) {
                close(open((d + "/o" + std::to_string(i)).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
            }
        },
        true);
}

// Records of a group that reports handles and names, as the trees on file-system marks read
// them; an inode mark on the scratch directory gives the same records without the rest of its
// file system.
bool TreeCase(const std::string& name, const std::function<void(const std::string& dir)>& act)
{
    std::string dir = g_strScratch + "/tree-" + name;
    if (mkdir(dir.c_str(), 0755) != 0) Die("mkdir " + dir);
    int fd = fanotify_init(FAN_CLOEXEC | FAN_NONBLOCK | FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME_TARGET, O_RDONLY);
    if (fd < 0) {
        fprintf(stderr, "capture_records: fanotify_init with handles: %s, skipping those\n", strerror(errno));
        return false;
    }
    const uint64_t mask =
        FAN_CREATE | FAN_MOVED_TO | FAN_MOVED_FROM | FAN_MODIFY | FAN_CLOSE_WRITE | FAN_ONDIR | FAN_EVENT_ON_CHILD;
    if (fanotify_mark(fd, FAN_MARK_ADD, mask, -1, dir.c_str()) != 0) Die("fanotify_mark");
    act(dir);
    std::vector<unsigned char> buf = ReadFanotify(fd, 65536);
    Save("tree", name, buf.data(), buf.size());
    close(fd);
    return true;
}

void CaptureTree()
{
    if (!TreeCase("create-write-close", [](const std::string& d) { Touch(d + "/index.php", "<?php ?>"); })) return;
    TreeCase("mkdir-move-write", [](const std::string& d) {
        mkdir((d + "/new").c_str(), 0755);
        rename((d + "/new").c_str(), (d + "/renamed").c_str());
        Touch(d + "/f");
        rename((d + "/f").c_str(), (d + "/g").c_str());
    });
    TreeCase("odd-names", [](const std::string& d) {
        Touch(d + "/" + std::string(255, 'n'));
        Touch(d + "/line\nbreak");
        Touch(d + "/bad\xff\xfe");
    });
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
{
    return remove(path);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: capture_records OUTDIR\n");
        return 2;
    }
    g_strOut = argv[1];
    mkdir((g_strOut + "/inotify").c_str(), 0755);
    mkdir((g_strOut + "/fanotify").c_str(), 0755);
    mkdir((g_strOut + "/tree").c_str(), 0755);
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base != nullptr ? base : "/tmp") + "/capture-records-XXXXXX";
    if (mkdtemp(&templ[0]) == nullptr) Die("mkdtemp");
    g_strScratch = templ;
    CaptureInotify();
    CaptureFanotify();
    CaptureTree();
    if (nftw(g_strScratch.c_str(), RemoveEntry, 64, FTW_DEPTH | FTW_PHYS) != 0) Die("remove " + g_strScratch);
    return 0;
}
