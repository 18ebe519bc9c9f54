// The request head read layer by layer: the syntax finds the head and splits
// its lines, the target's form is checked, and the header fields are given
// their meaning. Each layer refuses what it cannot take, in that order.
#include "httpserver/protocol/request_parser.h"

#include "httpserver/protocol/head_syntax.h"

namespace dirserve::http {

HeadParse parseRequestHead(std::string_view data, bool skipLeadingBreaks, RequestHead& head,
                           std::vector<HeaderField>& headers, std::size_t resumeAt) {
    head = RequestHead();
    headers.clear();
    std::string_view text;
    HeadParse found = findRequestHead(data, skipLeadingBreaks, resumeAt, text);
    if (found.status != HeadStatus::complete) {
        return found;
    }

    RequestLine line;
    if (!readRequestLine(text, line)) {
        return malformedHead(HeadFault::badRequest);
    }
    head.method = line.method;
    head.target = line.target;
    head.versionMajor = line.versionMajor;
    head.versionMinor = line.versionMinor;
    if (!parseRequestTarget(head.target, head.method, head.rawPath, head.rawQuery) ||
        !readHeaderLines(text, headers)) {
        return malformedHead(HeadFault::badRequest);
    }
    if (HeadFault fault = readHeadMeaning(headers, head); fault != HeadFault::none) {
        return malformedHead(fault);
    }
    return found;
}

} // namespace dirserve::http
