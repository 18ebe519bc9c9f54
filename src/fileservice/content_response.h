// File content replies: validators, conditional requests (RFC 7232), the
// media type, and handing "Range" to the byte-range logic.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "httpserver/http_date.h"
#include "httpserver/http_server.h"
#include "httpserver/result.h"

namespace dirserve::fileservice {

// A file's modification time, to the nanosecond. Exactly the epoch counts as
// absent: no "Last-Modified" and no date conditions.
using FileTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// The outcome of one conditional request header.
enum class ConditionResult { none, isTrue, isFalse };

using http::formatHttpDate;

// Reads a date in IMF-fixdate, RFC 850 or asctime form; fails otherwise.
Result<std::int64_t> parseHttpDate(std::string_view text);

// Sets "Last-Modified" from modTime unless it is absent.
void writeLastModified(http::ResponseWriter& reply, FileTime modTime);

// "If-Modified-Since" for GET and HEAD: isFalse when modTime, to the whole
// second, is not later than the date (the client's copy is current).
ConditionResult evaluateIfModifiedSince(const http::Request& request, FileTime modTime);

// Removes "Content-Type", "Content-Length" and "Content-Encoding" and sends 304.
void replyNotModified(http::ResponseWriter& reply);

// The complete reply for a regular file open as fd (borrowed: the caller
// closes it after this returns). name is the file's base name, used only for
// its extension.
void sendContent(http::ResponseWriter& reply, const http::Request& request, std::string_view name,
                 FileTime modTime, std::int64_t size, int fd);

} // namespace dirserve::fileservice
