/*
 * Supplies fixed reply text in two forms: whole replies for request heads that are refused, and
 * bare reason phrases by status code. The whole replies are assembled once, on first use, and then
 * handed out as views. The phrases are views of literals that appendStatusLine puts into the head
 * of an ordinary reply, so the two paths share no data.
 */
#include "httpserver/protocol/own_replies.h"

#include <string>

namespace dirserve::http {

namespace {

// Starts with the line break that ends the status line and finishes with the blank line that ends
// the head, so a status goes directly before it and the body directly after. With no length given,
// the client finds the body's end only by the connection closing.
constexpr std::string_view kErrorHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

} // namespace

// The first call builds all the strings, whichever fault it asks for; C++ makes that
// initialization run once even with concurrent callers. The views point into these statics, so
// callers need not copy them.
std::string_view ownReplyBytes(HeadFault fault) {
    static const std::string k431 = std::string("HTTP/1.1 431 Request Header Fields Too Large") +
                                    std::string(kErrorHeaders) +
                                    "431 Request Header Fields Too Large";
    static const std::string k501 = std::string("HTTP/1.1 501 Not Implemented") +
                                    std::string(kErrorHeaders) + "Unsupported transfer encoding";
    static const std::string k400 =
        std::string("HTTP/1.1 400 Bad Request") + std::string(kErrorHeaders) + "400 Bad Request";
    // The reason appears in both the status line and the body: "400 Bad Request" with "malformed
    // Host header" gives "HTTP/1.1 400 Bad Request: malformed Host header", and the same text
    // without "HTTP/1.1 " as the body.
    auto withReason = [](const char* status, const char* reason) {
        std::string s = std::string("HTTP/1.1 ") + status + ": " + reason;
        s += kErrorHeaders;
        s += std::string(status) + ": " + reason;
        return s;
    };
    static const std::string k505 =
        withReason("505 HTTP Version Not Supported", "unsupported protocol version");
    static const std::string kNoHost =
        withReason("400 Bad Request", "missing required Host header");
    static const std::string kBadHost = withReason("400 Bad Request", "malformed Host header");
    switch (fault) {
    case HeadFault::tooLarge:
        return k431;
    case HeadFault::unsupportedTransferEncoding:
        return k501;
    case HeadFault::unsupportedVersion:
        return k505;
    case HeadFault::missingHost:
        return kNoHost;
    case HeadFault::malformedHost:
        return kBadHost;
    case HeadFault::badRequest:
    case HeadFault::none:
        break;
    }
    return k400;
}

std::string_view reasonPhrase(int status) {
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Request Entity Too Large";
    case 414:
        return "Request URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Requested Range Not Satisfiable";
    case 417:
        return "Expectation Failed";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 505:
        return "HTTP Version Not Supported";
    // The empty view makes appendStatusLine write a numeric phrase instead: 299 becomes "HTTP/1.1
    // 299 status code 299".
    default:
        return {};
    }
}

} // namespace dirserve::http
