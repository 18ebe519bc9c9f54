// The syntax of an HTTP/1.x request head (RFC 9112 sections 2 to 5): where
// the head starts and ends in the bytes received, its size limit, the words
// of the request line, and the shape of each header line. Nothing here knows
// what a header means; the fields are handed on as name and value. Pure
// functions over byte views: the results point into the bytes given.
#pragma once

#include <cstddef>
#include <string_view>

#include "httpserver/protocol/http_message.h"
#include "httpserver/protocol/request_head.h"

namespace dirserve::http {

// The words of a request line: method and target as sent (the target's
// form is not checked here), and the version number.
struct RequestLine {
    std::string_view method;
    std::string_view target;
    int versionMajor = 1;
    int versionMinor = 1;
    // The target starts with "/" and holds no "%" or "?": it is its own
    // path, and decodes to itself.
    bool plainPath = false;
};

// Where a line read from the start of a text ends: the offset of its line
// feed in that text (npos when the text holds none yet), and whether the
// line has the shape asked for (false when it has none, or none yet).
struct LineEnd {
    std::size_t lineFeed = std::string_view::npos;
    bool wellFormed = false;
};

// Where the request line starts in data: after up to four CR or LF bytes
// when skipLeadingBreaks (after a POST). incomplete: still deciding how many
// to skip; malformed: an empty line where the request line is due.
HeadStatus findRequestLine(std::string_view data, bool skipLeadingBreaks, std::size_t& start);

// Offset just past the empty line that ends the head, searching for line
// feeds from `from` on; npos when the head is not complete yet.
std::size_t findHeadEnd(std::string_view data, std::size_t from);

// The result for data whose head, starting at start, has no end yet: too
// large once it reaches kMaxRequestHeadBytes, otherwise incomplete, with
// where the search for the end resumes.
HeadParse headNotEnded(std::string_view data, std::size_t start);

// The offset of the first line feed in text; npos when it has none.
std::size_t lineFeedIn(std::string_view text);

// Reads the request line at the start of text (which runs on to the end of
// the bytes received): a token method, a space, the target, a space,
// "HTTP/d.d" and the line end (CR LF or LF). The target may hold no control,
// space or DEL; parseRequestTarget tells whether its form is one. Each byte
// is looked at once (the target's eight at a time) up to the line feed.
LineEnd readRequestLine(std::string_view text, RequestLine& line);

// Reads the header line at the start of text (which runs on to the end of
// the bytes received, and does not start with an empty line) into name and
// value (without surrounding blanks). Not well formed: a folded line, no
// colon, a name not a token, a control other than tab in the value. The
// value's bytes are looked at eight at a time up to the line feed.
LineEnd readHeaderLine(std::string_view text, HeaderField& field);

} // namespace dirserve::http
