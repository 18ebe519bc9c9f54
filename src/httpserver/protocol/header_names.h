// The header names the server knows by number, in one table that gives each
// its number on each side: among the request headers that the reading of a
// head picks out or reads itself, and among the reply headers that have a
// slot of their own in the reply's header map. From the table follow the
// names by number and each side's lookup of a name (name_index.h); the
// checks below are what that lookup, the head's reading and the map rely on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "httpserver/protocol/name_index.h"

namespace dirserve::http {

// The request headers the file service reads (the host it was sent to, the
// conditions and ranges), picked out while the head's fields are read so
// that no one searches for them.
enum class RequestHeaderId : std::uint8_t {
    ifMatch,
    ifNoneMatch,
    ifModifiedSince,
    ifUnmodifiedSince,
    ifRange,
    range,
    host,
    count,
};

// The request headers only the server reads (the body's framing, Expect and
// Connection), numbered on after the picked-out ones.
enum class ServerHeaderId : std::uint8_t {
    expect = static_cast<std::uint8_t>(RequestHeaderId::count),
    connection,
    contentLength,
    transferEncoding,
};

// The header names the server and the file service set on most replies,
// known by number so that finding them compares no text. Numbered in the
// byte order of their canonical names, from 1 on: other is every other name.
enum class HeaderId : std::uint8_t {
    other,
    acceptRanges,
    cacheControl,
    connection,
    contentLength,
    contentType,
    date,
    etag,
    lastModified,
    transferEncoding,
};

// Every known name, in byte order, with its number in requests and in
// replies.
inline constexpr KnownName kKnownHeaders[] = {
    {"Accept-Ranges", kUnnumbered, HeaderId::acceptRanges},
    {"Cache-Control", kUnnumbered, HeaderId::cacheControl},
    {"Connection", ServerHeaderId::connection, HeaderId::connection},
    {"Content-Length", ServerHeaderId::contentLength, HeaderId::contentLength},
    {"Content-Type", kUnnumbered, HeaderId::contentType},
    {"Date", kUnnumbered, HeaderId::date},
    {"Etag", kUnnumbered, HeaderId::etag},
    {"Expect", ServerHeaderId::expect, kUnnumbered},
    {"Host", RequestHeaderId::host, kUnnumbered},
    {"If-Match", RequestHeaderId::ifMatch, kUnnumbered},
    {"If-Modified-Since", RequestHeaderId::ifModifiedSince, kUnnumbered},
    {"If-None-Match", RequestHeaderId::ifNoneMatch, kUnnumbered},
    {"If-Range", RequestHeaderId::ifRange, kUnnumbered},
    {"If-Unmodified-Since", RequestHeaderId::ifUnmodifiedSince, kUnnumbered},
    {"Last-Modified", kUnnumbered, HeaderId::lastModified},
    {"Range", RequestHeaderId::range, kUnnumbered},
    {"Transfer-Encoding", ServerHeaderId::transferEncoding, HeaderId::transferEncoding},
};

// The number of request header names read, and of HeaderIds (other
// included).
inline constexpr std::size_t kReadHeaderCount =
    static_cast<std::size_t>(ServerHeaderId::transferEncoding) + 1;
inline constexpr std::size_t kHeaderIdCount =
    static_cast<std::size_t>(HeaderId::transferEncoding) + 1;

static_assert(numberedOnce(kKnownHeaders, Side::request, 0, kReadHeaderCount));
static_assert(numberedOnce(kKnownHeaders, Side::reply, 1, kHeaderIdCount - 1));
static_assert(lettersAndDashes(kKnownHeaders));
static_assert(toldApartByOneLetter(kKnownHeaders, Side::request));
static_assert(toldApartByOneLetter(kKnownHeaders, Side::reply));
// The map writes its slots out in the order of their numbers, which is so
// the byte order of the names.
static_assert(inByteOrder(kKnownHeaders));
static_assert(numbersRise(kKnownHeaders, Side::reply));

inline constexpr NameIndex kRequestHeaderIndex(kKnownHeaders, Side::request);
inline constexpr NameIndex kReplyHeaderIndex(kKnownHeaders, Side::reply);

constexpr std::string_view headerName(RequestHeaderId id) {
    return kKnownHeaders[kRequestHeaderIndex.rowOf(static_cast<std::uint8_t>(id))].text;
}

// The canonical name of id; "" for other.
constexpr std::string_view headerName(HeaderId id) {
    return id == HeaderId::other
               ? std::string_view()
               : kKnownHeaders[kReplyHeaderIndex.rowOf(static_cast<std::uint8_t>(id))].text;
}

// The number of name (letter case ignored); other for the names not listed.
inline HeaderId headerIdOf(std::string_view name) {
    const std::uint8_t number = kReplyHeaderIndex.find(name);
    return number == kReplyHeaderIndex.kNone ? HeaderId::other : static_cast<HeaderId>(number);
}

} // namespace dirserve::http
