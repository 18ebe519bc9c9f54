// Parsing of HTTP/1.x request heads. Pure
// functions over byte views: nothing is read from a socket, and the results
// point into the bytes given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "httpserver/http_server.h"
#include "httpserver/request_head.h"
#include "httpserver/request_target.h"

namespace dirserve::http {

// Parses the request head at the start of data. skipLeadingBreaks allows up
// to four CR or LF bytes before the request line (after a POST). resumeAt is
// a previous result's resumeAt for the same, longer, data. Fills head and
// headers (cleared first; allocates only when the reused vector must grow).
HeadParse parseRequestHead(std::string_view data, bool skipLeadingBreaks, RequestHead& head,
                           std::vector<HeaderField>& headers, std::size_t resumeAt = 0);

// True when the comma-separated list value holds token, letter case ignored.
bool hasToken(std::string_view value, std::string_view token);

} // namespace dirserve::http
