/*
 * Turns the raw bytes of a request head into a RequestHead and a list of header fields, or into a
 * fault that picks the error reply. parseRequestHead first looks for the empty line that ends the
 * head and splits no line before it is there; an incomplete result carries resumeAt, so that the
 * next call over the grown data need not search from the start again. Once the head is whole, the
 * request line is split and the fields are gathered in one pass. The rules that span several
 * fields (framing, version, Host) are judged after that pass.
 */
#include "httpserver/request_parser.h"

#include <cstring>
#include <optional>

#include "base/ascii.h"

namespace dirserve::http {

namespace {

// Takes exactly one digit on each side of the dot: HTTP/1.10 has nine bytes and fails here, while
// HTTP/3.0 passes and is left to the version rule in parseRequestHead.
bool parseVersion(std::string_view v, RequestHead& head) {
    if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[5] < '0' || v[5] > '9' || v[6] != '.' ||
        v[7] < '0' || v[7] > '9') {
        return false;
    }
    head.versionMajor = v[5] - '0';
    head.versionMinor = v[7] - '0';
    return true;
}

// Host header values: letters, digits and these 19 characters.
bool validHostHeader(std::string_view v) {
    for (char c : v) {
        auto u = static_cast<unsigned char>(c);
        if (!isAlnum(static_cast<char>(u)) && std::strchr("!$%&'()*+,-.:;=[]_~", u) == nullptr) {
            return false;
        }
        // strchr also matches the terminator of its list, so a zero byte gets past the test above
        // and needs its own.
        if (u == 0) {
            return false;
        }
    }
    return true;
}

bool parseContentLength(std::string_view v, std::uint64_t& out) {
    std::optional<std::uint64_t> n = parseDecimalLength(v, 19);
    // Keeps the length within a signed 64-bit integer: 9223372036854775808 is refused although it
    // fits the unsigned type.
    if (!n || *n > static_cast<std::uint64_t>(INT64_MAX)) {
        return false;
    }
    out = *n;
    return true;
}

std::string_view stripCr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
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
        // In "GET / HTTP/1.1" followed by CR LF CR LF, the first line feed is at 15, CR and LF
        // follow at 16 and 17, and the result is 18.
        if (lf + 2 < size && base[lf + 1] == '\r' && base[lf + 2] == '\n') {
            return lf + 3;
        }
        from = lf + 1;
    }
    return std::string_view::npos;
}

HeadParse fail(HeadFault fault) {
    HeadParse r;
    r.status = HeadStatus::malformed;
    r.fault = fault;
    return r;
}

} // namespace

bool hasToken(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        std::size_t comma = value.find(',');
        // List elements are compared whole, and without a comma substr takes the rest. For
        // "keep-alive, Close" and the token close, the second round compares " Close" without its
        // blank and matches.
        if (equalsIgnoreCase(trimBlanks(value.substr(0, comma)), token)) {
            return true;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        value.remove_prefix(comma + 1);
    }
    return false;
}

// head and headers are rebuilt on each call and may be left partly filled when the head is
// malformed, so they are meaningful only once the status is complete.
HeadParse parseRequestHead(std::string_view data, bool skipLeadingBreaks, RequestHead& head,
                           std::vector<HeaderField>& headers, std::size_t resumeAt) {
    head = RequestHead();
    headers.clear();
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
        return fail(HeadFault::badRequest);
    }
    if (start + 1 < data.size() && data[start] == '\r' && data[start + 1] == '\n') {
        return fail(HeadFault::badRequest);
    }

    std::size_t end = findHeadEnd(data, resumeAt > start ? resumeAt : start);
    if (end == std::string_view::npos) {
        // An unfinished head that already has the full limit needs at least one more byte and
        // cannot fit; a finished one of exactly the limit is accepted below.
        if (data.size() - start >= kMaxRequestHeadBytes) {
            return fail(HeadFault::tooLarge);
        }
        HeadParse r;
        // A line feed in the last two bytes may still turn out to begin the ending, so the next
        // search starts there. With 17 bytes of an 18-byte head ending in CR LF CR LF, that is
        // offset 15, the line feed before the missing end.
        r.resumeAt = data.size() >= start + 2 ? data.size() - 2 : start;
        return r;
    }
    if (end - start > kMaxRequestHeadBytes) {
        return fail(HeadFault::tooLarge);
    }

    std::string_view text = data.substr(start, end - start);
    // findHeadEnd has found the ending, so this search and those in the loop below find a line
    // feed each time, and the empty line closing text stops the loop.
    std::size_t lineEnd = text.find('\n');
    std::string_view requestLine = stripCr(text.substr(0, lineEnd));
    text.remove_prefix(lineEnd + 1);

    std::size_t sp1 = requestLine.find(' ');
    if (sp1 == std::string_view::npos) {
        return fail(HeadFault::badRequest);
    }
    // Whatever follows the second space counts as the version, so a further space, as in "GET /a b
    // HTTP/1.1", makes parseVersion fail.
    std::size_t sp2 = requestLine.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) {
        return fail(HeadFault::badRequest);
    }
    head.method = requestLine.substr(0, sp1);
    head.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    if (!parseVersion(requestLine.substr(sp2 + 1), head) || !isToken(head.method) ||
        !parseRequestTarget(head.target, head.method, head.rawPath, head.rawQuery)) {
        return fail(HeadFault::badRequest);
    }

    std::size_t hostCount = 0;
    std::string_view host;
    std::size_t teCount = 0;
    std::string_view te;
    bool haveLength = false;
    std::string_view length;
    bool haveExpect = false;
    bool haveConnection = false;
    for (;;) {
        lineEnd = text.find('\n');
        std::string_view line = stripCr(text.substr(0, lineEnd));
        text.remove_prefix(lineEnd + 1);
        if (line.empty()) {
            break;
        }
        // Folded continuation lines are refused rather than joined.
        if (line.front() == ' ' || line.front() == '\t') {
            return fail(HeadFault::badRequest);
        }
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            return fail(HeadFault::badRequest);
        }
        // The name is not trimmed, so a blank before the colon stays in it and is judged by
        // isToken.
        std::string_view name = line.substr(0, colon);
        std::string_view value = trimBlanks(line.substr(colon + 1));
        if (!isToken(name)) {
            return fail(HeadFault::badRequest);
        }
        for (char c : value) {
            if (isControl(c) && c != '\t') {
                return fail(HeadFault::badRequest);
            }
        }
        headers.push_back(HeaderField{name, value});
        if (equalsIgnoreCase(name, "Host")) {
            ++hostCount;
            host = value;
        } else if (equalsIgnoreCase(name, "Content-Length")) {
            // Repeated lengths are compared as text: 5 and 5 pass as one, 5 and 05 are refused.
            if (haveLength && value != length) {
                return fail(HeadFault::badRequest);
            }
            haveLength = true;
            length = value;
        } else if (equalsIgnoreCase(name, "Transfer-Encoding")) {
            ++teCount;
            te = value;
        } else if (equalsIgnoreCase(name, "Expect")) {
            // The first Expect field decides. An empty one sets neither flag, yet still shuts out
            // those after it.
            if (!haveExpect && !value.empty()) {
                head.expectContinue = hasToken(value, "100-continue");
                head.expectOther = !head.expectContinue;
            }
            haveExpect = true;
        } else if (equalsIgnoreCase(name, "Connection")) {
            if (!haveConnection) {
                head.connectionClose = hasToken(value, "close");
                head.connectionKeepAlive = hasToken(value, "keep-alive");
            }
            haveConnection = true;
        }
    }

    if (hostCount > 1) {
        return fail(HeadFault::badRequest);
    }
    bool http11 = head.atLeastHttp11();
    // From HTTP/1.1 on, a single field saying just chunked is accepted; "gzip, chunked" or a
    // repeated field is refused. In older versions the field does not change the framing and only
    // marks it ambiguous below.
    if (http11 && teCount > 0) {
        if (teCount > 1 || !equalsIgnoreCase(te, "chunked")) {
            return fail(HeadFault::unsupportedTransferEncoding);
        }
        head.body = BodyFraming::chunked;
    }
    if (haveLength) {
        // This also runs for a chunked body, so a malformed length is refused there too. A length
        // of 0 leaves the framing at none.
        if (!parseContentLength(length, head.contentLength)) {
            return fail(HeadFault::badRequest);
        }
        if (head.body == BodyFraming::none && head.contentLength > 0) {
            head.body = BodyFraming::contentLength;
        }
    }
    if (head.body == BodyFraming::chunked) {
        head.contentLength = 0; // the chunked coding overrides any length
    }
    head.ambiguousFraming =
        (head.body == BodyFraming::chunked && haveLength) || (!http11 && teCount > 0);
    bool priStar = head.method == "PRI" && head.target == "*";
    // Version 2.0 gets through only as PRI *, the opening of the HTTP/2 connection preface, and
    // counts as the preface only without header fields.
    if (head.versionMajor != 1 && !(head.versionMajor == 2 && head.versionMinor == 0 && priStar)) {
        return fail(HeadFault::unsupportedVersion);
    }
    head.preface = priStar && head.versionMajor == 2 && headers.empty();
    if (http11 && hostCount == 0 && !head.preface && head.method != "CONNECT") {
        return fail(HeadFault::missingHost);
    }
    // An empty Host value passes, since validHostHeader finds no character to refuse in it.
    if (hostCount == 1 && !validHostHeader(host)) {
        return fail(HeadFault::malformedHost);
    }

    HeadParse r;
    r.status = HeadStatus::complete;
    // Counted from the start of data, skipped line breaks included, so the caller finds the body
    // at this offset.
    r.consumed = end;
    return r;
}

} // namespace dirserve::http
