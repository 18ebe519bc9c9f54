/* A FUSE file system for tests: it mirrors a backing directory read-only and
 * makes calls on some names slow or hung, as a network share or a failing
 * disk does.
 *
 *   stall_fs [options] BACKING MOUNTPOINT [FUSE options such as -f]
 *
 * By the name of the last component:
 *   slow*   opening takes --slow-ms (2,000 ms by default), and so does each
 *           read; a directory so named takes as long to open and to list
 *   stuck*  the same with --stuck-ms (10 minutes by default): a hung call
 *   others  every call answers at once
 * Status reads (lookup, getattr) answer at once unless --stall-lookup is
 * given, when they take the name's delay too. With --untyped-listings a
 * listing gives no entry types (as some network file systems do), so a
 * reader must read each entry's status.
 *
 * Files that stall are opened with direct I/O, so the kernel keeps none of
 * their pages and every read reaches this process. Calls are served by many
 * threads (libfuse's multithreaded loop, up to 256): a stalled call holds up
 * no other.
 *
 * A stalled call ends early only when this process is told to stop (it
 * answers EIO then, so that it can unmount at once) and, with --end-on-kill,
 * when the caller is being killed (it answers EINTR, so that a test can
 * always kill a server stuck here). Without that option a call hangs as on a
 * real share, where even SIGKILL waits for the answer.
 *
 * SIGTERM, SIGINT or SIGHUP unmount it (libfuse's handlers); after SIGKILL the
 * mount is left dead and `umount -l` or `fusermount3 -u -z` removes it.
 */
#define FUSE_USE_VERSION 35
#define _GNU_SOURCE

#include <fuse.h>
#include <fuse_lowlevel.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

enum stall { STALL_NONE, STALL_SLOW, STALL_STUCK };

struct settings {
    unsigned slow_ms;
    unsigned stuck_ms;
    int stall_lookup;
    int untyped_listings;
    int end_on_kill;
    int show_help;
    const char* backing;
    int root_fd; /* the backing directory, opened once */
};

/* The one settings object, filled before the loop starts and only read by
 * the handlers (reached through fuse_get_context()->private_data). */
static struct settings* settings_of(void) {
    return (struct settings*)fuse_get_context()->private_data;
}

#define OPTION(text, field, value) {text, offsetof(struct settings, field), value}
static const struct fuse_opt option_spec[] = {
    OPTION("--slow-ms=%u", slow_ms, 0),   OPTION("--stuck-ms=%u", stuck_ms, 0),
    OPTION("--stall-lookup", stall_lookup, 1), OPTION("--untyped-listings", untyped_listings, 1),
    OPTION("--end-on-kill", end_on_kill, 1),
    OPTION("--help", show_help, 1),       OPTION("-h", show_help, 1),
    FUSE_OPT_END};

static enum stall stall_of(const char* path) {
    const char* slash = strrchr(path, '/');
    const char* name = slash != NULL ? slash + 1 : path;
    if (strncmp(name, "stuck", 5) == 0) {
        return STALL_STUCK;
    }
    if (strncmp(name, "slow", 4) == 0) {
        return STALL_SLOW;
    }
    return STALL_NONE;
}

/* Whether the thread tid has SIGKILL pending: it is being killed, or its
 * process is exiting (both put SIGKILL into each thread's own pending set). */
static int being_killed(pid_t tid) {
    char name[64];
    snprintf(name, sizeof name, "/proc/%d/status", (int)tid);
    FILE* f = fopen(name, "re");
    if (f == NULL) {
        return 1; /* gone already */
    }
    char line[256];
    int killed = 0;
    while (fgets(line, sizeof line, f) != NULL) {
        if (strncmp(line, "SigPnd:", 7) == 0 || strncmp(line, "ShdPnd:", 7) == 0) {
            unsigned long long mask = strtoull(line + 7, NULL, 16);
            if (mask & (1ULL << (9 - 1))) {
                killed = 1;
            }
        }
    }
    fclose(f);
    return killed;
}

static long long now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* Waits out the delay of kind; 0 when it passed, otherwise the error to
 * answer the call with. */
static int stall(enum stall kind) {
    if (kind == STALL_NONE) {
        return 0;
    }
    struct fuse_context* context = fuse_get_context();
    struct settings* s = context->private_data;
    struct fuse_session* session = fuse_get_session(context->fuse);
    pid_t caller = context->pid;
    long long deadline = now_ms() + (kind == STALL_SLOW ? s->slow_ms : s->stuck_ms);
    for (;;) {
        long long left = deadline - now_ms();
        if (left <= 0) {
            return 0;
        }
        if (left > 50) {
            left = 50;
        }
        struct timespec pause = {0, (long)left * 1000000L};
        nanosleep(&pause, NULL);
        if (fuse_session_exited(session)) {
            return -EIO;
        }
        if (s->end_on_kill && being_killed(caller)) {
            return -EINTR;
        }
    }
}

/* The path inside the backing directory: "/a/b" is "a/b", "/" is ".". */
static const char* backing_path(const char* path) {
    while (*path == '/') {
        ++path;
    }
    return *path == '\0' ? "." : path;
}

struct open_file {
    int fd;
    enum stall kind;
};

struct open_dir {
    DIR* dir;
    enum stall kind;
};

static void* stall_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
    (void)conn;
    /* Each open of a file that does not stall drops its cached pages, so a
     * changed backing file shows; its reads are answered at once anyway. */
    cfg->kernel_cache = 0;
    return fuse_get_context()->private_data;
}

static int stall_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    struct settings* s = settings_of();
    if (s->stall_lookup) {
        int err = stall(stall_of(path));
        if (err != 0) {
            return err;
        }
    }
    int rc;
    if (fi != NULL && fi->fh != 0) {
        rc = fstat(((struct open_file*)(uintptr_t)fi->fh)->fd, st);
    } else {
        rc = fstatat(s->root_fd, backing_path(path), st, AT_SYMLINK_NOFOLLOW);
    }
    return rc == 0 ? 0 : -errno;
}

static int stall_readlink(const char* path, char* buf, size_t size) {
    if (size == 0) {
        return -EINVAL;
    }
    ssize_t n = readlinkat(settings_of()->root_fd, backing_path(path), buf, size - 1);
    if (n < 0) {
        return -errno;
    }
    buf[n] = '\0';
    return 0;
}

static int stall_open(const char* path, struct fuse_file_info* fi) {
    if ((fi->flags & O_ACCMODE) != O_RDONLY) {
        return -EROFS;
    }
    enum stall kind = stall_of(path);
    int err = stall(kind);
    if (err != 0) {
        return err;
    }
    struct open_file* f = malloc(sizeof *f);
    if (f == NULL) {
        return -ENOMEM;
    }
    f->fd = openat(settings_of()->root_fd, backing_path(path), O_RDONLY | O_CLOEXEC);
    if (f->fd < 0) {
        err = -errno;
        free(f);
        return err;
    }
    f->kind = kind;
    fi->fh = (uint64_t)(uintptr_t)f;
    if (kind != STALL_NONE) {
        fi->direct_io = 1; /* every read comes here */
        fi->keep_cache = 0;
    }
    return 0;
}

static int stall_read(const char* path, char* buf, size_t size, off_t offset,
                      struct fuse_file_info* fi) {
    (void)path;
    struct open_file* f = (struct open_file*)(uintptr_t)fi->fh;
    int err = stall(f->kind);
    if (err != 0) {
        return err;
    }
    if (size > INT_MAX) {
        size = INT_MAX;
    }
    ssize_t n = pread(f->fd, buf, size, offset);
    return n < 0 ? -errno : (int)n;
}

static int stall_release(const char* path, struct fuse_file_info* fi) {
    (void)path;
    struct open_file* f = (struct open_file*)(uintptr_t)fi->fh;
    close(f->fd);
    free(f);
    return 0;
}

static int stall_statfs(const char* path, struct statvfs* st) {
    (void)path;
    return fstatvfs(settings_of()->root_fd, st) == 0 ? 0 : -errno;
}

static int stall_opendir(const char* path, struct fuse_file_info* fi) {
    enum stall kind = stall_of(path);
    int err = stall(kind);
    if (err != 0) {
        return err;
    }
    struct open_dir* d = malloc(sizeof *d);
    if (d == NULL) {
        return -ENOMEM;
    }
    int fd = openat(settings_of()->root_fd, backing_path(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    d->dir = fd < 0 ? NULL : fdopendir(fd);
    if (d->dir == NULL) {
        err = -errno;
        if (fd >= 0) {
            close(fd);
        }
        free(d);
        return err;
    }
    d->kind = kind;
    fi->fh = (uint64_t)(uintptr_t)d;
    return 0;
}

/* Lists the whole directory in one call (offsets of 0): libfuse keeps the
 * entries and answers the kernel's further reads from them, so a listing
 * stalls once here besides its open. */
static int stall_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset,
                         struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
    (void)path;
    (void)offset;
    (void)flags;
    struct open_dir* d = (struct open_dir*)(uintptr_t)fi->fh;
    int err = stall(d->kind);
    if (err != 0) {
        return err;
    }
    rewinddir(d->dir);
    struct dirent* entry;
    while ((entry = readdir(d->dir)) != NULL) {
        struct stat st;
        memset(&st, 0, sizeof st);
        st.st_ino = entry->d_ino;
        if (!settings_of()->untyped_listings) {
            st.st_mode = (mode_t)(DTTOIF(entry->d_type));
        }
        if (filler(buf, entry->d_name, &st, 0, 0) != 0) {
            break;
        }
    }
    return 0;
}

static int stall_releasedir(const char* path, struct fuse_file_info* fi) {
    (void)path;
    struct open_dir* d = (struct open_dir*)(uintptr_t)fi->fh;
    closedir(d->dir);
    free(d);
    return 0;
}

static const struct fuse_operations operations = {
    .init = stall_init,
    .getattr = stall_getattr,
    .readlink = stall_readlink,
    .open = stall_open,
    .read = stall_read,
    .release = stall_release,
    .statfs = stall_statfs,
    .opendir = stall_opendir,
    .readdir = stall_readdir,
    .releasedir = stall_releasedir,
};

/* Takes the first non-option argument as the backing directory and leaves
 * the rest (the mount point) to libfuse. */
static int take_backing(void* data, const char* arg, int key, struct fuse_args* outargs) {
    (void)outargs;
    struct settings* s = data;
    if (key == FUSE_OPT_KEY_NONOPT && s->backing == NULL) {
        s->backing = arg;
        return 0;
    }
    return 1;
}

static void usage(const char* program) {
    printf("usage: %s [--slow-ms=N] [--stuck-ms=N] [--stall-lookup] [--untyped-listings] "
           "[--end-on-kill] BACKING MOUNTPOINT [FUSE options]\n"
           "Mirrors BACKING read-only at MOUNTPOINT; opens and reads of names starting with\n"
           "\"slow\" take --slow-ms (2000), of names starting with \"stuck\" --stuck-ms (600000).\n",
           program);
}

int main(int argc, char* argv[]) {
    struct fuse_args args = FUSE_ARGS_INIT(argc, argv);
    struct settings s = {.slow_ms = 2000, .stuck_ms = 600000, .root_fd = -1};
    if (fuse_opt_parse(&args, &s, option_spec, take_backing) != 0) {
        return 1;
    }
    if (s.show_help) {
        usage(argv[0]);
        return 0;
    }
    if (s.backing == NULL) {
        usage(argv[0]);
        return 1;
    }
    s.root_fd = open(s.backing, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (s.root_fd < 0) {
        fprintf(stderr, "stall_fs: cannot open %s: %s\n", s.backing, strerror(errno));
        return 1;
    }
    /* Read-only; permissions checked by the kernel from the modes shown; up
     * to 256 threads, so that many stalled calls still leave some free. */
    if (fuse_opt_add_arg(&args, "-oro,default_permissions,fsname=stall_fs,subtype=stall") != 0 ||
        fuse_opt_add_arg(&args, "-omax_threads=256,max_idle_threads=32") != 0) {
        return 1;
    }
    int rc = fuse_main(args.argc, args.argv, &operations, &s);
    fuse_opt_free_args(&args);
    close(s.root_fd);
    return rc;
}
