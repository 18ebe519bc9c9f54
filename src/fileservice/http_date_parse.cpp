// Reading HTTP dates in the three forms of RFC 7231 section 7.1.1.1, with
// plain calendar arithmetic: no locale, no time zone state, any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fileservice/content_response.h"

namespace dirserve::fileservice {

namespace {

constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu",
                                                        "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
// readMonth turns the index into the month number, so the order matters.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool isLeapYear(std::int64_t y) {
    return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

// month must be 1 to 12, as the table is indexed with month - 1; a failed readMonth ends the
// reading before its 0 gets here.
int daysInMonth(std::int64_t year, int month) {
    static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// Days from 1970-01-01 to the given proleptic Gregorian date (month 1-12).
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
    // Years are counted from March, so that the leap day comes last: January and February belong
    // to the year before.
    y -= m <= 2 ? 1 : 0;
    // Division truncates toward zero, so negative years are shifted to round down: January of year
    // 0 gives y = -1 and era -1, not 0.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;                         // [0, 399]
    const std::int64_t mp = (m + 9) % 12;                           // March is 0
    // The fraction yields the days before the month, counted from March: April (1) gives 155 / 5 =
    // 31, May (2) gives 308 / 5 = 61.
    const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;            // [0, 365]
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy; // [0, 146096]
    // 719468 moves day 0 from 0000-03-01 to 1970-01-01. For that date y = 1969, era = 4, yoe =
    // 369, doy = 306 and doe = 135080, and 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

// A forward-only reader over the date text; every step fails once anything
// does not match.
class Cursor {
  public:
    explicit Cursor(std::string_view text) : text_(text) {}

    // A mismatch leaves the cursor where it was, which lets name() and readRfc850 try alternatives
    // in turn. Case matters.
    bool literal(std::string_view expected) {
        if (!text_.starts_with(expected)) {
            return false;
        }
        text_.remove_prefix(expected.size());
        return true;
    }

    // One of names at the cursor; its index, or -1.
    template <std::size_t N> int name(const std::array<std::string_view, N>& names) {
        for (std::size_t i = 0; i < N; ++i) {
            if (literal(names[i])) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    // Exactly count decimal digits; a leading blank stands in for a zero when
    // blankPadded (the asctime day of the month).
    std::optional<int> digits(int count, bool blankPadded = false) {
        if (text_.size() < static_cast<std::size_t>(count)) {
            return std::nullopt;
        }
        int value = 0;
        for (int i = 0; i < count; ++i) {
            char c = text_[static_cast<std::size_t>(i)];
            // " 6" thus reads as 6; a second blank is no digit and fails.
            if (i == 0 && blankPadded && c == ' ') {
                continue;
            }
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            value = value * 10 + (c - '0');
        }
        text_.remove_prefix(static_cast<std::size_t>(count));
        return value;
    }

    bool atEnd() const { return text_.empty(); }

  private:
    std::string_view text_;
};

struct Fields {
    std::int64_t year = 0;
    int month = 0; // 1-12
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// "hh:mm:ss"
bool readTime(Cursor& in, Fields& f) {
    auto h = in.digits(2);
    if (!h || !in.literal(":")) {
        return false;
    }
    auto m = in.digits(2);
    if (!m || !in.literal(":")) {
        return false;
    }
    auto s = in.digits(2);
    if (!s) {
        return false;
    }
    f.hour = *h;
    f.minute = *m;
    f.second = *s;
    return true;
}

// On failure month becomes 0, but the false result makes the callers discard the fields.
bool readMonth(Cursor& in, Fields& f) {
    int m = in.name(kMonths);
    f.month = m + 1;
    return m >= 0;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<Fields> readImfFixdate(std::string_view text) {
    Cursor in(text);
    Fields f;
    // The index is dropped: the weekday must be a known name but is not compared with the date, so
    // "Mon, 06 Nov 1994" reads the same as "Sun, 06 Nov 1994".
    if (in.name(kShortDays) < 0 || !in.literal(", ")) {
        return std::nullopt;
    }
    auto day = in.digits(2);
    if (!day || !in.literal(" ") || !readMonth(in, f) || !in.literal(" ")) {
        return std::nullopt;
    }
    auto year = in.digits(4);
    if (!year || !in.literal(" ") || !readTime(in, f) || !in.literal(" GMT") || !in.atEnd()) {
        return std::nullopt;
    }
    f.day = *day;
    f.year = *year;
    return f;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; only GMT and UTC are zones we can place.
std::optional<Fields> readRfc850(std::string_view text) {
    Cursor in(text);
    Fields f;
    if (in.name(kLongDays) < 0 || !in.literal(", ")) {
        return std::nullopt;
    }
    auto day = in.digits(2);
    if (!day || !in.literal("-") || !readMonth(in, f) || !in.literal("-")) {
        return std::nullopt;
    }
    auto year = in.digits(2);
    if (!year || !in.literal(" ") || !readTime(in, f) || !in.literal(" ")) {
        return std::nullopt;
    }
    if (!(in.literal("GMT") || in.literal("UTC")) || !in.atEnd()) {
        return std::nullopt;
    }
    f.day = *day;
    // Two digits are placed in 1969 to 2068: 94 becomes 1994, 69 becomes 1969 and 68 becomes 2068.
    f.year = *year >= 69 ? 1900 + *year : 2000 + *year;
    return f;
}

// "Sun Nov  6 08:49:37 1994"
std::optional<Fields> readAsctime(std::string_view text) {
    Cursor in(text);
    Fields f;
    if (in.name(kShortDays) < 0 || !in.literal(" ") || !readMonth(in, f) || !in.literal(" ")) {
        return std::nullopt;
    }
    auto day = in.digits(2, true);
    if (!day || !in.literal(" ") || !readTime(in, f) || !in.literal(" ")) {
        return std::nullopt;
    }
    auto year = in.digits(4);
    if (!year || !in.atEnd()) {
        return std::nullopt;
    }
    f.day = *day;
    f.year = *year;
    return f;
}

// The time needs only upper bounds, as digits() gives no negative values. The month is valid by
// now, since each form fails when readMonth does. A leap second, 60, is refused.
bool inRange(const Fields& f) {
    return f.day >= 1 && f.day <= daysInMonth(f.year, f.month) && f.hour <= 23 && f.minute <= 59 &&
           f.second <= 59;
}

} // namespace

Result<std::int64_t> parseHttpDate(std::string_view text) {
    // The first form that matches the whole text decides, range checks included.
    for (auto form : {readImfFixdate, readRfc850, readAsctime}) {
        // At most one form fits a text, as the character after the first three differs (a comma, a
        // letter or a blank), so a date out of range ends in the error below.
        std::optional<Fields> f = form(text);
        if (f && inRange(*f)) {
            // "Sun, 06 Nov 1994 08:49:37 GMT" gives 9075 days, so 784080000 + 28800 + 2940 + 37 =
            // 784111777.
            return daysFromCivil(f->year, f->month, f->day) * 86400 + f->hour * 3600 +
                   f->minute * 60 + f->second;
        }
    }
    return Error("malformed HTTP date");
}

} // namespace dirserve::fileservice
