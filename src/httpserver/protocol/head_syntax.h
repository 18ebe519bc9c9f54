// The syntax of an HTTP/1.x request head (RFC 9112 sections 2 to 5): where
// the head starts and ends in the bytes received, its size limit, the words
// of the request line, and the shape of each header line. Nothing here knows
// what a header means; the fields are handed on as name and value. Pure
// functions over byte views: the results point into the bytes given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/ascii.h"
#include "base/byte_scan.h"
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
    // A header line's name is "Host" (told on the way, so that its meaning
    // need not look again).
    bool host = false;
};

// Where the request line starts in data: after up to four CR or LF bytes
// when skipLeadingBreaks (after a POST). incomplete: still deciding how many
// to skip; malformed: an empty line where the request line is due.
inline HeadStatus findRequestLine(std::string_view data, bool skipLeadingBreaks,
                                  std::size_t& start) {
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

// Offset just past the empty line that ends the head, searching for line
// feeds from `from` on; npos when the head is not complete yet.
std::size_t findHeadEnd(std::string_view data, std::size_t from);

// The result for data whose head, starting at start, has no end yet: too
// large once it reaches kMaxRequestHeadBytes, otherwise incomplete, with
// where the search for the end resumes.
HeadParse headNotEnded(std::string_view data, std::size_t start);

// The offset of the first line feed in text; npos when it has none.
inline std::size_t lineFeedIn(std::string_view text) {
    if (text.empty()) {
        return std::string_view::npos;
    }
    const void* hit = std::memchr(text.data(), '\n', text.size());
    return hit == nullptr ? std::string_view::npos
                          : static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
}

// Reads the request line at the start of text (which runs on to the end of
// the bytes received): a token method, a space, the target, a space,
// "HTTP/d.d" and the line end (CR LF or LF). The target may hold no control,
// space or DEL; parseRequestTarget tells whether its form is one (a target
// starting with "/" without "%" or "?" needs no look: plainPath). The
// target is read eight bytes at a time up to the space after it; a line
// without the shape is searched for its line feed.
inline LineEnd readRequestLine(std::string_view text, RequestLine& line);

// Reads the header line at the start of text (which runs on to the end of
// the bytes received, and does not start with an empty line) into name and
// value (without surrounding blanks). Not well formed: a folded line, no
// colon, a name not a token, a control other than tab in the value. The
// value's bytes are looked at eight at a time up to the line feed.
inline LineEnd readHeaderLine(std::string_view text, HeaderField& field);

// The line readers are defined here, so that the parser's walk over the
// lines keeps its place in registers from one line to the next.

namespace head_syntax_detail {

using byte_scan::load2;
using byte_scan::wordOf;

inline constexpr auto kCrLf = static_cast<std::uint16_t>(wordOf("\r\n"));

// Where the line whose last byte before its end is at `at` - 1 (below n)
// has its line feed: at `at` + 1 after a CR, at `at` for a bare LF; npos
// when the bytes there are neither (or not in yet).
inline std::size_t lineEndAt(const char* p, std::size_t n, std::size_t at) {
    if (at + 1 < n && load2(p + at) == kCrLf) {
        return at + 1;
    }
    if (p[at] == '\n') {
        return at;
    }
    return std::string_view::npos;
}

} // namespace head_syntax_detail

// The offset just past the empty line (CR LF or LF) that starts at `at` in
// data, which ends the head; 0 when none starts there (or is not in yet).
inline std::size_t emptyLineAt(std::string_view data, std::size_t at) {
    using namespace head_syntax_detail;
    // A byte above CR starts no empty line: one look passes over a header
    // line.
    if (at < data.size() && static_cast<unsigned char>(data[at]) > '\r') {
        return 0;
    }
    if (at + 1 < data.size() && load2(data.data() + at) == kCrLf) {
        return at + 2;
    }
    if (at < data.size() && data[at] == '\n') {
        return at + 1;
    }
    return 0;
}

inline LineEnd readRequestLine(std::string_view text, RequestLine& line) {
    using namespace head_syntax_detail;
    const char* p = text.data();
    const std::size_t n = text.size();
    LineEnd end;
    std::size_t sp1 = 0;
    constexpr auto kGet = static_cast<std::uint32_t>(wordOf("GET "));
    if (n >= 4 && byte_scan::load4(p) == kGet) {
        sp1 = 3;
    } else {
        while (sp1 < n && isTokenChar(p[sp1])) {
            ++sp1;
        }
    }
    const std::size_t target = sp1 + 1;
    if (sp1 != 0 && target < n && p[sp1] == ' ') {
        // The target runs to the first control, space or DEL, which must be
        // the space before the version: "%" and "?" only tell a path that
        // is not plain.
        std::size_t sp2 = target + firstByteBelowOrOf(p + target, n - target, 0x21, 0x7f, '%', '?');
        const bool plain = p[target] == '/' && (sp2 == n || (p[sp2] != '%' && p[sp2] != '?'));
        if (!plain) {
            sp2 += firstByteBelowOrOf(p + sp2, n - sp2, 0x21, 0x7f);
        }
        // "HTTP/d.d" as one word, its digits (at offsets 5 and 7) masked
        // out and looked at apart.
        constexpr std::size_t kVersion = 8;
        constexpr std::size_t kMajorAt = 5;
        constexpr std::size_t kMinorAt = 7;
        constexpr std::uint64_t kDigits = byte_scan::laneAt(kMajorAt) | byte_scan::laneAt(kMinorAt);
        const std::size_t afterVersion = sp2 + 1 + kVersion;
        if (sp2 != target && afterVersion < n && p[sp2] == ' ') {
            const std::uint64_t v = byte_scan::load(p + sp2 + 1);
            const std::uint64_t major = byte_scan::byteAt(v, kMajorAt) - '0';
            const std::uint64_t minor = byte_scan::byteAt(v, kMinorAt) - '0';
            const std::size_t lf = lineEndAt(p, n, afterVersion);
            constexpr std::uint64_t kHttp = wordOf("HTTP/0.0") & ~kDigits;
            if ((v & ~kDigits) == kHttp && major <= 9 && minor <= 9 &&
                lf != std::string_view::npos) {
                line.method = std::string_view(p, sp1);
                line.target = std::string_view(p + target, sp2 - target);
                line.versionMajor = static_cast<int>(major);
                line.versionMinor = static_cast<int>(minor);
                line.plainPath = plain;
                end.lineFeed = lf;
                end.wellFormed = true;
                return end;
            }
        }
    }
    // Any line without the shape: whether it is malformed or not in yet is
    // told by its line feed.
    end.lineFeed = lineFeedIn(text);
    return end;
}

inline LineEnd readHeaderLine(std::string_view text, HeaderField& field) {
    using namespace head_syntax_detail;
    const char* p = text.data();
    const std::size_t n = text.size();
    LineEnd end;
    // The name runs up to the colon and is a token; a folded continuation
    // line (starting with a blank) is refused with it rather than joined.
    // "Host: ", which comes first from most clients, is told by one word:
    // its first six bytes, the case bit set on its four letters alone.
    constexpr std::string_view kHostStart = "Host: ";
    static_assert(kHostStart.substr(0, 4) == headerName(RequestHeaderId::host));
    constexpr std::uint64_t kHostCase = byte_scan::caseBitsOf(kHostStart);
    constexpr std::uint64_t kHostBytes = byte_scan::firstBytes(kHostStart.size());
    constexpr std::uint64_t kHostFolded = wordOf(kHostStart) | kHostCase;
    std::size_t colon = 0;
    std::size_t from = 0;
    if (n >= 8 && ((byte_scan::load(p) | kHostCase) & kHostBytes) == kHostFolded) {
        colon = 4;
        from = 6;
        end.host = true;
    } else {
        // Letters and "-" a word at a time; any other token bytes (and the
        // last few bytes of the text) one by one, when the run does not end
        // at the colon.
        colon = letterRunLength(p, n);
        if (colon == 0 || colon == n || p[colon] != ':') {
            while (colon < n && isTokenChar(p[colon])) {
                ++colon;
            }
            if (colon == 0 || colon == n || p[colon] != ':') {
                end.lineFeed = lineFeedIn(text);
                return end;
            }
        }
        from = colon + 1;
    }
    while (from < n && (p[from] == ' ' || p[from] == '\t')) {
        ++from;
    }
    // The value runs to the first control but tab, which must be the line
    // end: a bare CR or any other control in it refuses the line.
    std::size_t stop = from + firstByteBelowOrDel(p + from, n - from, 0x20);
    if (stop + 1 < n && load2(p + stop) == kCrLf) {
        end.lineFeed = stop + 1; // the usual end, told first
    } else {
        while (stop < n && p[stop] == '\t') {
            ++stop;
            stop += firstByteBelowOrDel(p + stop, n - stop, 0x20);
        }
        if (stop == n) {
            return end; // no line feed yet
        }
        end.lineFeed = lineEndAt(p, n, stop);
        if (end.lineFeed == std::string_view::npos) {
            const std::size_t rest = lineFeedIn(std::string_view(p + stop, n - stop));
            end.lineFeed = rest == std::string_view::npos ? rest : stop + rest;
            return end;
        }
    }
    // No byte of the value is a control but tab: any up to the space is a
    // blank.
    std::size_t valueEnd = stop;
    while (valueEnd > from && static_cast<unsigned char>(p[valueEnd - 1]) <= ' ') {
        --valueEnd;
    }
    field.name = std::string_view(p, colon);
    field.value = std::string_view(p + from, valueEnd - from);
    end.wellFormed = true;
    return end;
}

} // namespace dirserve::http
