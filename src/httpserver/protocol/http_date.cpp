// HTTP dates: written in the IMF-fixdate form, read in the three forms of
// RFC 7231 section 7.1.1.1, with plain calendar arithmetic: no locale, no
// time zone state, any thread.
#include "httpserver/protocol/http_date.h"

#include <array>
#include <optional>
#include <string_view>

#include "base/ascii.h"

namespace dirserve::http {

namespace {

// Index 0 is Monday, which is how formatHttpDate counts its weekday, so the order of the table and
// that calculation must change together. When a date is read, the weekday only has to be one of
// these names; its index is not compared with the date.
constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu",
                                                        "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
// Index 0 is January: readMonth adds one to the index, and formatHttpDate takes one from the
// month.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// 1996 and 2000 are leap years, 1900 is not.
bool isLeapYear(std::int64_t y) {
    return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

// month must already be 1-12, because it indexes the table. inRange can rely on that: a reader
// that finds no month name returns no fields at all.
int daysInMonth(std::int64_t year, int month) {
    static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// Days from 1970-01-01 to the given proleptic Gregorian date (month 1-12).
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
    // The year is counted from March, so January and February belong to the year before and a leap
    // day comes last, where it shifts no other month. 1970-01-01 becomes a day in the eleventh
    // month of 1969.
    y -= m <= 2 ? 1 : 0;
    // Taking 399 off a negative year makes the truncating division round down: year -1 gives era
    // -1, not 0.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;                         // [0, 399]
    const std::int64_t mp = (m + 9) % 12;                           // March is 0
    // (153 * mp + 2) / 5 is the number of days before the month: 0 for March, 31 for April, 61 for
    // May.
    const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;            // [0, 365]
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy; // [0, 146096]
    // For 1970-01-01 era is 4 and doe is 135080, so 584388 + 135080 - 719468 gives 0.
    return era * 146097 + doe - 719468;
}

// A forward-only reader over the date text; every step fails once anything
// does not match.
class Cursor {
  public:
    explicit Cursor(std::string_view text) : text_(text) {}

    // Letter case counts. A mismatch leaves the cursor where it was, which lets name and
    // readRfc850 try another word at the same place.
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
            // Only the first position may be blank: " 6" reads as 6, while two blanks fail at the
            // second.
            if (i == 0 && blankPadded && c == ' ') {
                continue;
            }
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            value = value * 10 + (c - '0');
        }
        // Nothing is consumed until every digit has passed.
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
    // Any two digits get this far, 99 included; the limits are applied later by inRange.
    f.hour = *h;
    f.minute = *m;
    f.second = *s;
    return true;
}

bool readMonth(Cursor& in, Fields& f) {
    int m = in.name(kMonths);
    // Without a match this stores -1 + 1 = 0, which is no month, so callers must stop on the false
    // result before using it.
    f.month = m + 1;
    return m >= 0;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<Fields> readImfFixdate(std::string_view text) {
    Cursor in(text);
    Fields f;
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
    // 69 to 99 become 1969 to 1999, and 00 to 68 become 2000 to 2068.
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

// Only the day needs a lower bound, since digits never yields a negative number. February 29
// passes in 2000 but not in 1900, and a leap second written as 60 is refused.
bool inRange(const Fields& f) {
    return f.day >= 1 && f.day <= daysInMonth(f.year, f.month) && f.hour <= 23 && f.minute <= 59 &&
           f.second <= 59;
}

constexpr std::int64_t kSecondsPerDay = 86400;

// Rounds towards minus infinity where plain division truncates towards zero, so times before 1970
// fall on the right day: -1 / 86400 is 0, but floorDiv gives -1. b must not be zero.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct CivilDate {
    std::int64_t year;
    unsigned month; // 1..12
    unsigned day;   // 1..31
};

// Proleptic Gregorian date of a day count since 1970-01-01, computed in
// 400-year eras so that it is exact for every representable day.
CivilDate civilFromDays(std::int64_t days) {
    days += 719468; // days from 0000-03-01 to 1970-01-01
    std::int64_t era = floorDiv(days, 146097);
    auto dayOfEra = static_cast<std::uint64_t>(days - era * 146097); // [0, 146096]
    // Takes out the leap days passed so far, so that dividing by 365 gives whole years. The last
    // term matters on the final day of an era: 146096 - 100 + 4 - 1 = 145999 still gives year 399,
    // where 146000 would give 400.
    std::uint64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365; // [0, 399]
    std::uint64_t dayOfYear =
        dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100); // [0, 365]
    // The inverse of the month formula in daysFromCivil: day 306 of the March-based year gives mp
    // 10, and 306 - 306 + 1 makes it January 1.
    std::uint64_t mp = (5 * dayOfYear + 2) / 153;                       // March-based month
    auto day = static_cast<unsigned>(dayOfYear - (153 * mp + 2) / 5 + 1);
    auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close the March-based year, so their calendar year is one higher.
    std::int64_t year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

// v must be below 100 for both characters to be digits. Like putYear, it returns the position
// after what it wrote.
char* putTwo(char* p, unsigned v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}

// The year with at least four digits, and a minus sign before negative ones.
char* putYear(char* p, std::int64_t year) {
    // Adding one before negating keeps the smallest int64 value from overflowing; -5 becomes 4,
    // then 5.
    std::uint64_t magnitude =
        year < 0 ? static_cast<std::uint64_t>(-(year + 1)) + 1 : static_cast<std::uint64_t>(year);
    if (year < 0) {
        *p++ = '-';
    }
    // Writes one zero for each missing digit down to the tens: 94 gets two and 5 gets three. It
    // stops at width 1, so year 0 comes out as 0000.
    for (std::uint64_t width = 1000; magnitude < width && width > 1; width /= 10) {
        *p++ = '0';
    }
    return p + writeDecimal(magnitude, p);
}

} // namespace

std::size_t formatHttpDate(std::int64_t unixSeconds, char* out) {
    // Second -1 falls on day -1 with 86399 seconds left over, which is 23:59:59 on 1969-12-31.
    std::int64_t days = floorDiv(unixSeconds, kSecondsPerDay);
    auto secondOfDay = static_cast<unsigned>(unixSeconds - days * kSecondsPerDay);
    CivilDate date = civilFromDays(days);
    // 1970-01-01 was a Thursday, day 3 of a week that starts on Monday.
    auto weekday = static_cast<std::size_t>(days + 3 - floorDiv(days + 3, 7) * 7);

    char* p = out;
    for (int i = 0; i < 3; ++i) {
        *p++ = kShortDays[weekday][static_cast<std::size_t>(i)];
    }
    *p++ = ',';
    *p++ = ' ';
    p = putTwo(p, date.day);
    *p++ = ' ';
    for (int i = 0; i < 3; ++i) {
        *p++ = kMonths[date.month - 1][static_cast<std::size_t>(i)];
    }
    *p++ = ' ';
    p = putYear(p, date.year);
    *p++ = ' ';
    p = putTwo(p, secondOfDay / 3600);
    *p++ = ':';
    p = putTwo(p, secondOfDay / 60 % 60);
    *p++ = ':';
    p = putTwo(p, secondOfDay % 60);
    for (char c : {' ', 'G', 'M', 'T'}) {
        *p++ = c;
    }
    // No terminating null is written, so callers must use this length.
    return static_cast<std::size_t>(p - out);
}

std::string formatHttpDate(std::int64_t unixSeconds) {
    char buf[kMaxHttpDateLength];
    return std::string(buf, formatHttpDate(unixSeconds, buf));
}

Result<std::int64_t> parseHttpDate(std::string_view text) {
    // The first form that matches the whole text decides, range checks included.
    for (auto form : {readImfFixdate, readRfc850, readAsctime}) {
        // The forms exclude one another by how they begin: a short day and a comma, a long day and
        // a comma, or a short day and a blank. A date that matches one but is out of range
        // therefore ends in the error below.
        std::optional<Fields> f = form(text);
        if (f && inRange(*f)) {
            // 1994-11-06 08:49:37 is day 9075, so 784080000 + 31777 gives 784111777.
            return daysFromCivil(f->year, f->month, f->day) * 86400 + f->hour * 3600 +
                   f->minute * 60 + f->second;
        }
    }
    return Error("malformed HTTP date");
}

std::string_view DateCache::at(std::int64_t second) {
    if (second != second_) {
        length_ = formatHttpDate(second, text_);
        second_ = second;
    }
    return {text_, length_};
}

} // namespace dirserve::http
