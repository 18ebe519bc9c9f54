// How a request head is found and split into lines: the skipping of line
// breaks after a POST, the search for the empty line (resumable, so a head
// arriving in pieces is not searched again from its start), and the shapes
// of the request line and the header lines. The parser walks the lines
// itself; these are its pieces.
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

bool readRequestLine(std::string_view requestLine, RequestLine& line) {
    // The method is checked as its end is looked for; the version is the
    // line's last eight bytes, after a space.
    std::size_t sp1 = 0;
    while (sp1 < requestLine.size() && isTokenChar(requestLine[sp1])) {
        ++sp1;
    }
    constexpr std::size_t kVersion = 8;
    if (sp1 == 0 || requestLine.size() < sp1 + 2 + kVersion || requestLine[sp1] != ' ') {
        return false;
    }
    const std::size_t sp2 = requestLine.size() - kVersion - 1;
    if (requestLine[sp2] != ' ') {
        return false;
    }
    line.method = requestLine.substr(0, sp1);
    line.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    return parseVersion(requestLine.substr(sp2 + 1), line);
}

bool readHeaderLine(std::string_view line, HeaderField& field) {
    // The name runs up to the colon and is a token; a folded continuation
    // line (starting with a blank) is refused with it rather than joined.
    std::size_t colon = 0;
    while (colon < line.size() && isTokenChar(line[colon])) {
        ++colon;
    }
    if (colon == 0 || colon == line.size() || line[colon] != ':') {
        return false;
    }
    std::string_view name = line.substr(0, colon);
    std::string_view value = trimBlanks(line.substr(colon + 1));
    if (anyByteBelowOrOf(value, 0x20, 0x7f)) {
        for (char c : value) {
            if (isControl(c) && c != '\t') {
                return false;
            }
        }
    }
    field.name = name;
    field.value = value;
    return true;
}

} // namespace dirserve::http
