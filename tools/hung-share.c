/* hung-share: a read-only mirror of a folder, mounted with FUSE, that can be
 * made to stop answering, as a network share does when its server stops
 * answering: every call on the mount then waits until it is released. It can
 * also answer only lookups while opening and reading files waits, as a client
 * that still holds a share's attributes does, or answer every call slowly, as
 * a slow or distant server does.
 *
 * usage: hung-share <folder> <mount point> <control pipe>
 *
 * The control pipe is a named pipe outside the mount, made when missing and
 * removed at the end. Each line written to it is a command:
 *   hang               every call on the mount waits from now until "release"
 *   hang <seconds>     the same, released by itself after that many seconds
 *   hang-io            only open and read wait, until "release"; lookups and
 *                      listings (getattr, readdir, opendir, readlink, statfs)
 *                      and the close of a file already open are answered
 *   hang-io <seconds>  the same, released by itself after that many seconds
 *   release            the waiting calls are answered and new ones are no longer held
 *   delay <ms>         from now on every call is answered that many
 *                      milliseconds after it came (after its hang, if hung);
 *                      "delay 0" ends the delay, and calls waiting out the
 *                      last one are answered at once
 * A hang of either kind ends the hang before it. Standard output says what
 * happened, one line each:
 *   mounted <mount point>             the mount is in place
 *   hung | hung for <seconds> s       a hang of every call began
 *   hung open and read | hung open and read for <seconds> s
 *                                     a hang of open and read began
 *   held <call> <thread> <path>       a call waits for the release; thread is the
 *                                     id of the thread that made it (its process
 *                                     is the Tgid of /proc/<thread>/status)
 *   released after <seconds> s: <n> calls held
 *   delay <ms> ms per call            a delay began
 *   delay ended after <seconds> s: <n> calls delayed
 *                                     a delay ended (by "delay 0" or another
 *                                     "delay", whose own line follows)
 * SIGINT, SIGTERM or SIGHUP answer every waiting call, unmount and end with 0;
 * a call that comes meanwhile fails as the mount goes (ECONNABORTED, ENOTCONN).
 *
 * The kernel keeps no attributes, names or file pages of the mount (every
 * time-out is 0 and reads bypass its page cache), so that no call is answered
 * from a cache while the mirror is hung or slow. Needs /dev/fuse and the right
 * to mount: root, a private user and mount namespace, or fusermount3. */
#define FUSE_USE_VERSION 312
#define _GNU_SOURCE
#include <fuse.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

/* Enough worker threads that every call the kernel sends while hung takes a
 * thread of its own and is seen ("held") at once. */
#define MAX_WORKERS 256
/* The longest delay per call: ten minutes. */
#define MAX_DELAY_MS 600000L

/* What a hang holds: every call, or only open and read. */
enum scope { HOLD_ALL, HOLD_IO };

/* The hang and the delay: calls wait on changed while hung; a release raises
 * generation so that a call held by one hang is answered even if the next
 * begins at once. A delayed call waits on changed too, so that a shorter
 * delay or the end of the program answers it at once. */
static struct {
    pthread_mutex_t lock;
    pthread_cond_t changed;
    int hung;
    enum scope scope;
    int ending;
    unsigned long generation;
    unsigned long held;
    struct timespec began;
    struct timespec until; /* tv_sec 0: until "release" */
    long delay_ms;         /* 0: no delay */
    unsigned long delayed;
    struct timespec delay_began;
} hang = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, HOLD_ALL, 0, 0, 0, {0, 0}, {0, 0}, 0, 0, {0, 0}};

static int source = -1;
static struct fuse* mirror_fuse;
/* Written by the signal handler, read by the control thread. */
static int wake[2] = {-1, -1};

static double seconds_since(const struct timespec* t)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - t->tv_sec) + (double)(now.tv_nsec - t->tv_nsec) / 1e9;
}

static void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void say(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    flockfile(stdout);
    vprintf(format, args);
    putchar('\n');
    fflush(stdout);
    funlockfile(stdout);
    va_end(args);
}

static struct timespec add_ms(struct timespec t, long ms)
{
    t.tv_sec += ms / 1000;
    t.tv_nsec += (ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        ++t.tv_sec;
    }
    return t;
}

/* Called first by every call on the mount: waits while the mirror is hung
 * (file_io: the call is an open or a read, which a hang of open and read
 * holds too), then for the delay, if one is set. */
static void pass(const char* call, const char* path, int file_io)
{
    pthread_mutex_lock(&hang.lock);
    if (hang.hung && !hang.ending && (hang.scope == HOLD_ALL || file_io)) {
        const unsigned long generation = hang.generation;
        ++hang.held;
        say("held %s %d %s", call, (int)fuse_get_context()->pid, path);
        while (hang.hung && hang.generation == generation && !hang.ending)
            pthread_cond_wait(&hang.changed, &hang.lock);
    }
    if (hang.delay_ms > 0 && !hang.ending) {
        struct timespec came;
        clock_gettime(CLOCK_MONOTONIC, &came);
        ++hang.delayed;
        /* The delay in force decides: a shorter one set meanwhile answers
         * sooner, "delay 0" at once. */
        while (hang.delay_ms > 0 && !hang.ending) {
            const struct timespec due = add_ms(came, hang.delay_ms);
            if (seconds_since(&due) >= 0)
                break;
            pthread_cond_clockwait(&hang.changed, &hang.lock, CLOCK_MONOTONIC, &due);
        }
    }
    pthread_mutex_unlock(&hang.lock);
}

/* Ends the hang, if any; the caller holds hang.lock. */
static void release_locked(void)
{
    if (!hang.hung)
        return;
    hang.hung = 0;
    ++hang.generation;
    say("released after %.1f s: %lu calls held", seconds_since(&hang.began), hang.held);
    pthread_cond_broadcast(&hang.changed);
}

static void begin_hang(long seconds, enum scope scope)
{
    pthread_mutex_lock(&hang.lock);
    if (!hang.ending) {
        release_locked();
        hang.hung = 1;
        hang.scope = scope;
        hang.held = 0;
        clock_gettime(CLOCK_MONOTONIC, &hang.began);
        hang.until = hang.began;
        const char* what = scope == HOLD_IO ? "hung open and read" : "hung";
        if (seconds > 0) {
            hang.until.tv_sec += seconds;
            say("%s for %ld s", what, seconds);
        } else {
            hang.until.tv_sec = 0;
            say("%s", what);
        }
    }
    pthread_mutex_unlock(&hang.lock);
}

static void set_delay(long ms)
{
    pthread_mutex_lock(&hang.lock);
    if (hang.delay_ms > 0)
        say("delay ended after %.1f s: %lu calls delayed", seconds_since(&hang.delay_began), hang.delayed);
    hang.delay_ms = ms;
    hang.delayed = 0;
    clock_gettime(CLOCK_MONOTONIC, &hang.delay_began);
    if (ms > 0)
        say("delay %ld ms per call", ms);
    pthread_cond_broadcast(&hang.changed);
    pthread_mutex_unlock(&hang.lock);
}

/* The milliseconds until a timed hang ends: -1 for none (poll's "for ever"),
 * 0 when it is due. */
static int hang_wait_ms(void)
{
    pthread_mutex_lock(&hang.lock);
    int ms = -1;
    if (hang.hung && hang.until.tv_sec != 0) {
        const double left = -seconds_since(&hang.until);
        ms = left <= 0 ? 0 : (int)(left * 1000.0) + 1;
    }
    pthread_mutex_unlock(&hang.lock);
    return ms;
}

static void release_due(void)
{
    pthread_mutex_lock(&hang.lock);
    if (hang.hung && hang.until.tv_sec != 0 && seconds_since(&hang.until) >= 0)
        release_locked();
    pthread_mutex_unlock(&hang.lock);
}

/* A decimal number from least to most, the whole of text; -1 (and a line on
 * standard error naming what) when it is not. */
static long parse_number(const char* text, long least, long most, const char* what)
{
    char* rest;
    errno = 0;
    const long value = strtol(text, &rest, 10);
    if (errno != 0 || rest == text || *rest != '\0' || value < least || value > most) {
        fprintf(stderr, "hung-share: not a number of %s from %ld to %ld: \"%s\"\n", what, least, most, text);
        return -1;
    }
    return value;
}

static void run_command(char* line)
{
    char* end = line + strlen(line);
    while (end > line && (end[-1] == '\r' || end[-1] == ' '))
        *--end = '\0';
    long number;
    if (strcmp(line, "hang") == 0) {
        begin_hang(0, HOLD_ALL);
    } else if (strncmp(line, "hang ", 5) == 0) {
        if ((number = parse_number(line + 5, 1, 86400, "seconds")) > 0)
            begin_hang(number, HOLD_ALL);
    } else if (strcmp(line, "hang-io") == 0) {
        begin_hang(0, HOLD_IO);
    } else if (strncmp(line, "hang-io ", 8) == 0) {
        if ((number = parse_number(line + 8, 1, 86400, "seconds")) > 0)
            begin_hang(number, HOLD_IO);
    } else if (strcmp(line, "release") == 0) {
        pthread_mutex_lock(&hang.lock);
        release_locked();
        pthread_mutex_unlock(&hang.lock);
    } else if (strncmp(line, "delay ", 6) == 0) {
        if ((number = parse_number(line + 6, 0, MAX_DELAY_MS, "milliseconds")) >= 0)
            set_delay(number);
    } else if (line[0] != '\0') {
        fprintf(stderr,
                "hung-share: unknown command \"%s\" (hang, hang <seconds>, hang-io, hang-io <seconds>, release, "
                "delay <ms>)\n",
                line);
    }
}

/* The control thread: reads commands from the pipe and ends timed hangs,
 * until the wake pipe says the program ends; then answers every held call. */
static void* control(void* argument)
{
    const int pipe_fd = *(const int*)argument;
    char line[256];
    size_t filled = 0;
    for (;;) {
        struct pollfd fds[2] = {{wake[0], POLLIN, 0}, {pipe_fd, POLLIN, 0}};
        if (poll(fds, 2, hang_wait_ms()) < 0 && errno != EINTR)
            break;
        release_due();
        if (fds[0].revents)
            break;
        if (!(fds[1].revents & POLLIN))
            continue;
        const ssize_t n = read(pipe_fd, line + filled, sizeof line - 1 - filled);
        if (n <= 0)
            continue;
        filled += (size_t)n;
        line[filled] = '\0';
        char* start = line;
        for (char* newline; (newline = strchr(start, '\n')) != NULL; start = newline + 1) {
            *newline = '\0';
            run_command(start);
        }
        filled = (size_t)(line + filled - start);
        memmove(line, start, filled);
        if (filled == sizeof line - 1) {
            fprintf(stderr, "hung-share: a command line longer than %zu bytes was dropped\n", filled);
            filled = 0;
        }
    }
    pthread_mutex_lock(&hang.lock);
    hang.ending = 1;
    release_locked();
    pthread_cond_broadcast(&hang.changed);
    pthread_mutex_unlock(&hang.lock);
    return NULL;
}

static void on_signal(int number)
{
    (void)number;
    const int saved = errno;
    fuse_exit(mirror_fuse);
    const char byte = 1;
    (void)!write(wake[1], &byte, 1);
    errno = saved;
}

/* The path of a call below the mirrored folder: FUSE paths begin with '/'. */
static const char* relative(const char* path)
{
    return path[1] == '\0' ? "." : path + 1;
}

static void* mirror_init(struct fuse_conn_info* connection, struct fuse_config* config)
{
    (void)connection;
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    config->use_ino = 1;
    config->direct_io = 1;
    config->kernel_cache = 0;
    return NULL;
}

static int mirror_getattr(const char* path, struct stat* st, struct fuse_file_info* file)
{
    (void)file;
    pass("getattr", path, 0);
    return fstatat(source, relative(path), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

static int mirror_readlink(const char* path, char* buffer, size_t size)
{
    pass("readlink", path, 0);
    if (size == 0)
        return -EINVAL;
    const ssize_t n = readlinkat(source, relative(path), buffer, size - 1);
    if (n < 0)
        return -errno;
    buffer[n] = '\0';
    return 0;
}

static int mirror_opendir(const char* path, struct fuse_file_info* file)
{
    pass("opendir", path, 0);
    const int fd = openat(source, relative(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    DIR* folder = fdopendir(fd);
    if (folder == NULL) {
        const int error = errno;
        close(fd);
        return -error;
    }
    file->fh = (uint64_t)(uintptr_t)folder;
    return 0;
}

static int mirror_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
                          struct fuse_file_info* file, enum fuse_readdir_flags flags)
{
    (void)offset;
    (void)flags;
    pass("readdir", path, 0);
    DIR* folder = (DIR*)(uintptr_t)file->fh;
    /* The whole listing in one answer (offsets 0): FUSE keeps it and serves
     * the later parts of this open listing itself. */
    rewinddir(folder);
    errno = 0;
    for (struct dirent* entry; (entry = readdir(folder)) != NULL; errno = 0) {
        struct stat st;
        memset(&st, 0, sizeof st);
        st.st_ino = entry->d_ino;
        st.st_mode = DTTOIF(entry->d_type);
        if (fill(buffer, entry->d_name, &st, 0, 0) != 0)
            return -ENOMEM;
    }
    return -errno;
}

static int mirror_releasedir(const char* path, struct fuse_file_info* file)
{
    (void)path;
    closedir((DIR*)(uintptr_t)file->fh);
    return 0;
}

static int mirror_open(const char* path, struct fuse_file_info* file)
{
    pass("open", path, 1);
    if ((file->flags & O_ACCMODE) != O_RDONLY)
        return -EROFS;
    const int fd = openat(source, relative(path), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    file->fh = (uint64_t)fd;
    return 0;
}

static int mirror_read(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info* file)
{
    pass("read", path, 1);
    const ssize_t n = pread((int)file->fh, buffer, size, offset);
    return n < 0 ? -errno : (int)n;
}

/* close() of a file on the mount: it waits too, as on a share. */
static int mirror_flush(const char* path, struct fuse_file_info* file)
{
    (void)file;
    pass("flush", path, 0);
    return 0;
}

static int mirror_release(const char* path, struct fuse_file_info* file)
{
    (void)path;
    close((int)file->fh);
    return 0;
}

static int mirror_statfs(const char* path, struct statvfs* st)
{
    pass("statfs", path, 0);
    return fstatvfs(source, st) == 0 ? 0 : -errno;
}

static const struct fuse_operations mirror = {
    .getattr = mirror_getattr,
    .readlink = mirror_readlink,
    .open = mirror_open,
    .read = mirror_read,
    .statfs = mirror_statfs,
    .flush = mirror_flush,
    .release = mirror_release,
    .opendir = mirror_opendir,
    .readdir = mirror_readdir,
    .releasedir = mirror_releasedir,
    .init = mirror_init,
};

static int open_control_pipe(const char* path)
{
    if (mkfifo(path, 0600) != 0 && errno != EEXIST) {
        fprintf(stderr, "hung-share: cannot make the control pipe %s: %s\n", path, strerror(errno));
        return -1;
    }
    /* Read and write: the pipe then never reads as ended when a writer
     * closes it, and opening it waits for nobody. */
    const int fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        fprintf(stderr, "hung-share: %s is not a named pipe: %s\n", path, fd < 0 ? strerror(errno) : "other file");
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: hung-share <folder> <mount point> <control pipe>\n");
        return 2;
    }
    source = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (source < 0) {
        fprintf(stderr, "hung-share: cannot open the folder %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    const int control_fd = open_control_pipe(argv[3]);
    if (control_fd < 0 || pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return 1;

    char* fuse_argv[] = {argv[0], "-o", "ro,default_permissions,fsname=hung-share,subtype=hung-share", NULL};
    struct fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
    struct fuse* fuse = fuse_new(&args, &mirror, sizeof mirror, NULL);
    fuse_opt_free_args(&args);
    if (fuse == NULL)
        return 1;
    mirror_fuse = fuse;
    if (fuse_mount(fuse, argv[2]) != 0) {
        fuse_destroy(fuse);
        return 1;
    }

    /* The signals reach the main thread only (threads started from here on
     * block them, as FUSE's workers do): its wait in the loop below is cut
     * short, and the control thread answers every held call. */
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGHUP, &action, NULL);
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    pthread_t control_thread;
    const int started = pthread_create(&control_thread, NULL, control, (void*)&control_fd);
    pthread_sigmask(SIG_SETMASK, &previous, NULL);
    if (started != 0) {
        fprintf(stderr, "hung-share: cannot start the control thread: %s\n", strerror(started));
        fuse_unmount(fuse);
        fuse_destroy(fuse);
        return 1;
    }

    say("mounted %s", argv[2]);
    struct fuse_loop_config* loop = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(loop, MAX_WORKERS);
    const int result = fuse_loop_mt(fuse, loop);
    fuse_loop_cfg_destroy(loop);

    const char byte = 1;
    (void)!write(wake[1], &byte, 1);
    pthread_join(control_thread, NULL);
    fuse_unmount(fuse);
    fuse_destroy(fuse);
    close(control_fd);
    unlink(argv[3]);
    return result == 0 ? 0 : 1;
}
