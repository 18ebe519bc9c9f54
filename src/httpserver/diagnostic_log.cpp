#include "httpserver/diagnostic_log.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace dirserve::http {

void DiagnosticLog::write(std::string_view text) const {
    time_t now = ::time(nullptr);
    tm local{};
    ::localtime_r(&now, &local);
    char prefix[32];
    std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line;
    line.reserve(n + text.size() + 1);
    line.append(prefix, n);
    line.append(text);
    if (line.back() != '\n') {
        line.push_back('\n');
    }
    ssize_t rc = ::write(fd_, line.data(), line.size());
    if (rc < 0 && errno == EPIPE) {
        // The reader of standard error is gone. The thread writing may block
        // SIGPIPE (connection threads do), so raise it for the whole process:
        // a thread that takes the default action ends it.
        ::kill(::getpid(), SIGPIPE);
    }
}

} // namespace dirserve::http
