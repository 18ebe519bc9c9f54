// The meaning of a request head's fields (RFC 9110 and RFC 9112): Host,
// Content-Length and Transfer-Encoding (how the body is framed), Expect and
// Connection, and which versions and request forms are served. Reads header
// fields the head syntax has already accepted, and says which fault, if any,
// decides the reply.
#pragma once

#include <string_view>
#include <vector>

#include "httpserver/protocol/http_message.h"
#include "httpserver/protocol/request_head.h"

namespace dirserve::http {

// Fills the fields of head beyond the request line (body framing, content
// length, Expect, Connection, preface, ambiguous framing) from headers, the
// head's fields in the order sent; head's method, target and version are set
// already. Returns the first fault, checked in this order (it decides the
// reply of a head with several): two different Content-Length values (400);
// two Host fields (400); on HTTP/1.1 and later a Transfer-Encoding other than
// one "chunked" (501); a Content-Length not a decimal up to 2^63-1 (400); a
// major version other than 1, but for "PRI * HTTP/2.0" (505); no Host on
// HTTP/1.1 and later, but for the preface and CONNECT (missingHost); a Host
// with bytes a host cannot hold (malformedHost). none: the head is served;
// after a fault head is only partly filled.
HeadFault readHeadMeaning(const std::vector<HeaderField>& headers, RequestHead& head);

// True when the comma-separated list value holds token, letter case ignored.
bool hasToken(std::string_view value, std::string_view token);

} // namespace dirserve::http
