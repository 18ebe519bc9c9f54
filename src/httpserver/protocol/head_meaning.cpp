// What the header fields of a syntactically sound head mean for serving it.
// The checks run in one fixed order, since with several faults in a head the
// first one found chooses the reply.
#include "httpserver/protocol/head_meaning.h"

#include <cstdint>
#include <optional>
#include <type_traits>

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

// Whether name is the request header name of id, compared with that name as
// constants.
template <auto id> bool named(std::string_view name) {
    using Index = std::remove_cv_t<decltype(kRequestHeaderIndex)>;
    return Index::is<kRequestHeaderIndex, static_cast<std::uint8_t>(id)>(name);
}

bool parseContentLength(std::string_view v, std::uint64_t& out) {
    std::optional<std::uint64_t> n = parseDecimalLength(v, 19);
    if (!n || *n > static_cast<std::uint64_t>(INT64_MAX)) {
        return false;
    }
    out = *n;
    return true;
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
    // The one name this can be, by its length and a letter, then compared
    // with that name (in each case a constant).
    const std::uint8_t number = kRequestHeaderIndex.candidate(name);
    switch (static_cast<ServerHeaderId>(number)) {
    case ServerHeaderId::expect:
        if (named<ServerHeaderId::expect>(name)) {
            if (!haveExpect_ && !value.empty()) {
                head.expectContinue = hasToken(value, "100-continue");
                head.expectOther = !head.expectContinue;
            }
            haveExpect_ = true;
        }
        return;
    case ServerHeaderId::connection:
        if (named<ServerHeaderId::connection>(name)) {
            if (!haveConnection_) {
                // What browsers send, told by one comparison: the one token.
                const bool keepAliveOnly = value == "keep-alive";
                head.connectionClose = !keepAliveOnly && hasToken(value, "close");
                head.connectionKeepAlive = keepAliveOnly || hasToken(value, "keep-alive");
            }
            haveConnection_ = true;
        }
        return;
    case ServerHeaderId::contentLength:
        if (named<ServerHeaderId::contentLength>(name)) {
            if (haveLength_ && value != length_) {
                lengthConflict_ = true;
            }
            if (!haveLength_) {
                haveLength_ = true;
                length_ = value;
            }
        }
        return;
    case ServerHeaderId::transferEncoding:
        if (named<ServerHeaderId::transferEncoding>(name)) {
            ++teCount_;
            te_ = value;
        }
        return;
    }
    // A picked-out header, or none read here.
    const auto id = static_cast<RequestHeaderId>(number);
    if (id >= RequestHeaderId::count || !kRequestHeaderIndex.is(number, name)) {
        return;
    }
    if (id == RequestHeaderId::host) {
        takeHost(value);
    } else {
        keep(id, value);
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
