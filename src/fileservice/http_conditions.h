// Validators and the conditional request headers (RFC 7232): writing
// "Last-Modified", evaluating each condition header, and the 304 and 412
// replies that end a request early.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "httpserver/handler.h"

namespace dirserve::fileservice {

// A file's modification time, to the nanosecond. Exactly the epoch counts as
// absent: no "Last-Modified" and no date conditions.
using FileTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// The unset modification time, which only "If-Range" tells apart from the
// epoch. Status reads of real files never give it.
inline constexpr FileTime kUnsetFileTime = FileTime::min();

// The epoch counts as absent, like the unset value.
inline bool isAbsent(FileTime t) {
    return t == kUnsetFileTime || t == FileTime();
}

// The whole seconds since the epoch of t, rounded down.
inline std::int64_t wholeSeconds(FileTime t) {
    return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// modTime as the validator of a reply made in replySecond (see
// ResponseWriter::replySecond): a time within that second, or later (a share
// whose clock runs ahead), counts as unset. Another change within the second
// would carry the same whole second, and a client holding the bytes from
// before it would be told they are current. From the next second on the time
// is a validator as any other.
inline FileTime settledTime(FileTime modTime, std::int64_t replySecond) {
    // Rounded down to its second, modTime is earlier than replySecond exactly
    // when it is earlier than that second's start: no division needed.
    return modTime < FileTime(std::chrono::seconds(replySecond)) ? modTime : kUnsetFileTime;
}

// The outcome of one conditional request header.
enum class ConditionResult { none, isTrue, isFalse };

// Sets "Last-Modified" from modTime unless it is absent.
void writeLastModified(http::ResponseWriter& reply, FileTime modTime);
// The same on headers a reply handed out before its status. The headers
// keep the text of the last date they held: the date of a file served again
// is not formatted again.
inline void writeLastModified(http::HeaderMap& headers, FileTime modTime) {
    if (isAbsent(modTime)) {
        return;
    }
    headers.setDate(http::HeaderId::lastModified, wholeSeconds(modTime));
}

// Sets "Cache-Control: no-cache": a browser may keep the reply but asks
// before each use whether it is still current, and gets a 304 when it is.
// Without it a browser reuses a file's old copy for a tenth of the file's
// age without asking.
void askBeforeReuse(http::ResponseWriter& reply);
inline void askBeforeReuse(http::HeaderMap& headers) {
    headers.setFixed(http::HeaderId::cacheControl, "no-cache");
}

// "If-Modified-Since" for GET and HEAD: isFalse when modTime, to the whole
// second, is not later than the date (the client's copy is current).
ConditionResult evaluateIfModifiedSince(const http::Request& request, FileTime modTime);

// "If-Match" (every method): isTrue when its tag list reaches "*" (the reply
// has no tag of its own to match); isFalse when it ends or is malformed.
ConditionResult evaluateIfMatch(http::ResponseWriter& reply, const http::Request& request);

// "If-Unmodified-Since" (every method): isTrue when modTime, to the whole
// second, is not later than the date.
ConditionResult evaluateIfUnmodifiedSince(const http::Request& request, FileTime modTime);

// "If-None-Match" (every method): isFalse when its tag list matches.
ConditionResult evaluateIfNoneMatch(http::ResponseWriter& reply, const http::Request& request);

// "If-Range" for GET and HEAD: isTrue only for a date in the same whole second
// as modTime, or a tag equal (strongly) to the reply's own.
ConditionResult evaluateIfRange(http::ResponseWriter& reply, const http::Request& request,
                                FileTime modTime);

struct PreconditionOutcome {
    bool done = false;          // a 304 or 412 reply has been sent
    std::string_view rangeText; // the "Range" value to honour; empty for none
};

// The conditional headers in the order of RFC 7232 section 6, for a request
// that sent any of them or a "Range". Sends 412 or 304 and reports done, or
// returns the "Range" value that survives "If-Range".
PreconditionOutcome evaluateConditionHeaders(http::ResponseWriter& reply,
                                             const http::Request& request, FileTime modTime);

// The same for any request: one whose head's reading found none of the
// conditional headers and no "Range" has nothing to evaluate.
inline PreconditionOutcome evaluatePreconditions(http::ResponseWriter& reply,
                                                 const http::Request& request, FileTime modTime) {
    using Id = http::RequestHeaderId;
    constexpr unsigned kConditions =
        1U << static_cast<int>(Id::ifMatch) | 1U << static_cast<int>(Id::ifNoneMatch) |
        1U << static_cast<int>(Id::ifModifiedSince) |
        1U << static_cast<int>(Id::ifUnmodifiedSince) | 1U << static_cast<int>(Id::ifRange) |
        1U << static_cast<int>(Id::range);
    if (request.indexed && (request.known.seen & kConditions) == 0) {
        return {false, {}};
    }
    return evaluateConditionHeaders(reply, request, modTime);
}

// Removes "Content-Type", "Content-Length" and "Content-Encoding" and sends 304.
void replyNotModified(http::ResponseWriter& reply);

} // namespace dirserve::fileservice
