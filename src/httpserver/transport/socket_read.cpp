/*
 * Sorts a failed receive by errno, which must still be the one that receive left.
 */
#include "httpserver/transport/socket_read.h"

#include <cerrno>

namespace dirserve::http {

Received receiveFailed(int fd, char* buffer, std::size_t size, int flags, std::size_t& got) {
    if (errno == EINTR) {
        return receiveSome(fd, buffer, size, flags, got);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return Received::none;
    }
    return Received::ended;
}

} // namespace dirserve::http
