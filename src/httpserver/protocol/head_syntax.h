// The syntax of an HTTP/1.x request head (RFC 9112 sections 2 to 5): where
// the head starts and ends in the bytes received, its size limit, the words
// of the request line, and the shape of each header line. Nothing here knows
// what a header means; the fields are handed on as name and value. Pure
// functions over byte views: the results point into the bytes given.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "httpserver/protocol/http_message.h"
#include "httpserver/protocol/request_head.h"

namespace dirserve::http {

// The words of a request line: method and target as sent (the target is not
// checked here), and the version number.
struct RequestLine {
    std::string_view method;
    std::string_view target;
    int versionMajor = 1;
    int versionMinor = 1;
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

// A line without its line end: a carriage return before the line feed is
// not part of it.
inline std::string_view withoutCr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

// Reads a request line (without its line end): a token method, the target
// and "HTTP/d.d", separated by single spaces. false: malformed. The target
// is all between the method's space and the version's: parseRequestTarget,
// which refuses blanks in it, tells whether it is one.
bool readRequestLine(std::string_view requestLine, RequestLine& line);

// Reads a header line (without its line end, and not empty) into name and
// value (without surrounding blanks). false: malformed (a folded line, no
// colon, a name not a token, a control other than tab in the value).
bool readHeaderLine(std::string_view line, HeaderField& field);

} // namespace dirserve::http
