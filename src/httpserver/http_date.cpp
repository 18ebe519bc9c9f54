/*
 * Turns Unix seconds into HTTP date text by integer arithmetic alone. formatHttpDate splits the
 * seconds into a day number and a second of the day, civilFromDays derives year, month and day
 * from the former, and the put helpers write digits and return the position after them. Both
 * splits round down, so times before 1970 work too.
 */
#include "httpserver/http_date.h"

namespace dirserve::http {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// C++ division truncates towards zero, so an inexact negative quotient is lowered by one: second
// -1 falls on day -1, leaving 86399 as its second of the day.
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
    // Leaves out the leap days before dividing by 365. On the era's last day this gives (146096 -
    // 100 + 4 - 1) / 365 = 399; without the last term it would be 400.
    std::uint64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365; // [0, 399]
    std::uint64_t dayOfYear =
        dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100); // [0, 365]
    // Counting from March puts the leap day at the year's end. 1970-01-01 has dayOfYear 306, so mp
    // is 10, which maps to month 1.
    std::uint64_t mp = (5 * dayOfYear + 2) / 153;                       // March-based month
    auto day = static_cast<unsigned>(dayOfYear - (153 * mp + 2) / 5 + 1);
    auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close the March-based year, hence the added one: 369 + 4 * 400 + 1 =
    // 1970.
    std::int64_t year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

char* putTwo(char* p, unsigned v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}

// The year with at least four digits, and a minus sign before negative ones.
char* putYear(char* p, std::int64_t year) {
    // One is added before negating because the lowest int64 value has no positive counterpart.
    std::uint64_t magnitude =
        year < 0 ? static_cast<std::uint64_t>(-(year + 1)) + 1 : static_cast<std::uint64_t>(year);
    if (year < 0) {
        *p++ = '-';
    }
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    // Digits are stored lowest first, so zeros appended here are written in front: 5 becomes 0005.
    while (n < 4) {
        digits[n++] = '0';
    }
    while (n > 0) {
        *p++ = digits[--n];
    }
    return p;
}

} // namespace

std::size_t formatHttpDate(std::int64_t unixSeconds, char* out) {
    static constexpr char kWeekdays[7][4] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::int64_t days = floorDiv(unixSeconds, kSecondsPerDay);
    auto secondOfDay = static_cast<unsigned>(unixSeconds - days * kSecondsPerDay);
    CivilDate date = civilFromDays(days);
    auto weekday =
        static_cast<std::size_t>(days - floorDiv(days, 7) * 7); // 1970-01-01 was a Thursday

    char* p = out;
    for (int i = 0; i < 3; ++i) {
        *p++ = kWeekdays[weekday][i];
    }
    *p++ = ',';
    *p++ = ' ';
    p = putTwo(p, date.day);
    *p++ = ' ';
    for (int i = 0; i < 3; ++i) {
        *p++ = kMonths[date.month - 1][i];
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
    // No terminating null is written; callers must use this length.
    return static_cast<std::size_t>(p - out);
}

std::string formatHttpDate(std::int64_t unixSeconds) {
    char buf[kMaxHttpDateLength];
    return std::string(buf, formatHttpDate(unixSeconds, buf));
}

} // namespace dirserve::http
