// The replies the server writes by itself when a request head cannot be
// accepted, and the reason phrases of the status line.
#pragma once

#include <string_view>

#include "httpserver/protocol/request_parser.h"

namespace dirserve::http {

// The complete bytes written for a refused head: status line, the plain-text
// header block with "Connection: close", and the body; no "Date", no
// "Content-Length". HeadFault::none gives the generic 400 reply.
std::string_view ownReplyBytes(HeadFault fault);

// The reason phrase of a status code, or empty for a code without one.
std::string_view reasonPhrase(int status);

} // namespace dirserve::http
