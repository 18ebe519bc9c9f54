/*
 * Ends the sending side of a socket, then discards its input over repeated calls; start comes
 * first, as it sets the deadline and zeroes the count that drain adds to.
 */
#include "httpserver/transport/lingering_close.h"

#include <sys/socket.h>

#include <cstddef>

#include "httpserver/transport/socket_read.h"

namespace dirserve::http {

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
// A graceful close reads and drops at most this much input before closing.
constexpr std::uint64_t kMaxLingerInput = 1024 * 1024;

} // namespace

bool inputPending(int fd) {
    char c;
    // MSG_PEEK leaves the byte queued for the next reader; end of stream (0) and errors (-1) both
    // count as nothing pending.
    return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

void LingeringClose::start(int fd) {
    ::shutdown(fd, SHUT_WR);
    deadline_ = std::chrono::steady_clock::now() + kLingerTime;
    dropped_ = 0;
}

bool LingeringClose::drain(int fd) {
    char scratch[kReadChunk];
    while (dropped_ < kMaxLingerInput) {
        std::size_t got = 0;
        switch (receiveSome(fd, scratch, sizeof scratch, 0, got)) {
        case Received::some:
            dropped_ += got;
            break;
        case Received::none:
            return true;
        case Received::ended:
            return false;
        }
    }
    return false;
}

} // namespace dirserve::http
