/*
 * Repeats pread until the buffer is full, because a single call may return fewer bytes than asked
 * for.
 */
#include "base/read_fully.h"

#include <unistd.h>

#include <cerrno>

#include "base/system_calls.h"

namespace dirserve {

std::size_t readFully(int fd, char* buffer, std::size_t length, std::int64_t offset) {
    std::size_t got = 0;
    while (got < length) {
        ssize_t n = sys::pread(fd, buffer + got, length - got,
                               static_cast<off_t>(offset + static_cast<std::int64_t>(got)));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero means end of file; an error stops here too, and the bytes already read still count.
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return got;
}

} // namespace dirserve
