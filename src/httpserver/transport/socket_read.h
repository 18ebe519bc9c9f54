// Reading a connection's socket without waiting.
#pragma once

#include <sys/socket.h>

#include <cstddef>

#include "base/system_calls.h"

namespace dirserve::http {

enum class Received {
    some,  // got says how many bytes
    none,  // nothing has arrived yet
    ended, // the client closed, or the connection failed
};

// What a receive that failed comes to: it is tried again when a signal cut
// it short, and tells nothing yet when nothing has arrived.
Received receiveFailed(int fd, char* buffer, std::size_t size, int flags, std::size_t& got);

// Receives at most size bytes into buffer with recv(2) and flags, never
// waiting for them. The usual outcome, some bytes, is told where it is
// called.
inline Received receiveSome(int fd, char* buffer, std::size_t size, int flags, std::size_t& got) {
    ssize_t n = sys::recv(fd, buffer, size, flags | MSG_DONTWAIT);
    if (n > 0) {
        got = static_cast<std::size_t>(n);
        return Received::some;
    }
    return n == 0 ? Received::ended : receiveFailed(fd, buffer, size, flags, got);
}

} // namespace dirserve::http
