// HTTP dates, always in GMT: written in the IMF-fixdate form ("Sun, 06 Nov
// 1994 08:49:37 GMT"), read in that form and the two obsolete ones. Exact for
// every year the form can hold; no locale, no time zone state, safe on any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace dirserve::http {

// Longest text formatHttpDate can produce (a year of up to 11 digits with sign).
inline constexpr std::size_t kMaxHttpDateLength = 40;

// Writes the date of unixSeconds (seconds since 1970-01-01 00:00:00 UTC) into
// out, which holds at least kMaxHttpDateLength bytes; returns the length
// written (29 for four-digit years).
std::size_t formatHttpDate(std::int64_t unixSeconds, char* out);

std::string formatHttpDate(std::int64_t unixSeconds);

// Reads a date in IMF-fixdate, RFC 850 or asctime form, as seconds since the
// epoch; fails otherwise.
Result<std::int64_t> parseHttpDate(std::string_view text);

// The text of the "Date" header for a second, formatted again only when
// the second differs from the one asked for before.
class DateCache {
  public:
    std::string_view at(std::int64_t second);

  private:
    std::int64_t second_ = INT64_MIN;
    char text_[kMaxHttpDateLength];
    std::size_t length_ = 0;
};

} // namespace dirserve::http
