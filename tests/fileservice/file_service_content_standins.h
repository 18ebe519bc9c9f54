// A weak stand-in for the HTTP date formatter, so the handler tests link
// while it is built elsewhere; the real definition takes precedence once it
// is linked in.
#pragma once

#include <ctime>
#include <string>

#include "httpserver/http_date.h"

namespace dirserve::http {

__attribute__((weak)) std::size_t formatHttpDate(std::int64_t unixSeconds, char* out) {
    std::time_t secs = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    return std::strftime(out, kMaxHttpDateLength, "%a, %d %b %Y %H:%M:%S GMT", &tm);
}

__attribute__((weak)) std::string formatHttpDate(std::int64_t unixSeconds) {
    char buf[kMaxHttpDateLength];
    return std::string(buf, formatHttpDate(unixSeconds, buf));
}

} // namespace dirserve::http
