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

// Finds the request head at the start of data. skipLeadingBreaks allows up
// to four CR or LF bytes before the request line (after a POST); an empty
// line where the request line is due is refused (badRequest), and so is a
// head longer than kMaxRequestHeadBytes (tooLarge). resumeAt is a previous
// result's resumeAt for the same, longer, data. complete: consumed is the end
// of the empty line, and text is set to the head without the skipped breaks.
HeadParse findRequestHead(std::string_view data, bool skipLeadingBreaks, std::size_t resumeAt,
                          std::string_view& text);

// Reads the request line at the front of text, a head findRequestHead found,
// and removes it from text: a token method, the target and "HTTP/d.d",
// separated by single spaces. false: malformed.
bool readRequestLine(std::string_view& text, RequestLine& line);

// Reads the header lines of text, the rest of a found head after its request
// line, appending each name and value (without surrounding blanks) to
// headers. A line ends with CRLF or a bare LF. false: malformed (a folded
// line, no colon, a name not a token, a control other than tab in a value);
// headers then holds the lines before it.
bool readHeaderLines(std::string_view text, std::vector<HeaderField>& headers);

} // namespace dirserve::http
