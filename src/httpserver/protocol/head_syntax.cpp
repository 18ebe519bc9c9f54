// How a request head is found and split into lines: the skipping of line
// breaks after a POST, the search for the empty line (resumable, so a head
// arriving in pieces is not searched again from its start), and the shapes
// of the request line and the header lines, each read up to its line feed
// in one pass: the bytes that end a target or a value are the ones that
// refuse it, so one search finds both. The parser walks the lines itself;
// these are its pieces.
#include "httpserver/protocol/head_syntax.h"

#include <cstring>

#include "base/ascii.h"
#include "base/byte_scan.h"

namespace dirserve::http {

namespace {

bool parseVersion(std::string_view v, RequestLine& line) {
    if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[5] < '0' || v[5] > '9' || v[6] != '.' ||
        v[7] < '0' || v[7] > '9') {
        return false;
    }
    line.versionMajor = v[5] - '0';
    line.versionMinor = v[7] - '0';
    return true;
}

} // namespace

std::size_t findHeadEnd(std::string_view data, std::size_t from) {
    const char* base = data.data();
    std::size_t size = data.size();
    while (from < size) {
        const void* hit = std::memchr(base + from, '\n', size - from);
        if (hit == nullptr) {
            return std::string_view::npos;
        }
        std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
        if (lf + 1 < size && base[lf + 1] == '\n') {
            return lf + 2;
        }
        if (lf + 2 < size && base[lf + 1] == '\r' && base[lf + 2] == '\n') {
            return lf + 3;
        }
        from = lf + 1;
    }
    return std::string_view::npos;
}

HeadStatus findRequestLine(std::string_view data, bool skipLeadingBreaks, std::size_t& start) {
    start = 0;
    if (skipLeadingBreaks) {
        while (start < 4 && start < data.size() && (data[start] == '\r' || data[start] == '\n')) {
            ++start;
        }
        if (start == data.size() && start < 4) {
            return HeadStatus::incomplete; // still deciding how many to skip
        }
    }
    // An empty line where the request line is due.
    if (start < data.size() && data[start] == '\n') {
        return HeadStatus::malformed;
    }
    if (start + 1 < data.size() && data[start] == '\r' && data[start + 1] == '\n') {
        return HeadStatus::malformed;
    }
    return HeadStatus::complete;
}

HeadParse headNotEnded(std::string_view data, std::size_t start) {
    if (data.size() - start >= kMaxRequestHeadBytes) {
        return malformedHead(HeadFault::tooLarge);
    }
    HeadParse r;
    r.resumeAt = data.size() >= start + 2 ? data.size() - 2 : start;
    return r;
}

std::size_t lineFeedIn(std::string_view text) {
    if (text.empty()) {
        return std::string_view::npos;
    }
    const void* hit = std::memchr(text.data(), '\n', text.size());
    return hit == nullptr ? std::string_view::npos
                          : static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
}

LineEnd readRequestLine(std::string_view text, RequestLine& line) {
    const char* p = text.data();
    const std::size_t n = text.size();
    // Any line without the shape: whether it is malformed or not in yet is
    // told by its line feed.
    auto refused = [text] {
        LineEnd end;
        end.lineFeed = lineFeedIn(text);
        return end;
    };

    std::size_t sp1 = 0;
    if (text.starts_with("GET ")) {
        sp1 = 3;
    } else {
        while (sp1 < n && isTokenChar(p[sp1])) {
            ++sp1;
        }
    }
    const std::size_t target = sp1 + 1;
    if (sp1 == 0 || target >= n || p[sp1] != ' ') {
        return refused();
    }
    // The target runs to the first control, space or DEL, which must be the
    // space before the version: "%" and "?" only tell a path that is not
    // plain.
    std::size_t sp2 = target + firstByteBelowOrOf(p + target, n - target, 0x21, 0x7f, '%', '?');
    const bool plain = p[target] == '/' && (sp2 == n || (p[sp2] != '%' && p[sp2] != '?'));
    if (!plain) {
        sp2 += firstByteBelowOrOf(p + sp2, n - sp2, 0x21, 0x7f);
    }
    constexpr std::size_t kVersion = 8;
    const std::size_t lineEnd = sp2 + 1 + kVersion;
    if (sp2 == target || lineEnd >= n || p[sp2] != ' ' ||
        !parseVersion(text.substr(sp2 + 1, kVersion), line)) {
        return refused();
    }
    LineEnd end;
    if (p[lineEnd] == '\n') {
        end.lineFeed = lineEnd;
    } else if (p[lineEnd] == '\r' && lineEnd + 1 < n && p[lineEnd + 1] == '\n') {
        end.lineFeed = lineEnd + 1;
    } else {
        return refused();
    }
    end.wellFormed = true;
    line.method = text.substr(0, sp1);
    line.target = text.substr(target, sp2 - target);
    line.plainPath = plain;
    return end;
}

LineEnd readHeaderLine(std::string_view text, HeaderField& field) {
    const char* p = text.data();
    const std::size_t n = text.size();
    // The name runs up to the colon and is a token; a folded continuation
    // line (starting with a blank) is refused with it rather than joined.
    std::size_t colon = 0;
    while (colon < n && isTokenChar(p[colon])) {
        ++colon;
    }
    LineEnd end;
    if (colon == 0 || colon == n || p[colon] != ':') {
        end.lineFeed = lineFeedIn(text);
        return end;
    }
    std::size_t from = colon + 1;
    while (from < n && (p[from] == ' ' || p[from] == '\t')) {
        ++from;
    }
    // The value runs to the first control but tab, which must be the line
    // end: a bare CR or any other control in it refuses the line.
    std::size_t stop = from;
    for (;;) {
        stop += firstByteBelowOrOf(p + stop, n - stop, 0x20, 0x7f);
        if (stop == n || p[stop] != '\t') {
            break;
        }
        ++stop;
    }
    if (stop == n) {
        return end; // no line feed yet
    }
    if (p[stop] == '\n') {
        end.lineFeed = stop;
    } else if (p[stop] == '\r' && stop + 1 < n && p[stop + 1] == '\n') {
        end.lineFeed = stop + 1;
    } else {
        end.lineFeed = lineFeedIn(text.substr(stop));
        if (end.lineFeed != std::string_view::npos) {
            end.lineFeed += stop;
        }
        return end;
    }
    std::size_t valueEnd = stop;
    while (valueEnd > from && (p[valueEnd - 1] == ' ' || p[valueEnd - 1] == '\t')) {
        --valueEnd;
    }
    field.name = text.substr(0, colon);
    field.value = text.substr(from, valueEnd - from);
    end.wellFormed = true;
    return end;
}

} // namespace dirserve::http
