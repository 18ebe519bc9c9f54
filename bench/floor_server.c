/* A yardstick for bench/run, never part of dirserve: the least an HTTP/1.1
 * server can do for a keep-alive GET on one thread.
 *
 *   floor_server memory PORT        every request gets the same 1 KiB body
 *                                   from memory: the TCP path alone.
 *   floor_server file PORT ROOT     every request opens the named file under
 *                                   ROOT, fstat-s, preads and closes it, and
 *                                   sends it with Content-Length: the least
 *                                   a server that keeps no file handle can do.
 *   floor_server head PORT ROOT     as file, with the header lines dirserve's
 *                                   file reply carries (Accept-Ranges,
 *                                   Cache-Control, Content-Type, Last-Modified,
 *                                   Date): what those bytes cost the TCP path
 *                                   and the client, at a floor's own work.
 *
 * One epoll loop, level-triggered, listening on 127.0.0.1:PORT. It parses
 * only the request line's path and the blank line ending the head; bodies,
 * percent-escapes, ranges and conditional requests are not understood. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { IN_SIZE = 16384, MAX_BODY = 1 << 20, MAX_EVENTS = 256 };

struct conn {
    int fd;
    size_t in_len;
    char* out;      /* replies not yet taken by the socket */
    size_t out_len; /* bytes in out */
    size_t out_off; /* bytes of out already sent */
    size_t out_cap;
    char in[IN_SIZE];
};

static int mode_file;
static int mode_head; /* file, with dirserve's header lines */
static int root_fd = -1;
static char memory_reply[256 + 1024];
static size_t memory_reply_len;
static char body[MAX_BODY];

static void die(const char* what) {
    perror(what);
    exit(1);
}

static void out_append(struct conn* c, const char* p, size_t n) {
    if (c->out_len + n > c->out_cap) {
        size_t cap = c->out_cap ? c->out_cap : 4096;
        while (cap < c->out_len + n)
            cap *= 2;
        c->out = realloc(c->out, cap);
        if (!c->out)
            die("realloc");
        c->out_cap = cap;
    }
    memcpy(c->out + c->out_len, p, n);
    c->out_len += n;
}

static void reply_status(struct conn* c, const char* status) {
    char head[128];
    int n = snprintf(head, sizeof head, "HTTP/1.1 %s\r\nContent-Length: 0\r\n\r\n", status);
    out_append(c, head, (size_t)n);
}

/* One request whose head is in [req, req + len). */
static void answer(struct conn* c, const char* req, size_t len) {
    if (!mode_file) {
        out_append(c, memory_reply, memory_reply_len);
        return;
    }
    const char* sp = memchr(req, ' ', len);
    if (!sp || (size_t)(sp - req) + 2 > len || sp[1] != '/') {
        reply_status(c, "400 Bad Request");
        return;
    }
    const char* path = sp + 2; /* past the leading slash */
    const char* end = memchr(path, ' ', len - (size_t)(path - req));
    if (!end || end - path >= 4096) {
        reply_status(c, "400 Bad Request");
        return;
    }
    char name[4096];
    size_t n = (size_t)(end - path);
    memcpy(name, path, n);
    name[n] = 0;
    char* q = memchr(name, '?', n);
    if (q)
        *q = 0;
    if (strstr(name, "..")) {
        reply_status(c, "403 Forbidden");
        return;
    }
    int fd = openat(root_fd, name[0] ? name : ".", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        reply_status(c, "404 Not Found");
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > MAX_BODY) {
        close(fd);
        reply_status(c, "403 Forbidden");
        return;
    }
    ssize_t got = st.st_size ? pread(fd, body, (size_t)st.st_size, 0) : 0;
    close(fd);
    if (got != st.st_size) {
        reply_status(c, "500 Internal Server Error");
        return;
    }
    char head[512];
    int h;
    if (mode_head) {
        /* Date is written once a second, as a server with a clock would. */
        static time_t date_second = -1;
        static char date[40];
        time_t now = time(NULL);
        if (now != date_second) {
            struct tm tm;
            strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", gmtime_r(&now, &tm));
            date_second = now;
        }
        char modified[40];
        struct tm tm;
        strftime(modified, sizeof modified, "%a, %d %b %Y %H:%M:%S GMT", gmtime_r(&st.st_mtime, &tm));
        size_t len = strlen(name);
        const char* type =
            len > 4 && !strcmp(name + len - 4, ".png") ? "image/png" : "application/octet-stream";
        h = snprintf(head, sizeof head,
                     "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nCache-Control: no-cache\r\n"
                     "Content-Length: %zd\r\nContent-Type: %s\r\nLast-Modified: %s\r\nDate: %s\r\n\r\n",
                     got, type, modified, date);
    } else {
        h = snprintf(head, sizeof head, "HTTP/1.1 200 OK\r\nContent-Length: %zd\r\n\r\n", got);
    }
    out_append(c, head, (size_t)h);
    out_append(c, body, (size_t)got);
}

static void drop(int ep, struct conn* c) {
    epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
    close(c->fd);
    free(c->out);
    free(c);
}

/* Sends what is waiting; 0 when all went out, 1 when the socket is full, -1
 * on error. */
static int flush(struct conn* c) {
    while (c->out_off < c->out_len) {
        ssize_t n = send(c->fd, c->out + c->out_off, c->out_len - c->out_off, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN ? 1 : -1;
        }
        c->out_off += (size_t)n;
    }
    c->out_off = c->out_len = 0;
    return 0;
}

static void readable(int ep, struct conn* c) {
    ssize_t n = recv(c->fd, c->in + c->in_len, IN_SIZE - c->in_len, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        drop(ep, c);
        return;
    }
    if (n < 0)
        return;
    c->in_len += (size_t)n;
    /* Every complete head in the input, pipelined ones included. */
    size_t start = 0;
    for (;;) {
        char* p = c->in + start;
        size_t left = c->in_len - start;
        char* e = memmem(p, left, "\r\n\r\n", 4);
        if (!e)
            break;
        answer(c, p, (size_t)(e - p));
        start += (size_t)(e - p) + 4;
    }
    if (start) {
        memmove(c->in, c->in + start, c->in_len - start);
        c->in_len -= start;
    } else if (c->in_len == IN_SIZE) {
        drop(ep, c); /* a head larger than the buffer */
        return;
    }
    int r = flush(c);
    if (r < 0) {
        drop(ep, c);
    } else if (r > 0) {
        /* Read nothing more until the replies have gone. */
        struct epoll_event ev = {.events = EPOLLOUT, .data.ptr = c};
        epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
    }
}

static void writable(int ep, struct conn* c) {
    int r = flush(c);
    if (r < 0) {
        drop(ep, c);
    } else if (r == 0) {
        struct epoll_event ev = {.events = EPOLLIN | EPOLLRDHUP, .data.ptr = c};
        epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
    }
}

int main(int argc, char** argv) {
    mode_head = argc >= 2 && !strcmp(argv[1], "head");
    mode_file = argc >= 2 && (!strcmp(argv[1], "file") || mode_head);
    if (argc < 3 || (strcmp(argv[1], "memory") && !mode_file) || (mode_file && argc < 4)) {
        fprintf(stderr, "usage: floor_server memory PORT | floor_server file|head PORT ROOT\n");
        return 2;
    }
    if (mode_file) {
        root_fd = open(argv[3], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (root_fd < 0)
            die(argv[3]);
    } else {
        int h = snprintf(memory_reply, sizeof memory_reply,
                         "HTTP/1.1 200 OK\r\nContent-Length: 1024\r\n\r\n");
        memset(memory_reply + h, 'x', 1024);
        memory_reply_len = (size_t)h + 1024;
    }
    signal(SIGPIPE, SIG_IGN);

    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (lfd < 0)
        die("socket");
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr = {.sin_family = AF_INET,
                               .sin_port = htons((uint16_t)atoi(argv[2])),
                               .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    if (bind(lfd, (struct sockaddr*)&addr, sizeof addr) != 0)
        die("bind");
    if (listen(lfd, 4096) != 0)
        die("listen");

    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0)
        die("epoll_create1");
    struct epoll_event lev = {.events = EPOLLIN, .data.ptr = NULL};
    if (epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &lev) != 0)
        die("epoll_ctl");

    struct epoll_event evs[MAX_EVENTS];
    for (;;) {
        int n = epoll_wait(ep, evs, MAX_EVENTS, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            die("epoll_wait");
        }
        for (int i = 0; i < n; i++) {
            struct conn* c = evs[i].data.ptr;
            if (!c) {
                for (;;) {
                    int fd = accept4(lfd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (fd < 0)
                        break;
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    struct conn* nc = calloc(1, sizeof *nc);
                    if (!nc)
                        die("calloc");
                    nc->fd = fd;
                    struct epoll_event ev = {.events = EPOLLIN | EPOLLRDHUP, .data.ptr = nc};
                    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
                        close(fd);
                        free(nc);
                    }
                }
            } else if (evs[i].events & EPOLLOUT) {
                writable(ep, c);
            } else if (evs[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
                readable(ep, c);
            }
        }
    }
}
