// The vocabulary that the layers reading a request head share: what the
// server learns from a head (RequestHead) with the values of the headers it
// picks out (KnownRequestHeaders, numbered in header_names.h), how its body
// is framed, and the outcome of a parse with the fault that decides the
// reply. Declarations only: the head syntax, the request target and the head
// meaning fill these, and request_parser.h composes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "httpserver/protocol/header_names.h"

namespace dirserve::http {

// Longest request head accepted: 1 MiB of header plus 4 KiB of slack.
inline constexpr std::size_t kMaxRequestHeadBytes = 1'052'672;

enum class HeadStatus { complete, incomplete, malformed };

// Why a head was refused; each kind has its own reply.
enum class HeadFault {
    none,
    tooLarge,                    // 431
    badRequest,                  // generic 400
    missingHost,                 // 400 with reason
    malformedHost,               // 400 with reason
    unsupportedVersion,          // 505
    unsupportedTransferEncoding, // 501
};

enum class BodyFraming { none, contentLength, chunked };

// The first value of each header picked out (RequestHeaderId). A value counts only where its
// bit in seen is set, so forgetting them all is clearing seen.
struct KnownRequestHeaders {
    std::string_view values[static_cast<int>(RequestHeaderId::count)];
    std::uint8_t seen = 0; // one bit per header found
    static_assert(static_cast<int>(RequestHeaderId::count) <= 8, "a bit each in seen");

    // The value of id; empty when absent.
    std::string_view value(RequestHeaderId id) const {
        const auto i = static_cast<int>(id);
        return (seen >> i & 1U) != 0 ? values[i] : std::string_view();
    }
    // The Host value holds nothing but digits, dots and colons (or there is
    // none): an IPv4 address, with or without its port, needs no other look.
    bool hostNumeric = false;
};

// What the server needs to know about a request, beyond its header lines.
struct RequestHead {
    std::string_view method;
    std::string_view target;
    // The still percent-encoded path of the target: all of it for "*" and
    // origin-form targets, the part after the authority for absolute URLs,
    // empty for an authority ("CONNECT host:443") or an opaque URL.
    std::string_view rawPath;
    std::string_view rawQuery;
    // rawPath may hold percent escapes; when false it decodes to itself.
    bool pathEscaped = true;
    int versionMajor = 1;
    int versionMinor = 1;
    BodyFraming body = BodyFraming::none;
    std::uint64_t contentLength = 0;
    bool expectContinue = false; // "Expect" holds the token 100-continue
    bool expectOther = false;    // "Expect" holds something else: 417
    bool connectionClose = false;
    bool connectionKeepAlive = false;
    bool preface = false; // "PRI * HTTP/2.0" without header lines
    // The body's framing can be read two ways (Transfer-Encoding beside
    // Content-Length, or Transfer-Encoding on HTTP/1.0): the request is
    // served, but nothing after it on the connection can be trusted, so the
    // connection closes after the reply (RFC 9112 sections 6.1 and 6.3).
    bool ambiguousFraming = false;
    KnownRequestHeaders known;

    // Makes this the head of no request, as a new one is: every field as
    // initialised above, but the picked-out values, which are forgotten by
    // their presence bits (writing them all is most of the cost of a reset).
    // A field added above is reset here too.
    void reset() {
        method = target = rawPath = rawQuery = {};
        pathEscaped = true;
        versionMajor = versionMinor = 1;
        body = BodyFraming::none;
        contentLength = 0;
        expectContinue = expectOther = connectionClose = connectionKeepAlive = false;
        preface = ambiguousFraming = false;
        known.seen = 0;
        known.hostNumeric = false;
    }

    bool atLeastHttp11() const {
        return versionMajor > 1 || (versionMajor == 1 && versionMinor >= 1);
    }
};

struct HeadParse {
    HeadStatus status = HeadStatus::incomplete;
    HeadFault fault = HeadFault::none;
    // complete: bytes of data taken by the head (skipped line breaks, request
    // line, header lines and the empty line); otherwise 0.
    std::size_t consumed = 0;
    // incomplete: where to resume the search for the end of the head once
    // more bytes have arrived.
    std::size_t resumeAt = 0;
};

// The result for a head refused with fault.
inline HeadParse malformedHead(HeadFault fault) {
    HeadParse r;
    r.status = HeadStatus::malformed;
    r.fault = fault;
    return r;
}

} // namespace dirserve::http
