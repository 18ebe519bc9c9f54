/*
 * Lets a thread send a whole set of buffers over a non-blocking socket: sendAll writes until the
 * socket is full, then sleeps in waitFor and goes on.
 */
#include "httpserver/socket_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

namespace dirserve::http {

bool waitFor(int fd, short events, ConnectionHost& host) {
    host.aboutToBlock();
    pollfd p{fd, events, 0};
    for (;;) {
        int rc = ::poll(&p, 1, -1);
        // An error or hang-up also ends the wait with true; the caller's next socket call then
        // reports it.
        if (rc > 0) {
            return true;
        }
        if (rc < 0 && errno != EINTR) {
            return false;
        }
    }
}

bool sendAll(int fd, ::iovec* iov, int count, int flags, ConnectionHost& host) {
    while (count > 0) {
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<std::size_t>(count);
        ssize_t n = ::sendmsg(fd, &msg, flags | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLOUT, host)) {
                continue;
            }
            return false;
        }
        auto sent = static_cast<std::size_t>(n);
        // Drops the buffers that went out whole. With buffers of 100 and 50 bytes and 120 sent,
        // the second is left with its last 30.
        while (count > 0 && sent >= iov->iov_len) {
            sent -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + sent;
            iov->iov_len -= sent;
        }
    }
    return true;
}

} // namespace dirserve::http
