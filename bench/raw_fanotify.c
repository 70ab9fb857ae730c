// The floor for mount watching: one fanotify group, FAN_MODIFY on the mount of each path named,
// a blocking read of 256 bytes at a time, the path of each event from /proc/self/fd, one line per
// event written out at once with a write of its own, as the filewatch command writes its lines,
// so the comparison measures the engine and not the output. Every event descriptor is closed.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdalign.h>
#include <stdio.h>
#include <sys/fanotify.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: raw_fanotify PATH...\n");
        return 2;
    }
    int fan = fanotify_init(FAN_CLOEXEC | FAN_CLASS_NOTIF, O_RDONLY | O_LARGEFILE);
    if (fan < 0) {
        perror("raw_fanotify: fanotify_init (needs CAP_SYS_ADMIN)");
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        if (fanotify_mark(fan, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_MODIFY, AT_FDCWD, argv[i]) != 0) {
            perror("raw_fanotify: fanotify_mark");
            return 1;
        }
    }
    fprintf(stderr, "ready: %d mounts marked\n", argc - 1);

    static alignas(struct fanotify_event_metadata) char buf[256];
    for (;;) {
        ssize_t len = read(fan, buf, sizeof(buf));
        if (len < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            perror("raw_fanotify: read");
            return 1;
        }
        const struct fanotify_event_metadata* meta = (const struct fanotify_event_metadata*)buf;
        for (; FAN_EVENT_OK(meta, len); meta = FAN_EVENT_NEXT(meta, len)) {
            if (meta->fd < 0) {
                if (meta->mask & FAN_Q_OVERFLOW) fprintf(stderr, "overflow\n");
                continue;
            }
            char link[32];
            char path[4096];
            snprintf(link, sizeof(link), "/proc/self/fd/%d", meta->fd);
            ssize_t n = readlink(link, path, sizeof(path) - 1);
            close(meta->fd);
            if (n < 0) continue;
            path[n] = '\0';
            char line[4200];
            int len_line = snprintf(line, sizeof(line), "%d %s\n", (int)meta->pid, path);
            if (len_line > (int)sizeof(line) - 1) len_line = (int)sizeof(line) - 1;
            for (int done = 0; done < len_line;) {
                ssize_t w = write(STDOUT_FILENO, line + done, (size_t)(len_line - done));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) return 0;  // the reader went away
                done += (int)w;
            }
        }
    }
}
