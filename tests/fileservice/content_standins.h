// TEMPORARY: a weak stand-in for the date formatter until the server's lands
// on this branch; the real definition takes precedence once linked in.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "httpserver/http_date.h"

namespace dirserve::http {

__attribute__((weak)) std::size_t formatHttpDate(std::int64_t t, char* out) {
    static const char* days[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Rounds down for times before the epoch as well: t = -1 gives day -1 and second 86399, that
    // is 23:59:59.
    std::int64_t z = (t >= 0 ? t : t - 86399) / 86400;
    std::int64_t secs = t - z * 86400;
    // Day 0 was a Thursday, hence the order of the names. The second modulo lifts negative
    // remainders: day -1 becomes 6, a Wednesday.
    int wd = static_cast<int>(((z % 7) + 7) % 7);
    z += 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    // Months are counted from March here, so January and February end the counted year and the
    // next line moves them into the following one. For t = 0, mp is 10 and y is 1969, which become
    // month 1 of 1970.
    std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2 ? 1 : 0;
    int n = std::snprintf(out, kMaxHttpDateLength, "%s, %02d %s %04lld %02d:%02d:%02d GMT",
                          days[wd], static_cast<int>(d), months[m - 1], static_cast<long long>(y),
                          static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                          static_cast<int>(secs % 60));
    return static_cast<std::size_t>(n);
}

__attribute__((weak)) std::string formatHttpDate(std::int64_t t) {
    char buf[kMaxHttpDateLength];
    return std::string(buf, formatHttpDate(t, buf));
}

} // namespace dirserve::http
