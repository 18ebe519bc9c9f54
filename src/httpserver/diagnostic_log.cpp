#include "httpserver/diagnostic_log.h"

#include <unistd.h>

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
    (void)rc;
}

} // namespace dirserve::http
