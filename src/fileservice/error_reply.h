// The plain-text error reply that the file service's parts share.
#pragma once

#include <string_view>

#include "httpserver/handler.h"

namespace dirserve::fileservice {

// A plain-text error reply: text and a line feed as body, with status. With
// clearHeaders, "Cache-Control", "Content-Encoding", "Etag" and
// "Last-Modified" are removed first; "Content-Length" always is.
void replyError(http::ResponseWriter& reply, std::string_view text, int status, bool clearHeaders);

} // namespace dirserve::fileservice
