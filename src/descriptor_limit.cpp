/*
 * Reads the current limits and the kernel's ceiling, lets raisedSoftLimit choose a target without
 * any system call, and sets it, handing back the old limits only once setrlimit has succeeded.
 */
#include "descriptor_limit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/unique_fd.h"

namespace dirserve::launcher {

namespace {

// The kernel's ceiling on any process's limit on open files; nullopt when
// it cannot be read.
std::optional<rlim_t> systemMaximumOpenFiles() {
    UniqueFd fd(::open("/proc/sys/fs/nr_open", O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return std::nullopt;
    }
    char text[32];
    ssize_t n;
    while ((n = ::read(fd.get(), text, sizeof text)) < 0 && errno == EINTR) {
    }
    if (n <= 0) {
        return std::nullopt;
    }
    rlim_t value = 0;
    const char* end = text + n;
    auto [stop, failure] = std::from_chars(text, end, value);
    // The digits must run to a line feed or to the end of what was read; a number too large for
    // rlim_t is refused too.
    if (failure != std::errc() || stop == text || (stop != end && *stop != '\n')) {
        return std::nullopt;
    }
    return value;
}

} // namespace

std::optional<rlim_t> raisedSoftLimit(const rlimit& current, std::optional<rlim_t> systemMaximum) {
    rlim_t target = current.rlim_max;
    // With a hard limit of 4096 and a ceiling of 1048576 the target stays 4096; an unlimited hard
    // limit gives 1048576.
    if (systemMaximum && (target == RLIM_INFINITY || target > *systemMaximum)) {
        target = *systemMaximum;
    } else if (target == RLIM_INFINITY) {
        return std::nullopt;
    }
    if (target <= current.rlim_cur) {
        return std::nullopt;
    }
    return target;
}

std::optional<rlimit> raiseOpenFileLimit() {
    rlimit original{};
    if (::getrlimit(RLIMIT_NOFILE, &original) != 0) {
        return std::nullopt;
    }
    std::optional<rlim_t> soft = raisedSoftLimit(original, systemMaximumOpenFiles());
    if (!soft) {
        return std::nullopt;
    }
    // The hard limit goes back unchanged, since an unprivileged process that lowered it could not
    // raise it again.
    rlimit raised = original;
    raised.rlim_cur = *soft;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        return std::nullopt;
    }
    return original;
}

} // namespace dirserve::launcher
