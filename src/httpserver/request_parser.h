// Parsing of HTTP/1.x request heads. Pure
// functions over byte views: nothing is read from a socket, and the results
// point into the bytes given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "httpserver/http_server.h"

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

// What the server needs to know about a request, beyond its header lines.
struct RequestHead {
    std::string_view method;
    std::string_view target;
    // The still percent-encoded path of the target: all of it for "*" and
    // origin-form targets, the part after the authority for absolute URLs,
    // empty for an authority ("CONNECT host:443") or an opaque URL.
    std::string_view rawPath;
    std::string_view rawQuery;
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

// Parses the request head at the start of data. skipLeadingBreaks allows up
// to four CR or LF bytes before the request line (after a POST). resumeAt is
// a previous result's resumeAt for the same, longer, data. Fills head and
// headers (cleared first; allocates only when the reused vector must grow).
HeadParse parseRequestHead(std::string_view data, bool skipLeadingBreaks, RequestHead& head,
                           std::vector<HeaderField>& headers, std::size_t resumeAt = 0);

// Appends the percent-decoding of a path that parseRequestHead accepted.
void appendDecodedPath(std::string_view rawPath, std::string& out);

// True when the comma-separated list value holds token, letter case ignored.
bool hasToken(std::string_view value, std::string_view token);

} // namespace dirserve::http
