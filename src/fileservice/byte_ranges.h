// Byte ranges (RFC 7233): parsing "Range", planning the 200, 206 or 416 reply,
// and the multipart/byteranges body.
#pragma once

#include <cstdint>
#include <string_view>

#include "httpserver/http_server.h"

namespace dirserve::fileservice {

// One selected range: 0 <= start < size and 1 <= length <= size - start.
struct ByteRange {
    std::int64_t start = 0;
    std::int64_t length = 0;
};

} // namespace dirserve::fileservice
