// HTTP dates in the IMF-fixdate form ("Sun, 06 Nov 1994 08:49:37 GMT"),
// always in GMT. Exact for every year the form can hold; no locale, no time
// zone state, safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace dirserve::http {

// Longest text formatHttpDate can produce (a year of up to 11 digits with sign).
inline constexpr std::size_t kMaxHttpDateLength = 40;

// Writes the date of unixSeconds (seconds since 1970-01-01 00:00:00 UTC) into
// out, which holds at least kMaxHttpDateLength bytes; returns the length
// written (29 for four-digit years).
std::size_t formatHttpDate(std::int64_t unixSeconds, char* out);

std::string formatHttpDate(std::int64_t unixSeconds);

} // namespace dirserve::http
