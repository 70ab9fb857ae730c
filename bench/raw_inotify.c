// The floor for directory watching: watch every directory of the trees named on the command line
// at once (nftw, no pauses), then block in read() and print one line per event. Nothing here is
// paced or filtered, so its CPU is what the kernel interface costs a reader that keeps up.
#define _GNU_SOURCE
#include <errno.h>
#include <ftw.h>
#include <stdalign.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <unistd.h>

#define DIR_MASK 0x83CAu /* MODIFY CLOSE_WRITE MOVED_FROM MOVED_TO CREATE DELETE IGNORED */

static int g_fd = -1;
static int g_watched;
static char** g_paths; /* indexed by watch descriptor */
static int g_cap;

static void remember(int wd, const char* path)
{
    if (wd >= g_cap) {
        int cap = g_cap ? g_cap : 1024;
        while (cap <= wd)
            cap *= 2;
        char** grown = realloc(g_paths, (size_t)cap * sizeof(*g_paths));
        if (grown == NULL) {
            perror("raw_inotify: realloc");
            exit(1);
        }
        memset(grown + g_cap, 0, (size_t)(cap - g_cap) * sizeof(*g_paths));
        g_paths = grown;
        g_cap = cap;
    }
    free(g_paths[wd]);
    g_paths[wd] = strdup(path);
}

static void watch(const char* path)
{
    int wd = inotify_add_watch(g_fd, path, DIR_MASK | IN_ONLYDIR);
    if (wd < 0) return;
    remember(wd, path);
    ++g_watched;
}

static int visit(const char* path, const struct stat* st, int type, struct FTW* ftw)
{
    (void)st;
    (void)ftw;
    if (type == FTW_D) watch(path);
    return 0;
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: raw_inotify DIR...\n");
        return 2;
    }
    g_fd = inotify_init1(IN_CLOEXEC);
    if (g_fd < 0) {
        perror("raw_inotify: inotify_init1");
        return 1;
    }
    for (int i = 1; i < argc; ++i)
        nftw(argv[i], visit, 64, FTW_PHYS);
    fprintf(stderr, "ready: %d directories watched\n", g_watched);

    static alignas(struct inotify_event) char buf[16384];
    for (;;) {
        ssize_t len = read(g_fd, buf, sizeof(buf));
        if (len < 0) {
            if (errno == EINTR) continue;
            perror("raw_inotify: read");
            return 1;
        }
        for (char* p = buf; p < buf + len;) {
            const struct inotify_event* ev = (const struct inotify_event*)p;
            p += sizeof(*ev) + ev->len;
            if (ev->mask & IN_Q_OVERFLOW) {
                fprintf(stderr, "overflow\n");
                continue;
            }
            if (ev->wd < 0 || ev->wd >= g_cap || g_paths[ev->wd] == NULL) continue;
            const char* dir = g_paths[ev->wd];
            if (ev->mask & IN_IGNORED) {
                free(g_paths[ev->wd]);
                g_paths[ev->wd] = NULL;
                continue;
            }
            const char* name = ev->len ? ev->name : "";
            printf("%x %s/%s\n", ev->mask, dir, name);
            if ((ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO))) {
                char sub[8192];
                snprintf(sub, sizeof(sub), "%s/%s", dir, name);
                nftw(sub, visit, 64, FTW_PHYS);
            }
        }
        fflush(stdout);
    }
}
