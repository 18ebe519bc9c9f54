/*
 * Ends the sending half of a connection first, so the client sees the end of the reply while its
 * own late bytes still meet an open socket. One path leaves the wait to the host and reads
 * nothing. The other drains the socket itself, alternating non-blocking reads with poll, under
 * both a byte cap and a deadline.
 */
#include "httpserver/lingering_close.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace dirserve::http {

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
// A graceful close reads and drops at most this much input before closing.
constexpr std::uint64_t kMaxLingerInput = 1024 * 1024;

bool inputPending(int fd) {
    char c;
    // Peeking leaves the byte queued; end of stream (0) and an error (-1) both count as nothing
    // pending.
    return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

} // namespace

void lingerThenClose(int fd, ConnectionHost& host) {
    ::shutdown(fd, SHUT_WR);
    host.linger(kLingerTime);
}

void closeGracefully(int fd, bool clientDone, bool inputBuffered, ConnectionHost& host,
                     ByteBuffer& scratch) {
    if (clientDone && !inputBuffered && !inputPending(fd)) {
        return;
    }
    if (!host.enter(ConnState::closing)) {
        return; // cut by the server: it is closed at once
    }
    ::shutdown(fd, SHUT_WR);
    auto deadline = std::chrono::steady_clock::now() + kLingerTime;
    std::uint64_t dropped = 0;
    scratch.clear();
    char* room = scratch.room(kReadChunk);
    while (dropped < kMaxLingerInput) {
        ssize_t n = ::recv(fd, room, kReadChunk, MSG_DONTWAIT);
        if (n > 0) {
            // The cap is checked before a read, so the total can pass it by just under one chunk.
            dropped += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0) {
            return;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return;
        }
        // Rounded up: 0.3 ms left polls for 1 ms, where rounding down would give 0 and end the
        // wait early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return;
        }
        host.aboutToBlock();
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc == 0) {
            return;
        }
        // An interrupted poll goes back to recv, and the time left is worked out again from the
        // fixed deadline, so signals don't lengthen the wait.
        if (rc < 0 && errno != EINTR) {
            return;
        }
    }
}

} // namespace dirserve::http
