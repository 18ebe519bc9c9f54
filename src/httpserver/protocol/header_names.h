// The header names the server knows by number, each side in one table that
// pairs the numbers with the names: the request headers that the reading of
// a head picks out or reads itself, and the reply headers that have a slot
// of their own in the reply's header map. From each table follow its names
// by number and the lookup of a name (name_index.h); the checks below are
// what that lookup, the head's reading and the map rely on.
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

// Every request header name the reading of a head looks for.
inline constexpr NumberedName kRequestHeaderTable[] = {
    {RequestHeaderId::ifMatch, "If-Match"},
    {RequestHeaderId::ifNoneMatch, "If-None-Match"},
    {RequestHeaderId::ifModifiedSince, "If-Modified-Since"},
    {RequestHeaderId::ifUnmodifiedSince, "If-Unmodified-Since"},
    {RequestHeaderId::ifRange, "If-Range"},
    {RequestHeaderId::range, "Range"},
    {RequestHeaderId::host, "Host"},
    {ServerHeaderId::expect, "Expect"},
    {ServerHeaderId::connection, "Connection"},
    {ServerHeaderId::contentLength, "Content-Length"},
    {ServerHeaderId::transferEncoding, "Transfer-Encoding"},
};
static_assert(numberedInOrder(kRequestHeaderTable, 0));
static_assert(lettersAndDashes(kRequestHeaderTable));
static_assert(toldApartByOneLetter(kRequestHeaderTable));

inline constexpr NameIndex kRequestHeaderIndex(kRequestHeaderTable);

constexpr std::string_view headerName(RequestHeaderId id) {
    return kRequestHeaderTable[static_cast<std::size_t>(id)].text;
}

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

// Every reply header name with a slot in the map, in the order of the
// slots.
inline constexpr NumberedName kReplyHeaderTable[] = {
    {HeaderId::acceptRanges, "Accept-Ranges"},
    {HeaderId::cacheControl, "Cache-Control"},
    {HeaderId::connection, "Connection"},
    {HeaderId::contentLength, "Content-Length"},
    {HeaderId::contentType, "Content-Type"},
    {HeaderId::date, "Date"},
    {HeaderId::etag, "Etag"},
    {HeaderId::lastModified, "Last-Modified"},
    {HeaderId::transferEncoding, "Transfer-Encoding"},
};
static_assert(numberedInOrder(kReplyHeaderTable, 1));
// The map writes its slots out in the order of their numbers, which is so
// the byte order of the names.
static_assert(inByteOrder(kReplyHeaderTable));
static_assert(lettersAndDashes(kReplyHeaderTable));
static_assert(toldApartByOneLetter(kReplyHeaderTable));

inline constexpr NameIndex kReplyHeaderIndex(kReplyHeaderTable);

// The number of HeaderIds, other included.
inline constexpr std::size_t kHeaderIdCount = std::size(kReplyHeaderTable) + 1;

// The canonical name of id; "" for other.
constexpr std::string_view headerName(HeaderId id) {
    return id == HeaderId::other ? std::string_view()
                                 : kReplyHeaderTable[static_cast<std::size_t>(id) - 1].text;
}

// The number of name (letter case ignored); other for the names not listed.
inline HeaderId headerIdOf(std::string_view name) {
    const std::uint8_t number = kReplyHeaderIndex.find(name);
    return number == kReplyHeaderIndex.kNone ? HeaderId::other : static_cast<HeaderId>(number);
}

} // namespace dirserve::http
