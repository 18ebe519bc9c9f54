/*
 * Checks that HTTP dates are read into seconds since the epoch in three written forms, that near
 * misses are rejected, and that formatting and parsing undo each other. A table of texts drives
 * the parser alone, each row giving either the expected second or a rejection. The later tests
 * start from seconds instead, sending them through the formatter and back, and then compare a few
 * instants with fixed text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "httpserver/protocol/http_date.h"

namespace dirserve::http {
namespace {

// A rejected row's seconds are not compared; they are 0 just to fill the field.
struct DateCase {
    const char* text;
    bool ok;
    std::int64_t seconds;
};

// The quotes make an empty text or a trailing space visible in a failure message.
void PrintTo(const DateCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class ParseHttpDate : public ::testing::TestWithParam<DateCase> {};

// The first check must be an ASSERT: it ends the test when a valid date was rejected, before
// value() is called on a result that has none.
TEST_P(ParseHttpDate, ReadsOrRejects) {
    const DateCase& c = GetParam();
    Result<std::int64_t> r = parseHttpDate(c.text);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
        EXPECT_EQ(r.value(), c.seconds);
    }
}

constexpr std::int64_t k1994 = 784111777; // Sun, 06 Nov 1994 08:49:37 GMT

// Rows get their index as test name, so one inserted in the middle renumbers those after it. The
// year rows meet at the turn of the century: 31-Dec-99 ends at 946684799 and 01-Jan-00 starts one
// second later, while 69 goes back to 365 days before the epoch, -31536000. UTC passes in the
// dashed form but not in the one with a four-digit year, and the form without a zone wants a day
// two characters wide, "06" or a space and 6. A second of 60 is rejected.
INSTANTIATE_TEST_SUITE_P(Forms, ParseHttpDate,
                         ::testing::Values(
                             // The three forms of the same instant.
                             DateCase{"Sun, 06 Nov 1994 08:49:37 GMT", true, k1994},
                             DateCase{"Sunday, 06-Nov-94 08:49:37 GMT", true, k1994},
                             DateCase{"Sunday, 06-Nov-94 08:49:37 UTC", true, k1994},
                             DateCase{"Sun Nov  6 08:49:37 1994", true, k1994},
                             DateCase{"Sun Nov 06 08:49:37 1994", true, k1994},
                             DateCase{"Thu, 01 Jan 1970 00:00:00 GMT", true, 0},
                             DateCase{"Wed, 31 Dec 1969 23:59:59 GMT", true, -1},
                             DateCase{"Mon, 01 Jan 0001 00:00:00 GMT", true, -62135596800},
                             DateCase{"Fri, 31 Dec 9999 23:59:59 GMT", true, 253402300799},
                             // Two-digit years: 69-99 are 19xx, 00-68 are 20xx.
                             DateCase{"Wednesday, 01-Jan-69 00:00:00 GMT", true, -31536000},
                             DateCase{"Friday, 31-Dec-99 23:59:59 GMT", true, 946684799},
                             DateCase{"Saturday, 01-Jan-00 00:00:00 GMT", true, 946684800},
                             DateCase{"Monday, 31-Dec-68 23:59:59 GMT", true, 3124223999},
                             // Leap days.
                             DateCase{"Tue, 29 Feb 2000 00:00:00 GMT", true, 951782400},
                             DateCase{"Thu, 29 Feb 2024 12:00:00 GMT", true, 1709208000},
                             DateCase{"Thu, 29 Feb 1900 00:00:00 GMT", false, 0},
                             DateCase{"Wed, 29 Feb 2023 00:00:00 GMT", false, 0},
                             DateCase{"Wednesday, 29-Feb-23 00:00:00 GMT", false, 0},
                             DateCase{"Wed Feb 29 00:00:00 2023", false, 0},
                             // Days, hours, minutes and seconds out of range.
                             DateCase{"Thu, 31 Apr 2021 00:00:00 GMT", false, 0},
                             DateCase{"Thu, 32 Jan 2021 00:00:00 GMT", false, 0},
                             DateCase{"Thu, 00 Jan 2021 00:00:00 GMT", false, 0},
                             DateCase{"Sun Nov  0 08:49:37 1994", false, 0},
                             DateCase{"Sun, 06 Nov 1994 24:00:00 GMT", false, 0},
                             DateCase{"Sun, 06 Nov 1994 23:60:00 GMT", false, 0},
                             DateCase{"Sun, 06 Nov 1994 23:59:60 GMT", false, 0},
                             DateCase{"Sunday, 06-Nov-94 24:49:37 GMT", false, 0},
                             DateCase{"Sun Nov  6 08:49:60 1994", false, 0},
                             // Shapes that none of the forms take.
                             DateCase{"", false, 0},
                             DateCase{"Sun, 06 Nov 1994 08:49:37", false, 0},
                             DateCase{"Sun, 06 Nov 1994 08:49:37 UTC", false, 0},
                             DateCase{"Sun, 06 Nov 1994 08:49:37 GMT ", false, 0},
                             DateCase{"Sun, 6 Nov 1994 08:49:37 GMT", false, 0},
                             DateCase{"sun, 06 nov 1994 08:49:37 GMT", false, 0},
                             DateCase{"Sun, 06 Nov 94 08:49:37 GMT", false, 0},
                             DateCase{"Sun, 06 Nov 1994 08:49:37.5 GMT", false, 0},
                             DateCase{"Sun, 06 Nov 1994 8:49:37 GMT", false, 0},
                             DateCase{"Sun, 06 Nox 1994 08:49:37 GMT", false, 0},
                             DateCase{"Sun, 06-Nov-94 08:49:37 GMT", false, 0},
                             DateCase{"Sunday, 06-Nov-94 08:49:37 PST", false, 0},
                             DateCase{"Sunday, 06-Nov-1994 08:49:37 GMT", false, 0},
                             DateCase{"Sun Nov 6 08:49:37 1994", false, 0},
                             DateCase{"Sun Nov  6 08:49:37 94", false, 0},
                             DateCase{"1994-11-06T08:49:37Z", false, 0}));

// The samples include the last second of 29 February in 2000 and 2024, and both sides of the
// signed 32-bit limit. The length of 29 holds only for four-digit years, so a sample from year
// 10000 on would fail that check.
TEST(FormatHttpDate, RoundTripsThroughParse) {
    // Spread over years 1 to 9999, both sides of the epoch and leap days.
    const std::int64_t samples[] = {0,           -1,         784111777,    951782400,
                                    951868799,   4107542399, -62135596800, 253402300799,
                                    -2208988800, 1709251199, 2147483647,   2147483648};
    for (std::int64_t t : samples) {
        std::string text = formatHttpDate(t);
        EXPECT_EQ(text.size(), 29u) << text;
        Result<std::int64_t> back = parseHttpDate(text);
        ASSERT_TRUE(back.ok()) << text;
        EXPECT_EQ(back.value(), t) << text;
    }
    // Each step is 997 days, 1 hour and 7 seconds, so weekday, date and time of day all shift as
    // the loop covers the range in some 3660 steps. 997 is 3 more than a multiple of 7, which
    // takes it through all the weekdays. ASSERT stops at the first mismatch rather than reporting
    // thousands.
    for (std::int64_t t = -62135596800; t < 253402300799; t += 86400LL * 997 + 3607) {
        Result<std::int64_t> back = parseHttpDate(formatHttpDate(t));
        ASSERT_TRUE(back.ok()) << formatHttpDate(t);
        ASSERT_EQ(back.value(), t);
    }
}

// A round trip can't show an error that formatter and parser share, such as both being a day off;
// comparing with fixed text does.
TEST(FormatHttpDate, KnownText) {
    EXPECT_EQ(formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(formatHttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

} // namespace
} // namespace dirserve::http
