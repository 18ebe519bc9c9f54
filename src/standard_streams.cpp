#include "standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

namespace dirserve::launcher {

namespace {

bool isClosed(int fd) {
    return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

} // namespace

Result<void> openClosedStandardStreams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (!isClosed(fd)) {
            continue;
        }
        // Without close-on-exec: the streams are meant for whatever inherits
        // them, as open standard streams are.
        UniqueFd opened(::open("/dev/null", O_RDWR));
        if (!opened) {
            return systemError("open /dev/null", errno);
        }
        // open(2) takes the lowest free number, which is fd while the lower
        // ones are open; should it not be, the device is moved there.
        if (opened.get() != fd) {
            if (::dup2(opened.get(), fd) < 0) {
                return systemError("dup2 /dev/null", errno);
            }
            continue; // the copy on the other number closes here
        }
        opened.release(); // stays open for the life of the process
    }
    return Ok{};
}

} // namespace dirserve::launcher
