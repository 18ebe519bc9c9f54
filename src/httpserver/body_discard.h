// Reading and dropping the body of a request that the handler did not read,
// so that the next request on the connection can be read after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "httpserver/connection_host.h"
#include "httpserver/request_parser.h"

namespace dirserve::http {

// The body to drop: its framing, and the input already received after the
// head, of which `taken` bytes turn out to belong to the body.
struct UnreadBody {
    BodyFraming framing = BodyFraming::none;
    std::uint64_t contentLength = 0;
    std::string_view buffered;
    std::size_t taken = 0;
};

// Reads and drops the rest of the body from the socket, never reading beyond
// its end: whatever follows it stays in the socket or in `buffered`. True when
// the body ended and held less than limit bytes of data; false when it holds
// limit bytes or more, is malformed, or the client stopped sending it, after
// which nothing more on the connection can be read.
bool discardRequestBody(int fd, UnreadBody& body, std::uint64_t limit, ConnectionHost& host);

} // namespace dirserve::http
