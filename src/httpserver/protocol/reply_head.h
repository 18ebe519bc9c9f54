// The head of a reply as it goes on the wire: the status line, the handler's
// headers in ascending byte order of their names with their values made safe,
// and the headers the server adds, in their fixed order.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/byte_buffer.h"
#include "httpserver/protocol/header_map.h"
#include "httpserver/protocol/http_date.h"
#include "httpserver/protocol/reply_framing.h"

namespace dirserve::http {

struct ReplyHead {
    bool http11 = true;
    int status = 200;
    // The handler's headers as they stood when the status was sent.
    const HeaderMap* headers = nullptr;
    const FramingDecision* framing = nullptr;
    // The value of an added "Content-Length".
    std::uint64_t length = 0;
    // The second the reply is made in (seconds since the epoch), written as
    // its "Date".
    std::int64_t second = 0;
};

// Appends the head to out. A handler's header is left out when its name could
// not form a header line, when it is "Transfer-Encoding", "Content-Length" on
// a reply without body, "Content-Type" on a 304, or a "Connection" the
// framing drops. "Date" shows head.second, formatted through dates, unless
// the handler set it. sorted is scratch storage, reused across calls.
void renderReplyHead(ByteBuffer& out, const ReplyHead& head, DateCache& dates,
                     std::vector<const HeaderMap::Entry*>& sorted);

} // namespace dirserve::http
