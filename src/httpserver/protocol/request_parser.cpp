// The request head read in one pass over its lines: each line is found by
// its line feed, the line after it tells whether the head ends there, and
// the request line, the target and each header field are checked and given
// their meaning as they are found. Faults are remembered in the order the
// layers refuse them, and reported once the head's end and size are known.
#include "httpserver/protocol/request_parser.h"

#include <cstring>

#include "httpserver/protocol/head_syntax.h"

namespace dirserve::http {

HeadParse parseRequestHead(std::string_view data, bool skipLeadingBreaks, RequestHead& head,
                           std::vector<HeaderField>& headers, std::size_t resumeAt) {
    // head is cleared only once a line is in: a connection asks before each
    // read, and most of those asks find nothing yet.
    headers.clear();
    std::size_t start = 0;
    switch (findRequestLine(data, skipLeadingBreaks, start)) {
    case HeadStatus::incomplete:
        return HeadParse{};
    case HeadStatus::malformed:
        head.reset();
        return malformedHead(HeadFault::badRequest);
    case HeadStatus::complete:
        break;
    }
    // A head that came in pieces: the part searched before holds no end, so
    // the lines are walked only once the end is in.
    if (resumeAt > start && findHeadEnd(data, resumeAt) == std::string_view::npos) {
        return headNotEnded(data, start);
    }

    const char* base = data.data();
    const std::size_t size = data.size();
    auto lineFeedFrom = [&](std::size_t from) {
        if (from >= size) {
            return std::string_view::npos;
        }
        const void* hit = std::memchr(base + from, '\n', size - from);
        return hit == nullptr ? std::string_view::npos
                              : static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    };

    // A head without its end yet leaves nothing of the walk behind.
    auto notEnded = [&] {
        head.reset();
        headers.clear();
        return headNotEnded(data, start);
    };

    std::size_t lf = lineFeedFrom(start);
    if (lf == std::string_view::npos) {
        return headNotEnded(data, start);
    }
    head.reset();
    RequestLine line;
    bool malformed = !readRequestLine(withoutCr(data.substr(start, lf - start)), line);
    if (!malformed) {
        head.method = line.method;
        head.target = line.target;
        head.versionMajor = line.versionMajor;
        head.versionMinor = line.versionMinor;
        malformed = !parseRequestTarget(head.target, head.method, head.rawPath, head.rawQuery,
                                        head.pathEscaped);
    }

    FieldMeaning meaning(head);
    std::size_t end = 0;
    for (;;) {
        const std::size_t next = lf + 1;
        if (next < size && base[next] == '\n') {
            end = next + 1;
            break;
        }
        if (next + 1 < size && base[next] == '\r' && base[next + 1] == '\n') {
            end = next + 2;
            break;
        }
        lf = lineFeedFrom(next);
        if (lf == std::string_view::npos) {
            return notEnded();
        }
        // After a malformed line only the end is looked for.
        if (!malformed) {
            HeaderField field;
            malformed = !readHeaderLine(withoutCr(data.substr(next, lf - next)), field);
            if (!malformed) {
                headers.push_back(field);
                meaning.take(field.name, field.value);
            }
        }
    }

    if (end - start > kMaxRequestHeadBytes) {
        return malformedHead(HeadFault::tooLarge);
    }
    if (malformed) {
        return malformedHead(HeadFault::badRequest);
    }
    if (HeadFault fault = meaning.finish(headers.empty()); fault != HeadFault::none) {
        return malformedHead(fault);
    }
    HeadParse r;
    r.status = HeadStatus::complete;
    r.consumed = end;
    return r;
}

} // namespace dirserve::http
