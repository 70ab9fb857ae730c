// The design model: the minimal inotify reader with exactly the pacing the library is built with,
// and nothing else. The library's figures are compared with this one, so whatever the library
// costs beyond it is overhead of its own, not of the design.
//
// Walk: breadth first within a budget of 1000 watches; a 300 ms pause before every 32nd directory
// taken off the queue (counted over the process's life), 100 ms every 25th entry read in one
// directory. Worker: every 50 ms one non-blocking read; 200 ms before every 16th event of a batch
// and 200 ms after every non-empty batch. Output as the filewatch command prints it: one line per
// event, each written out at once, so the output costs both the same.
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdalign.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#define DIR_MASK 0x83CAu
#define WATCH_BUDGET 1000
#define READ_BUF 16384

static int g_fd = -1;
static int g_budget = WATCH_BUDGET;
static unsigned g_scanned; /* directories taken off walk queues, over the process's life */
static char** g_paths;     /* indexed by watch descriptor */
static int g_cap;

struct queue {
    char** items;
    size_t head, tail, cap;
};
static struct queue g_newdirs; /* new directories seen by a pass, walked at the next one */

static void die(const char* what)
{
    perror(what);
    exit(1);
}

static void push(struct queue* q, const char* path)
{
    if (q->tail == q->cap) {
        q->cap = q->cap ? q->cap * 2 : 64;
        q->items = realloc(q->items, q->cap * sizeof(*q->items));
        if (q->items == NULL) die("model_inotify: realloc");
    }
    q->items[q->tail++] = strdup(path);
}

static char* pop(struct queue* q)
{
    if (q->head == q->tail) return NULL;
    char* path = q->items[q->head++];
    if (q->head == q->tail) q->head = q->tail = 0;
    return path;
}

static void pause_ms(unsigned ms)
{
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

static void remember(int wd, const char* path)
{
    if (wd >= g_cap) {
        int cap = g_cap ? g_cap : 1024;
        while (cap <= wd)
            cap *= 2;
        char** grown = realloc(g_paths, (size_t)cap * sizeof(*g_paths));
        if (grown == NULL) die("model_inotify: realloc");
        memset(grown + g_cap, 0, (size_t)(cap - g_cap) * sizeof(*g_paths));
        g_paths = grown;
        g_cap = cap;
    }
    free(g_paths[wd]);
    g_paths[wd] = strdup(path);
}

static int walk(const char* top)
{
    int added = 0;
    struct queue q = {0};
    push(&q, top);
    char* dir;
    while ((dir = pop(&q)) != NULL) {
        if (g_budget == 0) {
            free(dir);
            continue;
        }
        if ((++g_scanned & 31u) == 0) pause_ms(300);
        int wd = inotify_add_watch(g_fd, dir, DIR_MASK | IN_ONLYDIR);
        if (wd < 0) {
            free(dir);
            continue;
        }
        remember(wd, dir);
        ++added;
        if (--g_budget == 0) {
            free(dir);
            continue;
        }
        DIR* d = opendir(dir);
        if (d != NULL) {
            int entries = 0;
            struct dirent* e;
            while ((e = readdir(d)) != NULL) {
                if (++entries % 25 == 0) pause_ms(100);
                if (e->d_type == DT_REG || strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
                char sub[8192];
                snprintf(sub, sizeof(sub), "%s/%s", dir, e->d_name);
                push(&q, sub);
            }
            closedir(d);
        }
        free(dir);
    }
    free(q.items);
    return added;
}

static void handle(const struct inotify_event* ev)
{
    if (ev->wd < 0 || ev->wd >= g_cap || g_paths[ev->wd] == NULL) return;
    const char* name = ev->len ? ev->name : "";
    if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) return;
    if (ev->mask & IN_IGNORED) {
        free(g_paths[ev->wd]);
        g_paths[ev->wd] = NULL;
        ++g_budget;
        return;
    }
    if (!(ev->mask & (IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MODIFY))) return;
    if ((ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO))) {
        if (g_budget > 0) {
            char sub[8192];
            snprintf(sub, sizeof(sub), "%s/%s", g_paths[ev->wd], name);
            push(&g_newdirs, sub);
        }
        return;
    }
    printf("dir %s %s/%s\n", (ev->mask & IN_CREATE) ? "add" : "modify", g_paths[ev->wd], name);
    fflush(stdout);
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: model_inotify DIR...\n");
        return 2;
    }
    g_fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (g_fd < 0) die("model_inotify: inotify_init1");
    int watched = 0;
    for (int i = 1; i < argc; ++i)
        watched += walk(argv[i]);
    fprintf(stderr, "ready: %d directories watched\n", watched);

    static alignas(struct inotify_event) char buf[READ_BUF];
    static const struct inotify_event* batch[READ_BUF / sizeof(struct inotify_event)];
    for (;;) {
        char* dir;
        while ((dir = pop(&g_newdirs)) != NULL) {
            walk(dir);
            free(dir);
        }
        ssize_t len = read(g_fd, buf, sizeof(buf));
        if (len < 0 && errno != EAGAIN && errno != EINTR) die("model_inotify: read");
        size_t count = 0;
        for (char* p = buf; len > 0 && p < buf + len;) {
            const struct inotify_event* ev = (const struct inotify_event*)p;
            p += sizeof(*ev) + ev->len;
            batch[count++] = ev;
        }
        if (count > 0) {
            for (size_t i = 1; i <= count; ++i) {
                if (i % 16 == 0) pause_ms(200);
                handle(batch[i - 1]);
            }
            pause_ms(200);
        }
        struct timespec cycle = {0, 50 * 1000000L};
        nanosleep(&cycle, NULL);
    }
}
