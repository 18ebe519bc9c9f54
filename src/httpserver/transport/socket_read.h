// Reading a connection's socket without waiting.
#pragma once

#include <cstddef>

namespace dirserve::http {

enum class Received {
    some,  // got says how many bytes
    none,  // nothing has arrived yet
    ended, // the client closed, or the connection failed
};

// Receives at most size bytes into buffer with recv(2) and flags, never
// waiting for them.
Received receiveSome(int fd, char* buffer, std::size_t size, int flags, std::size_t& got);

} // namespace dirserve::http
