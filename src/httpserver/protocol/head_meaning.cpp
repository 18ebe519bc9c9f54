// What the header fields of a syntactically sound head mean for serving it.
// The checks run in one fixed order, since with several faults in a head the
// first one found chooses the reply.
#include "httpserver/protocol/head_meaning.h"

#include <cstdint>
#include <cstring>
#include <optional>

#include "base/ascii.h"
#include "base/byte_scan.h"

namespace dirserve::http {

namespace {

// What each byte says about a Host value: the bytes a host cannot hold,
// the other letters and signs a name may hold, and none for digits, dots
// and colons, which are all an IPv4 address with its port is made of.
enum HostByte : std::uint8_t { kHostNumeric = 0, kHostName = 1, kHostForbidden = 2 };

struct HostBytes {
    std::uint8_t kind[256];
    constexpr HostBytes() : kind() {
        for (int c = 0; c < 256; ++c) {
            auto ch = static_cast<char>(c);
            if ((ch >= '0' && ch <= '9') || ch == '.' || ch == ':') {
                kind[c] = kHostNumeric;
            } else if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                       (c != 0 &&
                        std::string_view("!$%&'()*+,-;=[]_~").find(ch) != std::string_view::npos)) {
                kind[c] = kHostName;
            } else {
                kind[c] = kHostForbidden;
            }
        }
    }
};

constexpr HostBytes kHostBytes;

// Whether the eight bytes of w are digits, dots and colons: all of them from
// "." to ":", and none the "/" between.
constexpr bool numericHostWord(std::uint64_t w) {
    return !byte_scan::wordHasBelow(w, '.') && !byte_scan::wordHasAbove(w, ':') &&
           !byte_scan::wordHas(w, '/');
}

// The kinds of the bytes of a Host value, together. The usual value, an IPv4
// address with its port, is told eight bytes at a time (the last word
// overlapping the one before); any other goes byte by byte.
std::uint8_t hostKinds(std::string_view v) {
    if (v.size() >= 8) {
        const char* p = v.data();
        bool numeric = numericHostWord(byte_scan::load(p + v.size() - 8));
        for (std::size_t i = 0; numeric && i + 8 < v.size(); i += 8) {
            numeric = numericHostWord(byte_scan::load(p + i));
        }
        if (numeric) {
            return kHostNumeric;
        }
    }
    std::uint8_t kinds = kHostNumeric;
    for (char c : v) {
        kinds = static_cast<std::uint8_t>(kinds | kHostBytes.kind[static_cast<unsigned char>(c)]);
    }
    return kinds;
}

bool parseContentLength(std::string_view v, std::uint64_t& out) {
    std::optional<std::uint64_t> n = parseDecimalLength(v, 19);
    if (!n || *n > static_cast<std::uint64_t>(INT64_MAX)) {
        return false;
    }
    out = *n;
    return true;
}

// A header name (a token, as the head syntax checked) equal to a name made of
// letters and "-", letter case ignored; four or eight bytes at a time.
// Setting the case bit maps no token byte but an upper-case letter onto a
// lower-case one and none but "-" onto "-".
bool sameName(std::string_view token, std::string_view name) {
    if (token.size() != name.size()) {
        return false;
    }
    constexpr std::uint64_t kCase = 0x2020202020202020ULL;
    const std::size_t n = name.size();
    if (n < 4) {
        return equalsIgnoreCase(token, name);
    }
    if (n < 8) {
        // Two four-byte words, overlapping when the name is shorter than 8.
        constexpr std::uint32_t kCase4 = 0x20202020U;
        auto word4 = [](const char* p) {
            std::uint32_t w;
            std::memcpy(&w, p, sizeof w);
            return w | kCase4;
        };
        return word4(token.data()) == word4(name.data()) &&
               word4(token.data() + n - 4) == word4(name.data() + n - 4);
    }
    for (std::size_t i = 0; i + 8 < n; i += 8) {
        if ((byte_scan::load(token.data() + i) | kCase) !=
            (byte_scan::load(name.data() + i) | kCase)) {
            return false;
        }
    }
    return (byte_scan::load(token.data() + n - 8) | kCase) ==
           (byte_scan::load(name.data() + n - 8) | kCase);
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

void FieldMeaning::takeOfReadLength(std::string_view name, std::string_view value) {
    RequestHead& head = head_;
    // One comparison at most: the length and a letter tell the names apart.
    auto known = [&](RequestHeaderId id) {
        if (sameName(name, kRequestHeaderNames[static_cast<int>(id)])) {
            keep(id, value);
        }
    };
    switch (name.size()) {
    case 4:
        if (sameName(name, "Host")) {
            takeHost(value);
        }
        break;
    case 5:
        known(RequestHeaderId::range);
        break;
    case 6:
        if (sameName(name, "Expect")) {
            if (!haveExpect_ && !value.empty()) {
                head.expectContinue = hasToken(value, "100-continue");
                head.expectOther = !head.expectContinue;
            }
            haveExpect_ = true;
        }
        break;
    case 8:
        known((name[3] | 0x20) == 'm' ? RequestHeaderId::ifMatch : RequestHeaderId::ifRange);
        break;
    case 10:
        if (sameName(name, "Connection")) {
            if (!haveConnection_) {
                // What browsers send, told by one comparison: the one token.
                const bool keepAliveOnly = value == "keep-alive";
                head.connectionClose = !keepAliveOnly && hasToken(value, "close");
                head.connectionKeepAlive = keepAliveOnly || hasToken(value, "keep-alive");
            }
            haveConnection_ = true;
        }
        break;
    case 13:
        known(RequestHeaderId::ifNoneMatch);
        break;
    case 14:
        if (sameName(name, "Content-Length")) {
            if (haveLength_ && value != length_) {
                lengthConflict_ = true;
            }
            if (!haveLength_) {
                haveLength_ = true;
                length_ = value;
            }
        }
        break;
    case 17:
        if ((name[0] | 0x20) == 't') {
            if (sameName(name, "Transfer-Encoding")) {
                ++teCount_;
                te_ = value;
            }
        } else {
            known(RequestHeaderId::ifModifiedSince);
        }
        break;
    case 19:
        known(RequestHeaderId::ifUnmodifiedSince);
        break;
    default:
        break;
    }
}

HeadFault FieldMeaning::frameBody(bool http11) {
    RequestHead& head = head_;
    if (http11 && teCount_ > 0) {
        if (teCount_ > 1 || !equalsIgnoreCase(te_, "chunked")) {
            return HeadFault::unsupportedTransferEncoding;
        }
        head.body = BodyFraming::chunked;
    }
    if (haveLength_) {
        if (!parseContentLength(length_, head.contentLength)) {
            return HeadFault::badRequest;
        }
        if (head.body == BodyFraming::none && head.contentLength > 0) {
            head.body = BodyFraming::contentLength;
        }
    }
    if (head.body == BodyFraming::chunked) {
        head.contentLength = 0; // the chunked coding overrides any length
    }
    head.ambiguousFraming =
        (head.body == BodyFraming::chunked && haveLength_) || (!http11 && teCount_ > 0);
    return HeadFault::none;
}

HeadFault FieldMeaning::finish(bool noFields) {
    RequestHead& head = head_;
    // The same reply for both: which is looked at first does not matter.
    if (lengthConflict_ || hostCount_ > 1) {
        return HeadFault::badRequest;
    }
    const bool http11 = head.atLeastHttp11();
    // Without either header the body's fields stay as the reset left them.
    if (teCount_ > 0 || haveLength_) {
        if (HeadFault fault = frameBody(http11); fault != HeadFault::none) {
            return fault;
        }
    }
    if (head.versionMajor != 1) {
        const bool priStar = head.method == "PRI" && head.target == "*";
        if (!(head.versionMajor == 2 && head.versionMinor == 0 && priStar)) {
            return HeadFault::unsupportedVersion;
        }
        head.preface = noFields;
    }
    if (hostCount_ == 0) {
        if (http11 && !head.preface && head.method != "CONNECT") {
            return HeadFault::missingHost;
        }
        head.known.hostNumeric = true; // no Host is no name to look up
        return HeadFault::none;
    }
    const std::uint8_t kinds =
        hostKinds(head.known.values[static_cast<int>(RequestHeaderId::host)]);
    if ((kinds & kHostForbidden) != 0) {
        return HeadFault::malformedHost;
    }
    head.known.hostNumeric = kinds == kHostNumeric;
    return HeadFault::none;
}

} // namespace dirserve::http
