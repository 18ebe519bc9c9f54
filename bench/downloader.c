/* A load client for bench/run: downloads URL paths one after another, as fast
 * as the server sends them, until killed.
 *
 *   downloader PORT PATH...
 *
 * The paths are taken in turn, starting again at the first after the last
 * (one path: the same one over and over). Each download is a GET with Connection: close on a fresh connection to
 * 127.0.0.1:PORT, read with read(2) into a 1 MiB buffer until the server
 * closes, so the bytes received are the process's rchar in /proc/PID/io (the
 * benchmark reads it before and after a measurement). */
#define _GNU_SOURCE
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static char buf[1 << 20];

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: downloader PORT PATH...\n");
        return 2;
    }
    struct sockaddr_in addr = {.sin_family = AF_INET,
                               .sin_port = htons((uint16_t)atoi(argv[1])),
                               .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    char req[4096];
    for (int next = 2;; next = next + 1 < argc ? next + 1 : 2) {
        int req_len = snprintf(req, sizeof req,
                               "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                               argv[next]);
        if (req_len <= 0 || (size_t)req_len >= sizeof req)
            return 2;
        long long got = 0;
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            perror("socket");
            return 1;
        }
        if (connect(fd, (struct sockaddr*)&addr, sizeof addr) == 0 &&
            send(fd, req, (size_t)req_len, MSG_NOSIGNAL) == req_len) {
            for (;;) {
                ssize_t n = read(fd, buf, sizeof buf);
                if (n > 0) {
                    got += n;
                } else if (n < 0 && errno == EINTR) {
                    continue;
                } else {
                    break;
                }
            }
        }
        close(fd);
        if (got < (1 << 20)) {
            /* Refused or cut short: do not spin against a server that is not there. */
            struct timespec pause = {0, 50 * 1000 * 1000};
            nanosleep(&pause, NULL);
        }
    }
}
