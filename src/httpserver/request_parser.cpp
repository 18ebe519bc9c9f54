#include "httpserver/request_parser.h"

#include <cstring>
#include <optional>

#include "base/ascii.h"

namespace dirserve::http {

namespace {

// Every "%" starts an escape of two hex digits.
bool validEscapes(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            if (i + 2 >= s.size()) {
                return false;
            }
            if (hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
                return false;
            }
            i += 2;
        }
    }
    return true;
}

bool allDigits(std::string_view s) {
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Bytes a host may hold in a URL authority; others must be escaped.
bool isUrlHostChar(unsigned char c) {
    return isAlnum(c) || (c != 0 && std::strchr("-._~!$&'()*+,;=:[]<>\"", c) != nullptr);
}

bool isUserinfoChar(unsigned char c) {
    return isAlnum(c) || (c != 0 && std::strchr("-._~!$&'()*+,;=:%", c) != nullptr);
}

bool validHostPart(std::string_view host) {
    for (char c : host) {
        if (c != '%' && !isUrlHostChar(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return validEscapes(host);
}

// userinfo@host:port, the host possibly an IP literal in brackets.
bool validAuthority(std::string_view authority) {
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        for (char c : userinfo) {
            if (!isUserinfoChar(static_cast<unsigned char>(c))) {
                return false;
            }
        }
        if (!validEscapes(userinfo)) {
            return false;
        }
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        host = authority.substr(0, close + 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return false;
            }
            port = rest.substr(1);
        }
    } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    return allDigits(port) && validHostPart(host);
}

// Splits a target into its encoded path and query and checks its form: "*",
// an origin-form path, an absolute URL, or (CONNECT) an authority.
bool parseTarget(std::string_view target, std::string_view method, RequestHead& head) {
    head.rawPath = {};
    head.rawQuery = {};
    if (target.empty()) {
        return false;
    }
    for (char c : target) {
        if (isControl(c)) {
            return false;
        }
    }
    if (target == "*") {
        head.rawPath = target;
        return true;
    }
    std::string_view rest = target;
    if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
        head.rawQuery = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    if (target.front() == '/') {
        head.rawPath = rest;
        return validEscapes(rest);
    }
    bool authorityForm = method == "CONNECT";
    if (!authorityForm) {
        std::size_t colon = rest.find(':');
        if (colon == std::string_view::npos || colon == 0 ||
            !((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z'))) {
            return false;
        }
        for (std::size_t i = 1; i < colon; ++i) {
            auto c = static_cast<unsigned char>(rest[i]);
            if (!isAlnum(c) && c != '+' && c != '-' && c != '.') {
                return false;
            }
        }
        rest.remove_prefix(colon + 1);
        if (rest.substr(0, 2) != "//") {
            // A path-only or opaque absolute URL.
            if (!rest.empty() && rest.front() == '/') {
                head.rawPath = rest;
                return validEscapes(rest);
            }
            return validEscapes(rest);
        }
        rest.remove_prefix(2);
    } else {
        // An authority as the whole target: no query belongs to it.
        rest = target;
        head.rawQuery = {};
    }
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (!validAuthority(authority)) {
        return false;
    }
    if (slash != std::string_view::npos) {
        head.rawPath = rest.substr(slash);
        return validEscapes(head.rawPath);
    }
    return true;
}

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
        if (u == 0) {
            return false;
        }
    }
    return true;
}

bool parseContentLength(std::string_view v, std::uint64_t& out) {
    std::optional<std::uint64_t> n = parseDecimalLength(v, 19);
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
        if (data.size() - start >= kMaxRequestHeadBytes) {
            return fail(HeadFault::tooLarge);
        }
        HeadParse r;
        r.resumeAt = data.size() >= start + 2 ? data.size() - 2 : start;
        return r;
    }
    if (end - start > kMaxRequestHeadBytes) {
        return fail(HeadFault::tooLarge);
    }

    std::string_view text = data.substr(start, end - start);
    std::size_t lineEnd = text.find('\n');
    std::string_view requestLine = stripCr(text.substr(0, lineEnd));
    text.remove_prefix(lineEnd + 1);

    std::size_t sp1 = requestLine.find(' ');
    if (sp1 == std::string_view::npos) {
        return fail(HeadFault::badRequest);
    }
    std::size_t sp2 = requestLine.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) {
        return fail(HeadFault::badRequest);
    }
    head.method = requestLine.substr(0, sp1);
    head.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    if (!parseVersion(requestLine.substr(sp2 + 1), head) || !isToken(head.method) ||
        !parseTarget(head.target, head.method, head)) {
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
            if (haveLength && value != length) {
                return fail(HeadFault::badRequest);
            }
            haveLength = true;
            length = value;
        } else if (equalsIgnoreCase(name, "Transfer-Encoding")) {
            ++teCount;
            te = value;
        } else if (equalsIgnoreCase(name, "Expect")) {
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
    if (http11 && teCount > 0) {
        if (teCount > 1 || !equalsIgnoreCase(te, "chunked")) {
            return fail(HeadFault::unsupportedTransferEncoding);
        }
        head.body = BodyFraming::chunked;
    }
    if (haveLength) {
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
    if (head.versionMajor != 1 && !(head.versionMajor == 2 && head.versionMinor == 0 && priStar)) {
        return fail(HeadFault::unsupportedVersion);
    }
    head.preface = priStar && head.versionMajor == 2 && headers.empty();
    if (http11 && hostCount == 0 && !head.preface && head.method != "CONNECT") {
        return fail(HeadFault::missingHost);
    }
    if (hostCount == 1 && !validHostHeader(host)) {
        return fail(HeadFault::malformedHost);
    }

    HeadParse r;
    r.status = HeadStatus::complete;
    r.consumed = end;
    return r;
}

void appendDecodedPath(std::string_view rawPath, std::string& out) {
    for (std::size_t i = 0; i < rawPath.size(); ++i) {
        if (rawPath[i] == '%' && i + 2 < rawPath.size()) {
            int hi = hexValue(rawPath[i + 1]);
            int lo = hexValue(rawPath[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(rawPath[i]);
    }
}

} // namespace dirserve::http
