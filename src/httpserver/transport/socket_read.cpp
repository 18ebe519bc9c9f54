#include "httpserver/transport/socket_read.h"

#include <sys/socket.h>

#include <cerrno>

#include "base/system_calls.h"

namespace dirserve::http {

Received receiveSome(int fd, char* buffer, std::size_t size, int flags, std::size_t& got) {
    for (;;) {
        ssize_t n = sys::recv(fd, buffer, size, flags | MSG_DONTWAIT);
        if (n > 0) {
            got = static_cast<std::size_t>(n);
            return Received::some;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return Received::none;
        }
        return Received::ended;
    }
}

} // namespace dirserve::http
