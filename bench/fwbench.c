// Whole-process comparison of the filewatch command with the raw readers and the design model.
//
// Every watcher runs as a child whose stdout and stderr are pipes read here: a line on stdout is
// one delivered event, a line beginning with "ready" on stderr ends its setup. CPU is the child's
// whole-process CPU clock (user + system, every thread, in ns), read at phase boundaries and at
// the moment each new piece of output arrives, so a phase ends exactly at its last delivered event.
// Peak RSS is the child's VmHWM just before it is stopped.
//
// The generated workloads (all under --work, a tmpfs the caller mounted):
//   setup   a tree of exactly 1000 directories put under watch
//   burst   1000 files created, each with one write (3 inotify events each: create, modify,
//           close-write), spread over the tree; left to drain as long as the pauses need
//   paced   files created at about 80 events/s for 10 s
//   idle    10 s with nothing happening
//   flood   100,000 single-byte writes round-robin over 1000 open files (far beyond the kernel's
//           queue); drained to the end. The repetitions' floods run side by side, each on its own
//           tree, because at the design's 80 events/s a full queue takes minutes to drain.
//   fanotify 100,000 writes (open, write, close) at 20,000/s over 10,000 files on the tmpfs
//           mount, with the raw fanotify reader and filewatch side by side.
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define MAX_REPS 9
#define TREE_DIRS 1000

// The watchers of one inotify run.
enum { W_FILEWATCH, W_MODEL, W_RAW, W_INOTIFY_KINDS };
static const char* const kKindName[W_INOTIFY_KINDS] = {"filewatch", "design", "raw"};

// ---------------------------------------------------------------------------------------------
// Options

static const char* g_work;
static const char* g_filewatch;  // the command; its columns are left out without it
static const char* g_raw;
static const char* g_model;
static const char* g_fanraw;
static int g_reps = 3;
static bool g_quick;  // a short smoke run: small workloads, figures not meaningful
static bool g_verbose;
static bool g_no_flood;  // leave out the floods, which take minutes at the design's pace

// Workload sizes (quick mode shrinks them).
static int g_burst_files = 1000;
static double g_paced_seconds = 10.0;
static double g_paced_rate = 80.0;  // inotify events per second
static double g_idle_seconds = 10.0;
static int g_flood_writes = 100000;
static int g_fan_writes = 100000;
static int g_fan_files = 10000;
static double g_fan_rate = 20000.0;
static double g_stall_seconds = 3.0;  // no output for this long, and an empty queue: drained

static void die(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "fwbench: ");
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, "\n");
    va_end(ap);
    exit(1);
}

// snprintf that refuses to truncate a path.
static void pathf(char* buf, size_t len, const char* format, ...) __attribute__((format(printf, 3, 4)));
static void pathf(char* buf, size_t len, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, len, format, ap);
    va_end(ap);
    if (n < 0 || (size_t)n >= len) die("path too long: %s", buf);
}

static void note(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "[fwbench] ");
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, "\n");
    va_end(ap);
}

static double now_s(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void sleep_s(double s)
{
    if (s <= 0) return;
    struct timespec ts = {(time_t)s, (long)((s - (double)(time_t)s) * 1e9)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

static void sleep_until(double t)
{
    sleep_s(t - now_s());
}

// ---------------------------------------------------------------------------------------------
// Watchers

// A field of /proc/PID/status, in MiB ("VmHWM:", "RssAnon:").
static double status_mib(pid_t pid, const char* field)
{
    char path[64], line[256];
    snprintf(path, sizeof(path), "/proc/%d/status", (int)pid);
    FILE* f = fopen(path, "re");
    if (f == NULL) return NAN;
    double v = NAN;
    size_t len = strlen(field);
    while (fgets(line, sizeof(line), f)) {
        if (strncmp(line, field, len) == 0) v = strtod(line + len, NULL) / 1024.0;
    }
    fclose(f);
    return v;
}

static double vm_hwm_mib(pid_t pid)
{
    return status_mib(pid, "VmHWM:");
}

struct snap {
    uint64_t cpu_ns;
    double t;
    long lines;
};

struct watcher {
    char name[32];
    pid_t pid;
    int out_fd, err_fd;
    clockid_t clk;
    double start_t;
    pthread_t reader;
    pthread_mutex_t mu;
    // Updated by the reader thread, under mu.
    long lines;
    struct snap last;  // CPU and time when the latest output arrived
    bool ready;
    struct snap ready_snap;
    long ready_count;  // the N of "ready: N ..."
    char err_tail[2048];
    size_t err_len;
    char partial[256];  // an unfinished stderr line
    size_t partial_len;
    // Set when the child is reaped.
    bool reaped;
    int status;
    struct rusage ru;
    int queue_fd;     // a duplicate of the child's inotify descriptor, for its queue length
    double hwm_mib;   // VmHWM just before it was stopped
    double anon_mib;  // RssAnon then: heap and stacks, without the shared libraries' pages
    double file_mib;  // RssFile then: pages of the program and its libraries, shared with others
};

static uint64_t cpu_of(struct watcher* w)
{
    struct timespec ts;
    if (clock_gettime(w->clk, &ts) != 0) return w->last.cpu_ns;  // exited
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

static struct snap snap_now(struct watcher* w)
{
    struct snap s;
    pthread_mutex_lock(&w->mu);
    s.lines = w->lines;
    pthread_mutex_unlock(&w->mu);
    s.cpu_ns = cpu_of(w);
    s.t = now_s();
    return s;
}

static struct snap last_output(struct watcher* w)
{
    pthread_mutex_lock(&w->mu);
    struct snap s = w->last;
    pthread_mutex_unlock(&w->mu);
    return s;
}

static void keep_err(struct watcher* w, const char* buf, size_t len)
{
    // The tail of stderr, for diagnostics when something goes wrong.
    if (len >= sizeof(w->err_tail)) {
        buf += len - (sizeof(w->err_tail) - 1);
        len = sizeof(w->err_tail) - 1;
    }
    if (w->err_len + len >= sizeof(w->err_tail)) {
        size_t drop = w->err_len + len - (sizeof(w->err_tail) - 1);
        memmove(w->err_tail, w->err_tail + drop, w->err_len - drop);
        w->err_len -= drop;
    }
    memcpy(w->err_tail + w->err_len, buf, len);
    w->err_len += len;
    w->err_tail[w->err_len] = '\0';
}

static void scan_err_lines(struct watcher* w, const char* buf, size_t len, uint64_t cpu, double t)
{
    for (size_t i = 0; i < len; ++i) {
        char c = buf[i];
        if (c != '\n') {
            if (w->partial_len < sizeof(w->partial) - 1) w->partial[w->partial_len++] = c;
            continue;
        }
        w->partial[w->partial_len] = '\0';
        if (!w->ready && strncmp(w->partial, "ready", 5) == 0) {
            w->ready = true;
            w->ready_snap.cpu_ns = cpu;
            w->ready_snap.t = t;
            w->ready_snap.lines = w->lines;
            const char* p = strchr(w->partial, ':');
            w->ready_count = p ? strtol(p + 1, NULL, 10) : -1;
        }
        if (g_verbose) note("%s: %s", w->name, w->partial);
        w->partial_len = 0;
    }
}

static void* reader_main(void* arg)
{
    struct watcher* w = arg;
    struct pollfd pfd[2] = {{w->out_fd, POLLIN, 0}, {w->err_fd, POLLIN, 0}};
    int open_fds = 2;
    static __thread char buf[65536];
    while (open_fds > 0) {
        if (poll(pfd, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int k = 0; k < 2; ++k) {
            if (pfd[k].fd < 0 || !(pfd[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(pfd[k].fd, buf, sizeof(buf));
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                close(pfd[k].fd);
                pfd[k].fd = -1;
                --open_fds;
                continue;
            }
            uint64_t cpu = cpu_of(w);
            double t = now_s();
            pthread_mutex_lock(&w->mu);
            if (k == 0) {
                long nl = 0;
                for (ssize_t i = 0; i < n; ++i)
                    nl += buf[i] == '\n';
                if (nl > 0) {
                    w->lines += nl;
                    w->last.cpu_ns = cpu;
                    w->last.t = t;
                    w->last.lines = w->lines;
                }
            } else {
                keep_err(w, buf, (size_t)n);
                scan_err_lines(w, buf, (size_t)n, cpu, t);
            }
            pthread_mutex_unlock(&w->mu);
        }
    }
    return NULL;
}

static struct watcher* spawn(const char* name, char* const argv[])
{
    struct watcher* w = calloc(1, sizeof(*w));
    if (w == NULL) die("out of memory");
    snprintf(w->name, sizeof(w->name), "%s", name);
    pthread_mutex_init(&w->mu, NULL);
    w->queue_fd = -1;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) die("pipe: %s", strerror(errno));
    w->start_t = now_s();
    pid_t pid = fork();
    if (pid < 0) die("fork: %s", strerror(errno));
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        execv(argv[0], argv);
        fprintf(stderr, "exec %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    w->pid = pid;
    w->out_fd = out[0];
    w->err_fd = err[0];
    if (clock_getcpuclockid(pid, &w->clk) != 0) die("clock_getcpuclockid: %s", strerror(errno));
    w->last.cpu_ns = 0;
    w->last.t = w->start_t;
    if (pthread_create(&w->reader, NULL, reader_main, w) != 0) die("pthread_create");
    if (g_verbose) note("started %s pid %d", name, (int)pid);
    return w;
}

static bool reap(struct watcher* w, bool block)
{
    if (w->reaped) return true;
    pid_t r = wait4(w->pid, &w->status, block ? 0 : WNOHANG, &w->ru);
    if (r == w->pid) {
        w->reaped = true;
        return true;
    }
    return false;
}

static void fail_watcher(struct watcher* w, const char* what)
{
    pthread_mutex_lock(&w->mu);
    fprintf(stderr, "fwbench: %s %s; its stderr ends with:\n%s\n", w->name, what, w->err_tail);
    pthread_mutex_unlock(&w->mu);
    exit(1);
}

static void check_alive(struct watcher* w)
{
    if (reap(w, false)) fail_watcher(w, "exited early");
}

static void stop(struct watcher* w)
{
    w->hwm_mib = vm_hwm_mib(w->pid);
    w->anon_mib = status_mib(w->pid, "RssAnon:");
    w->file_mib = status_mib(w->pid, "RssFile:");
    if (w->queue_fd >= 0) close(w->queue_fd);
    w->queue_fd = -1;
    if (!w->reaped) {
        kill(w->pid, SIGTERM);
        double deadline = now_s() + 10.0;
        while (!reap(w, false)) {
            if (now_s() > deadline) {
                note("%s did not stop within 10 s of SIGTERM; killing it", w->name);
                kill(w->pid, SIGKILL);
                reap(w, true);
                break;
            }
            sleep_s(0.01);
        }
    }
    pthread_join(w->reader, NULL);
}

static void wait_ready(struct watcher** ws, int n, double timeout)
{
    double deadline = now_s() + timeout;
    for (;;) {
        bool all = true;
        for (int i = 0; i < n; ++i) {
            pthread_mutex_lock(&ws[i]->mu);
            bool r = ws[i]->ready;
            pthread_mutex_unlock(&ws[i]->mu);
            if (!r) {
                all = false;
                check_alive(ws[i]);
            }
        }
        if (all) return;
        if (now_s() > deadline) {
            for (int i = 0; i < n; ++i) {
                if (!ws[i]->ready) fail_watcher(ws[i], "never reported ready");
            }
        }
        sleep_s(0.005);
    }
}

// The queue length of a watcher's inotify instance, through a duplicate of its descriptor: a
// pass can be told apart from a drained queue without trusting output timing alone.
static void attach_queue(struct watcher* w)
{
    char dir[64];
    pathf(dir, sizeof(dir), "/proc/%d/fd", (int)w->pid);
    DIR* d = opendir(dir);
    if (d == NULL) return;
    struct dirent* e;
    int target = -1;
    while ((e = readdir(d)) != NULL) {
        char link[128], text[64];
        pathf(link, sizeof(link), "%s/%s", dir, e->d_name);
        ssize_t n = readlink(link, text, sizeof(text) - 1);
        if (n <= 0) continue;
        text[n] = '\0';
        if (strcmp(text, "anon_inode:inotify") == 0) {
            target = atoi(e->d_name);
            break;
        }
    }
    closedir(d);
    if (target < 0) return;
    int pidfd = (int)syscall(SYS_pidfd_open, w->pid, 0);
    if (pidfd < 0) return;
    w->queue_fd = (int)syscall(SYS_pidfd_getfd, pidfd, target, 0);
    close(pidfd);
}

static long queued_bytes(struct watcher* w)
{
    if (w->queue_fd < 0) return 0;  // unknown: rely on output timing alone
    int n = 0;
    if (ioctl(w->queue_fd, FIONREAD, &n) != 0) return 0;
    return n;
}

// ---------------------------------------------------------------------------------------------
// Phases

struct result {
    double cpu_ms;
    long events;
    double wall_s;
    bool stalled;  // ended because output stopped, not because everything expected arrived
};

// Waits until each watcher has printed `expected` lines since `begin` (a negative value: until its
// output stops and its queue is empty), then reports CPU and lines up to its last output.
static void drain(struct watcher** ws, int n, const struct snap* begin, long expected, double max_s, struct result* out)
{
    bool done[MAX_REPS * W_INOTIFY_KINDS] = {0};
    double t0 = now_s();
    int left = n;
    while (left > 0) {
        double t = now_s();
        for (int i = 0; i < n; ++i) {
            if (done[i]) continue;
            check_alive(ws[i]);
            struct snap last = last_output(ws[i]);
            long got = last.lines - begin[i].lines;
            bool complete = expected >= 0 && got >= expected;
            bool quiet = t - (got > 0 ? last.t : t0) > g_stall_seconds && queued_bytes(ws[i]) == 0;
            bool timeout = t - t0 > max_s;
            if (!complete && !quiet && !timeout) continue;
            if (timeout && !complete) note("%s: drain timed out after %.0f s", ws[i]->name, max_s);
            struct snap end = got > 0 ? last : snap_now(ws[i]);
            out[i].cpu_ms = (double)(end.cpu_ns - begin[i].cpu_ns) / 1e6;
            out[i].events = got;
            out[i].wall_s = end.t - begin[i].t;
            out[i].stalled = !complete;
            done[i] = true;
            --left;
        }
        sleep_s(0.005);
    }
}

// ---------------------------------------------------------------------------------------------
// Workloads

static char g_dirs[MAX_REPS][TREE_DIRS][96];

static void mkdir_or_die(const char* path)
{
    if (mkdir(path, 0755) != 0 && errno != EEXIST) die("mkdir %s: %s", path, strerror(errno));
}

// root + 9 + 90 + 900 = 1000 directories.
static void make_tree(int rep, const char* root)
{
    int k = 0;
    mkdir_or_die(root);
    pathf(g_dirs[rep][k++], sizeof(g_dirs[0][0]), "%s", root);
    for (int a = 0; a < 9; ++a) {
        char pa[96];
        pathf(pa, sizeof(pa), "%s/d%d", root, a);
        mkdir_or_die(pa);
        pathf(g_dirs[rep][k++], sizeof(g_dirs[0][0]), "%s", pa);
        for (int b = 0; b < 10; ++b) {
            char pb[96];
            pathf(pb, sizeof(pb), "%s/d%d", pa, b);
            mkdir_or_die(pb);
            pathf(g_dirs[rep][k++], sizeof(g_dirs[0][0]), "%s", pb);
            for (int c = 0; c < 10; ++c) {
                char pc[96];
                pathf(pc, sizeof(pc), "%s/d%d", pb, c);
                mkdir_or_die(pc);
                pathf(g_dirs[rep][k++], sizeof(g_dirs[0][0]), "%s", pc);
            }
        }
    }
    if (k != TREE_DIRS) die("tree has %d directories", k);
}

static const char g_payload[64] = "<?php echo 'generated by fwbench'; ?>\n";

static void create_file(const char* path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) die("create %s: %s", path, strerror(errno));
    if (write(fd, g_payload, sizeof(g_payload)) != (ssize_t)sizeof(g_payload)) die("write %s", path);
    close(fd);
}

// One file per directory and round: create, one write, close (3 inotify events).
static void burst(int rep, int files)
{
    for (int i = 0; i < files; ++i) {
        char path[160];
        pathf(path, sizeof(path), "%s/b%04d.php", g_dirs[rep][i % TREE_DIRS], i);
        create_file(path);
    }
}

static long paced(int rep, double seconds, double events_per_s)
{
    const double interval = 3.0 / events_per_s;
    const int files = (int)(seconds / interval);
    double t0 = now_s();
    for (int i = 0; i < files; ++i) {
        sleep_until(t0 + i * interval);
        char path[160];
        pathf(path, sizeof(path), "%s/p%04d.php", g_dirs[rep][(i * 37) % TREE_DIRS], i);
        create_file(path);
    }
    return 3L * files;
}

static int g_flood_fds[MAX_REPS][TREE_DIRS];

// The burst's files, one per directory (fewer in a quick run).
static int flood_files(void)
{
    return g_burst_files < TREE_DIRS ? g_burst_files : TREE_DIRS;
}

static void flood_open(int rep)
{
    for (int i = 0; i < flood_files(); ++i) {
        char path[160];
        pathf(path, sizeof(path), "%s/b%04d.php", g_dirs[rep][i], i);
        g_flood_fds[rep][i] = open(path, O_WRONLY | O_CLOEXEC);
        if (g_flood_fds[rep][i] < 0) die("open %s: %s", path, strerror(errno));
    }
}

// Round-robin over 1000 open files: no two consecutive writes hit one file, so the kernel merges
// nothing and every write is one IN_MODIFY; the closes add one IN_CLOSE_WRITE per file.
static long flood(int rep, int writes)
{
    const int files = flood_files();
    for (int i = 0; i < writes; ++i) {
        if (pwrite(g_flood_fds[rep][i % files], "x", 1, 0) != 1) die("pwrite: %s", strerror(errno));
    }
    for (int i = 0; i < files; ++i)
        close(g_flood_fds[rep][i]);
    return writes + files;
}

static void fan_files(const char* dir, int files)
{
    mkdir_or_die(dir);
    for (int i = 0; i < files; ++i) {
        char path[160];
        pathf(path, sizeof(path), "%s/f%05d", dir, i);
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) die("create %s: %s", path, strerror(errno));
        close(fd);
    }
}

// open, one write, close: one FAN_MODIFY per write (the mount mark has no close events), paced so
// that a reader keeping up never lets the same file come round while its last event is queued.
static long fan_writes(const char* dir, int files, int writes, double rate)
{
    double t0 = now_s();
    for (int i = 0; i < writes; ++i) {
        if (i % 100 == 0) sleep_until(t0 + i / rate);
        char path[160];
        pathf(path, sizeof(path), "%s/f%05d", dir, i % files);
        int fd = open(path, O_WRONLY | O_CLOEXEC);
        if (fd < 0) die("open %s: %s", path, strerror(errno));
        if (pwrite(fd, "x", 1, 0) != 1) die("pwrite: %s", strerror(errno));
        close(fd);
    }
    return writes;
}

// ---------------------------------------------------------------------------------------------
// Figures

enum {
    F_SETUP,        // CPU ms to watch 1000 directories
    F_BURST,        // CPU us per delivered event
    F_BURST_DELIV,  // delivered / expected
    F_BURST_DRAIN,  // seconds until the last event
    F_PACED,        // CPU us per delivered event
    F_PACED_DELIV,  // delivered / expected
    F_IDLE,         // CPU % of one core
    F_FLOOD_SHARE,  // CPU % of one core over flood and drain
    F_FLOOD_DELIV,  // delivered / expected
    F_FLOOD_DRAIN,  // seconds until the last event
    F_FLOOD_PER,    // CPU us per delivered event
    F_RSS_SETUP,    // MiB after setup (VmHWM)
    F_RSS,          // peak RSS MiB over the whole run
    F_RSS_ANON,     // anonymous RSS MiB at the end
    F_RSS_FILE,     // file-backed RSS MiB at the end (libc, libstdc++: shared with any agent)
    F_FAN,          // fanotify: CPU us per delivered event
    F_FAN_DELIV,    // fanotify: delivered / expected
    F_COUNT
};

static double g_fig[F_COUNT][W_INOTIFY_KINDS][MAX_REPS];
static bool g_have[F_COUNT][W_INOTIFY_KINDS];

static void put(int fig, int kind, int rep, double v)
{
    g_fig[fig][kind][rep] = v;
    g_have[fig][kind] = true;
}

static int cmp_double(const void* a, const void* b)
{
    double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

static double median(int fig, int kind)
{
    double v[MAX_REPS];
    memcpy(v, g_fig[fig][kind], sizeof(double) * (size_t)g_reps);
    qsort(v, (size_t)g_reps, sizeof(double), cmp_double);
    return g_reps % 2 ? v[g_reps / 2] : (v[g_reps / 2 - 1] + v[g_reps / 2]) / 2;
}

// ---------------------------------------------------------------------------------------------
// The run

static int g_kinds;  // watchers per repetition: filewatch (when given), design, raw
static int g_kind_of[W_INOTIFY_KINDS];
static struct watcher* g_w[MAX_REPS][W_INOTIFY_KINDS];

static struct watcher* start_inotify(int kind, const char* tree)
{
    char* argv[4] = {0};
    switch (kind) {
        case W_FILEWATCH: argv[0] = (char*)g_filewatch; break;
        case W_MODEL: argv[0] = (char*)g_model; break;
        default: argv[0] = (char*)g_raw; break;
    }
    argv[1] = (char*)tree;
    return spawn(kKindName[kind], argv);
}

static void run_inotify_rep(int rep)
{
    char root[256], tree[256];
    pathf(root, sizeof(root), "%s/rep%d", g_work, rep);
    pathf(tree, sizeof(tree), "%s/tree", root);
    mkdir_or_die(root);
    make_tree(rep, tree);

    struct watcher* ws[W_INOTIFY_KINDS];
    for (int k = 0; k < g_kinds; ++k)
        ws[k] = g_w[rep][k] = start_inotify(g_kind_of[k], tree);
    wait_ready(ws, g_kinds, 300);
    for (int k = 0; k < g_kinds; ++k) {
        int kind = g_kind_of[k];
        if (ws[k]->ready_count != TREE_DIRS) {
            note("%s reported %ld directories watched, expected %d", ws[k]->name, ws[k]->ready_count, TREE_DIRS);
        }
        long dirs = ws[k]->ready_count > 0 ? ws[k]->ready_count : TREE_DIRS;
        put(F_SETUP, kind, rep, (double)ws[k]->ready_snap.cpu_ns / 1e6 * TREE_DIRS / (double)dirs);
        put(F_RSS_SETUP, kind, rep, vm_hwm_mib(ws[k]->pid));
        attach_queue(ws[k]);
    }
    note("rep %d: setup done (%.1f s wall for the slowest)", rep, now_s() - ws[0]->start_t);
    sleep_s(1.0);  // let every watcher settle into its idle cycle

    struct snap begin[W_INOTIFY_KINDS];
    struct result res[W_INOTIFY_KINDS];

    for (int k = 0; k < g_kinds; ++k)
        begin[k] = snap_now(ws[k]);
    burst(rep, g_burst_files);
    long expected = 3L * g_burst_files;
    drain(ws, g_kinds, begin, expected, 600, res);
    for (int k = 0; k < g_kinds; ++k) {
        int kind = g_kind_of[k];
        put(F_BURST, kind, rep, res[k].events ? res[k].cpu_ms * 1000 / (double)res[k].events : NAN);
        put(F_BURST_DELIV, kind, rep, (double)res[k].events / (double)expected);
        put(F_BURST_DRAIN, kind, rep, res[k].wall_s);
    }
    note("rep %d: burst drained", rep);
    sleep_s(1.0);

    for (int k = 0; k < g_kinds; ++k)
        begin[k] = snap_now(ws[k]);
    expected = paced(rep, g_paced_seconds, g_paced_rate);
    drain(ws, g_kinds, begin, expected, 300, res);
    for (int k = 0; k < g_kinds; ++k) {
        int kind = g_kind_of[k];
        put(F_PACED, kind, rep, res[k].events ? res[k].cpu_ms * 1000 / (double)res[k].events : NAN);
        put(F_PACED_DELIV, kind, rep, (double)res[k].events / (double)expected);
    }
    note("rep %d: paced stream drained", rep);
    sleep_s(1.0);

    for (int k = 0; k < g_kinds; ++k)
        begin[k] = snap_now(ws[k]);
    sleep_s(g_idle_seconds);
    for (int k = 0; k < g_kinds; ++k) {
        struct snap end = snap_now(ws[k]);
        double pct = (double)(end.cpu_ns - begin[k].cpu_ns) / 1e9 / (end.t - begin[k].t) * 100.0;
        put(F_IDLE, g_kind_of[k], rep, pct);
        if (end.lines != begin[k].lines)
            note("%s printed %ld lines while idle", ws[k]->name, end.lines - begin[k].lines);
    }
    note("rep %d: idle measured", rep);
}

static void run_floods(void)
{
    struct snap begin[MAX_REPS][W_INOTIFY_KINDS];
    struct result res[MAX_REPS][W_INOTIFY_KINDS];
    long expected = 0;
    for (int r = 0; r < g_reps; ++r)
        flood_open(r);
    for (int r = 0; r < g_reps; ++r) {
        for (int k = 0; k < g_kinds; ++k)
            begin[r][k] = snap_now(g_w[r][k]);
        expected = flood(r, g_flood_writes);
    }
    note("floods written; draining (the design's pacing takes minutes for a full queue)");
    // Drain every watcher of every repetition together.
    struct watcher* all[MAX_REPS * W_INOTIFY_KINDS];
    struct snap all_begin[MAX_REPS * W_INOTIFY_KINDS];
    struct result all_res[MAX_REPS * W_INOTIFY_KINDS];
    int n = 0;
    for (int r = 0; r < g_reps; ++r) {
        for (int k = 0; k < g_kinds; ++k) {
            all[n] = g_w[r][k];
            all_begin[n] = begin[r][k];
            ++n;
        }
    }
    drain(all, n, all_begin, expected, 900, all_res);
    n = 0;
    for (int r = 0; r < g_reps; ++r) {
        for (int k = 0; k < g_kinds; ++k)
            res[r][k] = all_res[n++];
    }
    for (int r = 0; r < g_reps; ++r) {
        for (int k = 0; k < g_kinds; ++k) {
            int kind = g_kind_of[k];
            struct result* x = &res[r][k];
            put(F_FLOOD_SHARE, kind, r, x->wall_s > 0 ? x->cpu_ms / 1000.0 / x->wall_s * 100.0 : NAN);
            put(F_FLOOD_DELIV, kind, r, (double)x->events / (double)expected);
            put(F_FLOOD_DRAIN, kind, r, x->wall_s);
            put(F_FLOOD_PER, kind, r, x->events ? x->cpu_ms * 1000 / (double)x->events : NAN);
        }
    }
}

// Stops every inotify watcher and keeps its memory figures: after the floods, or after the idle
// phase when they are left out.
static void stop_inotify_watchers(void)
{
    for (int r = 0; r < g_reps; ++r) {
        for (int k = 0; k < g_kinds; ++k) {
            stop(g_w[r][k]);
            put(F_RSS, g_kind_of[k], r, g_w[r][k]->hwm_mib);
            put(F_RSS_ANON, g_kind_of[k], r, g_w[r][k]->anon_mib);
            put(F_RSS_FILE, g_kind_of[k], r, g_w[r][k]->file_mib);
        }
    }
}

static void run_fanotify_rep(int rep)
{
    char dir[256];
    pathf(dir, sizeof(dir), "%s/rep%d/fan", g_work, rep);
    fan_files(dir, g_fan_files);

    struct watcher* ws[2];
    int kinds[2];
    int n = 0;
    char* raw_argv[] = {(char*)g_fanraw, (char*)g_work, NULL};
    ws[n] = spawn("fanraw", raw_argv);
    kinds[n++] = W_RAW;
    if (g_filewatch != NULL) {
        char prefix[300];
        pathf(prefix, sizeof(prefix), "%s/", dir);
        char* fw_argv[] = {(char*)g_filewatch, "--monitor-all", "--proc", prefix, NULL};
        ws[n] = spawn("filewatch-fan", fw_argv);
        kinds[n++] = W_FILEWATCH;
    }
    wait_ready(ws, n, 120);
    sleep_s(1.0);

    struct snap begin[2];
    struct result res[2];
    for (int k = 0; k < n; ++k)
        begin[k] = snap_now(ws[k]);
    long expected = fan_writes(dir, g_fan_files, g_fan_writes, g_fan_rate);
    drain(ws, n, begin, expected, 300, res);
    for (int k = 0; k < n; ++k) {
        put(F_FAN, kinds[k], rep, res[k].events ? res[k].cpu_ms * 1000 / (double)res[k].events : NAN);
        put(F_FAN_DELIV, kinds[k], rep, (double)res[k].events / (double)expected);
        stop(ws[k]);
    }
    note("rep %d: fanotify done", rep);
}

// ---------------------------------------------------------------------------------------------
// The table

static void cell(char* buf, size_t len, int fig, int kind, const char* fmt)
{
    if (!g_have[fig][kind]) {
        snprintf(buf, len, "-");
        return;
    }
    snprintf(buf, len, fmt, median(fig, kind));
}

static void ratio(char* buf, size_t len, int fig, int a, int b)
{
    if (!g_have[fig][a] || !g_have[fig][b] || median(fig, b) == 0) {
        snprintf(buf, len, "-");
        return;
    }
    snprintf(buf, len, "%.2f", median(fig, a) / median(fig, b));
}

struct row {
    int fig;
    const char* label;
    const char* fmt;
    bool ratios;
    const char* goal;
};

static void print_table(void)
{
    static const struct row rows[] = {
        {F_SETUP, "setup CPU ms / 1000 dirs", "%.1f", true, "fw <= 1.2 x design"},
        {F_BURST, "burst CPU us / event", "%.2f", true, "fw <= 1.2 x design"},
        {F_BURST_DELIV, "burst delivered / expected", "%.3f", false, "1.000 (queue had room)"},
        {F_BURST_DRAIN, "burst drain s", "%.1f", false, ""},
        {F_PACED, "paced CPU us / event", "%.2f", true, "fw <= 1.2 x design"},
        {F_PACED_DELIV, "paced delivered / expected", "%.3f", false, "1.000"},
        {F_IDLE, "idle CPU % of a core", "%.3f", true, "fw <= 1.2 x design"},
        {F_FLOOD_SHARE, "flood CPU % of a core", "%.3f", true, "fw <= 1 %"},
        {F_FLOOD_PER, "flood CPU us / event", "%.2f", true, ""},
        {F_FLOOD_DELIV, "flood delivered / expected", "%.3f", false, "(queue overflows)"},
        {F_FLOOD_DRAIN, "flood+drain s", "%.1f", false, ""},
        {F_RSS_SETUP, "RSS MiB after setup", "%.2f", true, ""},
        {F_RSS, "peak RSS MiB, 1000 watches", "%.2f", true, "fw <= raw + 2 MiB"},
        {F_RSS_ANON, "anon RSS MiB at the end", "%.2f", true, "fw <= 0.5 MiB (heap + stacks)"},
        {F_RSS_FILE, "file RSS MiB at the end", "%.2f", true, "(shared libraries' pages)"},
        {F_FAN, "fanotify CPU us / event", "%.2f", true, "fw <= 1.3 x raw"},
        {F_FAN_DELIV, "fanotify delivered / expected", "%.3f", false, "1.000"},
    };
    printf("\nmedians of %d runs%s; raw = minimal C reader (fanotify rows: raw fanotify reader)\n", g_reps,
           g_quick ? " (QUICK MODE: small workloads, not comparable)" : "");
    printf("%-30s %10s %10s %10s %8s %8s  %s\n", "figure", "filewatch", "design", "raw", "fw/raw", "fw/des", "goal");
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
        const struct row* r = &rows[i];
        char a[32], b[32], c[32], d[32], e[32];
        cell(a, sizeof(a), r->fig, W_FILEWATCH, r->fmt);
        cell(b, sizeof(b), r->fig, W_MODEL, r->fmt);
        cell(c, sizeof(c), r->fig, W_RAW, r->fmt);
        if (r->ratios) {
            ratio(d, sizeof(d), r->fig, W_FILEWATCH, W_RAW);
            ratio(e, sizeof(e), r->fig, W_FILEWATCH, W_MODEL);
        } else {
            snprintf(d, sizeof(d), "-");
            snprintf(e, sizeof(e), "-");
        }
        printf("%-30s %10s %10s %10s %8s %8s  %s\n", r->label, a, b, c, d, e, r->goal);
    }
    printf("\nevery run (filewatch / design / raw):\n");
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
        const struct row* r = &rows[i];
        printf("%-30s", r->label);
        for (int kind = 0; kind < W_INOTIFY_KINDS; ++kind) {
            printf(" |");
            if (!g_have[r->fig][kind]) {
                printf(" -");
                continue;
            }
            for (int rep = 0; rep < g_reps; ++rep) {
                printf(" ");
                printf(r->fmt, g_fig[r->fig][kind][rep]);
            }
        }
        printf("\n");
    }
}

static void usage(void)
{
    fprintf(stderr,
            "usage: fwbench --work TMPFS_DIR --raw RAW_INOTIFY --model MODEL_INOTIFY --fanraw RAW_FANOTIFY\n"
            "               [--filewatch FILEWATCH] [--reps N] [--quick] [--no-flood] [--verbose]\n"
            "Run as root inside a private mount namespace, on a tmpfs (scripts/bench does both).\n");
    exit(2);
}

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : NULL;
        if (strcmp(a, "--work") == 0 && v)
            g_work = argv[++i];
        else if (strcmp(a, "--filewatch") == 0 && v)
            g_filewatch = argv[++i];
        else if (strcmp(a, "--raw") == 0 && v)
            g_raw = argv[++i];
        else if (strcmp(a, "--model") == 0 && v)
            g_model = argv[++i];
        else if (strcmp(a, "--fanraw") == 0 && v)
            g_fanraw = argv[++i];
        else if (strcmp(a, "--reps") == 0 && v)
            g_reps = atoi(argv[++i]);
        else if (strcmp(a, "--quick") == 0)
            g_quick = true;
        else if (strcmp(a, "--verbose") == 0)
            g_verbose = true;
        else if (strcmp(a, "--no-flood") == 0)
            g_no_flood = true;
        else
            usage();
    }
    if (!g_work || !g_raw || !g_model || !g_fanraw || g_reps < 1 || g_reps > MAX_REPS) usage();
    if (g_quick) {
        g_burst_files = 100;
        g_paced_seconds = 2;
        g_idle_seconds = 2;
        g_flood_writes = 2000;
        g_fan_writes = 5000;
        g_fan_files = 1000;
        g_stall_seconds = 1.5;
    }
    // The floods keep 1000 files open per repetition.
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    signal(SIGPIPE, SIG_IGN);

    if (g_filewatch != NULL) g_kind_of[g_kinds++] = W_FILEWATCH;
    g_kind_of[g_kinds++] = W_MODEL;
    g_kind_of[g_kinds++] = W_RAW;

    double t0 = now_s();
    for (int r = 0; r < g_reps; ++r)
        run_inotify_rep(r);
    if (!g_no_flood) run_floods();
    stop_inotify_watchers();
    for (int r = 0; r < g_reps; ++r)
        run_fanotify_rep(r);
    note("total %.0f s", now_s() - t0);
    print_table();
    return 0;
}
