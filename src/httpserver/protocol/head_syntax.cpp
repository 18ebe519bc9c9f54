// How a request head is found and split into lines: the skipping of line
// breaks after a POST, the search for the empty line (resumable, so a head
// arriving in pieces is not searched again from its start), and the shapes
// of the request line and the header lines.
#include "httpserver/protocol/head_syntax.h"

#include <cstring>

#include "base/ascii.h"
#include "base/byte_scan.h"

namespace dirserve::http {

namespace {

std::string_view stripCr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

// Removes the line at the front of text (which holds a line feed) and
// returns it without its line end.
std::string_view takeLine(std::string_view& text) {
    std::size_t lineEnd = text.find('\n');
    std::string_view line = stripCr(text.substr(0, lineEnd));
    text.remove_prefix(lineEnd + 1);
    return line;
}

bool parseVersion(std::string_view v, RequestLine& line) {
    if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[5] < '0' || v[5] > '9' || v[6] != '.' ||
        v[7] < '0' || v[7] > '9') {
        return false;
    }
    line.versionMajor = v[5] - '0';
    line.versionMinor = v[7] - '0';
    return true;
}

// Offset just past the empty line that ends the head, searching for line
// feeds from `from` on; npos when the head is not complete yet.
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

} // namespace

HeadParse findRequestHead(std::string_view data, bool skipLeadingBreaks, std::size_t resumeAt,
                          std::string_view& text) {
    std::size_t start = 0;
    if (skipLeadingBreaks) {
        while (start < 4 && start < data.size() && (data[start] == '\r' || data[start] == '\n')) {
            ++start;
        }
        if (start == data.size() && start < 4) {
            return HeadParse{}; // still deciding how many to skip
        }
    }
    // An empty line where the request line is due.
    if (start < data.size() && data[start] == '\n') {
        return malformedHead(HeadFault::badRequest);
    }
    if (start + 1 < data.size() && data[start] == '\r' && data[start + 1] == '\n') {
        return malformedHead(HeadFault::badRequest);
    }

    std::size_t end = findHeadEnd(data, resumeAt > start ? resumeAt : start);
    if (end == std::string_view::npos) {
        if (data.size() - start >= kMaxRequestHeadBytes) {
            return malformedHead(HeadFault::tooLarge);
        }
        HeadParse r;
        r.resumeAt = data.size() >= start + 2 ? data.size() - 2 : start;
        return r;
    }
    if (end - start > kMaxRequestHeadBytes) {
        return malformedHead(HeadFault::tooLarge);
    }

    text = data.substr(start, end - start);
    HeadParse r;
    r.status = HeadStatus::complete;
    r.consumed = end;
    return r;
}

bool readRequestLine(std::string_view& text, RequestLine& line) {
    std::string_view requestLine = takeLine(text);
    std::size_t sp1 = requestLine.find(' ');
    if (sp1 == std::string_view::npos) {
        return false;
    }
    std::size_t sp2 = requestLine.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) {
        return false;
    }
    line.method = requestLine.substr(0, sp1);
    line.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    return parseVersion(requestLine.substr(sp2 + 1), line) && isToken(line.method);
}

bool readHeaderLines(std::string_view text, std::vector<HeaderField>& headers) {
    for (;;) {
        std::string_view line = takeLine(text);
        if (line.empty()) {
            return true;
        }
        // Folded continuation lines are refused rather than joined.
        if (line.front() == ' ' || line.front() == '\t') {
            return false;
        }
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            return false;
        }
        std::string_view name = line.substr(0, colon);
        std::string_view value = trimBlanks(line.substr(colon + 1));
        if (!isToken(name)) {
            return false;
        }
        if (anyByteBelowOrOf(value, 0x20, 0x7f)) {
            for (char c : value) {
                if (isControl(c) && c != '\t') {
                    return false;
                }
            }
        }
        headers.push_back(HeaderField{name, value});
    }
}

} // namespace dirserve::http
