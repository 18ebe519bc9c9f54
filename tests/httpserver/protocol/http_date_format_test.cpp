/*
 * Checks the text made from seconds since the epoch, for years of other than four digits too, and
 * that the longest results fit the caller's buffer.
 */
#include "httpserver/protocol/http_date.h"

#include <gtest/gtest.h>

namespace dirserve::http {
namespace {

TEST(HttpDate, KnownInstants) {
    // Year 0 counts as a leap year, so year -1 starts 366 + 365 = 731 days, or 63158400 seconds,
    // before year 1.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {4107542399, "Sun, 28 Feb 2100 23:59:59 GMT"},
        {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {-62135596800, "Mon, 01 Jan 0001 00:00:00 GMT"},
        {-62135596801, "Sun, 31 Dec 0000 23:59:59 GMT"},
        {-62198755200, "Fri, 01 Jan -0001 00:00:00 GMT"},
        {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
        {253402300800, "Sat, 01 Jan 10000 00:00:00 GMT"},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(formatHttpDate(seconds), text) << seconds;
    }
}

// Years here run to twelve digits. The end is found through the returned length, not a terminator.
TEST(HttpDate, ExtremesFitTheBuffer) {
    for (std::int64_t s : {INT64_MIN, INT64_MAX}) {
        char buf[kMaxHttpDateLength];
        std::size_t n = formatHttpDate(s, buf);
        EXPECT_LE(n, kMaxHttpDateLength);
        EXPECT_EQ(std::string(buf + n - 4, 4), " GMT");
    }
}

} // namespace
} // namespace dirserve::http
