// The request head read in one pass over its lines: each line is read up to
// its line feed, which its reading finds as it checks the line's bytes; the
// byte after it tells whether the head ends there; the target and each
// header field are checked and given their meaning as they are found.
// Faults are remembered in the order the layers refuse them, and reported
// once the head's end and size are known.
#include "httpserver/protocol/request_parser.h"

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
    RequestLine line;
    LineEnd lineEnd = readRequestLine(std::string_view(base + start, size - start), line);
    if (lineEnd.lineFeed == std::string_view::npos) {
        return headNotEnded(data, start);
    }
    std::size_t lf = start + lineEnd.lineFeed;
    head.reset();
    bool malformed = !lineEnd.wellFormed;
    if (!malformed) {
        head.method = line.method;
        head.target = line.target;
        head.versionMajor = line.versionMajor;
        head.versionMinor = line.versionMinor;
        if (line.plainPath) {
            // The usual target, which the line's reading has looked at whole.
            head.rawPath = line.target;
            head.pathEscaped = false;
        } else {
            malformed = !parseRequestTarget(head.target, head.method, head.rawPath, head.rawQuery,
                                            head.pathEscaped);
        }
    }

    // A head without its end yet leaves nothing of the walk behind.
    auto notEnded = [&] {
        head.reset();
        headers.clear();
        return headNotEnded(data, start);
    };

    FieldMeaning meaning(head);
    std::size_t end = 0;
    for (;;) {
        const std::size_t next = lf + 1;
        end = emptyLineAt(data, next);
        if (end != 0) {
            break;
        }
        const std::string_view rest(base + next, size - next);
        std::size_t lineFeed = std::string_view::npos;
        if (malformed) {
            // After a malformed line only the end is looked for.
            lineFeed = lineFeedIn(rest);
        } else {
            HeaderField field;
            const LineEnd fieldEnd = readHeaderLine(rest, field);
            lineFeed = fieldEnd.lineFeed;
            malformed = !fieldEnd.wellFormed;
            if (!malformed) {
                headers.push_back(field);
                if (fieldEnd.host) {
                    meaning.takeHost(field.value);
                } else {
                    meaning.take(field.name, field.value);
                }
            }
        }
        if (lineFeed == std::string_view::npos) {
            return notEnded();
        }
        lf = next + lineFeed;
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
