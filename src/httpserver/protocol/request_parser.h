// Parsing of HTTP/1.x request heads. Pure
// functions over byte views: nothing is read from a socket, and the results
// point into the bytes given.
//
// The work is done in three layers, which parseRequestHead composes in one
// pass over the head's lines: the head syntax (head_syntax.h), the request
// target (request_target.h) and the meaning of the header fields
// (head_meaning.h). This header brings in the
// shared types (request_head.h), hasToken and appendDecodedPath, so callers
// need only it.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "httpserver/protocol/head_meaning.h"
#include "httpserver/protocol/http_message.h"
#include "httpserver/protocol/request_head.h"
#include "httpserver/protocol/request_target.h"

namespace dirserve::http {

// Parses the request head at the start of data. skipLeadingBreaks allows up
// to four CR or LF bytes before the request line (after a POST). resumeAt is
// a previous result's resumeAt for the same, longer, data. Fills head and
// headers (cleared first; allocates only when the reused vector must grow);
// on an incomplete result headers is empty and head is not to be read.
//
// Faults are found in this order, the first deciding the reply: an empty
// line where the request line is due (400), the head's size (431), the
// request line, the target, the header lines (all 400), then the fields'
// meaning in the order FieldMeaning::finish gives. A head that arrived in
// pieces (resumeAt) is walked once its end is in.
HeadParse parseRequestHead(std::string_view data, bool skipLeadingBreaks, RequestHead& head,
                           std::vector<HeaderField>& headers, std::size_t resumeAt = 0);

} // namespace dirserve::http
