// How a reply is framed and whether its connection stays open: a pure
// decision over the facts of the request and of the reply as they stand when
// the reply's head is sent. Nothing here reads or writes a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "httpserver/protocol/request_parser.h"

namespace dirserve::http {

// How the reply's body is delimited on the wire.
enum class Framing {
    none,       // no body is sent (HEAD, 1xx, 204, 304)
    fixed,      // "Content-Length"
    chunked,    // "Transfer-Encoding: chunked"
    untilClose, // the body ends when the connection closes (HTTP/1.0)
};

// What the framing depends on in the request.
struct RequestFacts {
    bool http11 = true; // version 1.1 or higher
    bool isHead = false;
    bool connectionClose = false;     // "Connection" holds "close"
    bool connectionKeepAlive = false; // "Connection" holds "keep-alive"
    // The connection closes after this reply whatever else holds: the HTTP/2
    // preface, or an expectation the server cannot meet.
    bool closeRequired = false;
    // The body's framing can be read two ways: what follows it on the
    // connection cannot be trusted.
    bool ambiguousFraming = false;
    BodyFraming body = BodyFraming::none;
    bool expectContinue = false; // the client waits for "100 Continue"

    static RequestFacts of(const RequestHead& head) {
        RequestFacts r;
        r.http11 = head.atLeastHttp11();
        r.isHead = head.method == "HEAD";
        r.connectionClose = head.connectionClose;
        r.connectionKeepAlive = head.connectionKeepAlive;
        r.closeRequired = head.preface || head.expectOther;
        r.ambiguousFraming = head.ambiguousFraming;
        r.body = head.body;
        r.expectContinue = head.expectContinue;
        return r;
    }
};

// What is done with the request's body before the reply's head is sent.
enum class BodyHandling {
    none,    // no body, or the connection closes anyway: it is left alone
    discard, // read to its end and dropped, if it is small enough
    leave,   // never read (the client waits for "100 Continue"): the connection closes
};

BodyHandling bodyHandling(const RequestFacts& request);

// What the framing depends on in the reply, when its head is sent.
struct ReplyFacts {
    int status = 200;
    // A valid "Content-Length" the handler set, or -1.
    std::int64_t declaredLength = -1;
    // The "Connection" value the handler set, if it set one.
    std::optional<std::string_view> handlerConnection;
    std::uint64_t written = 0; // body bytes the handler wrote so far
    bool handlerDone = false;  // the handler has returned
    bool shuttingDown = false;
    // The request's body was to be read and was not: too large, announced
    // with "100-continue", malformed, or the client stopped sending it.
    bool bodyUnread = false;
};

struct FramingDecision {
    Framing framing = Framing::none;
    // "Content-Length" added by the server, with the value written.
    bool addLength = false;
    // The connection closes after the reply.
    bool close = false;
    // The "Connection" value the server adds: "close", "keep-alive" or empty.
    std::string_view connectionToken;
    // The handler's own "Connection" header is left out (the server's closes).
    bool dropHandlerConnection = false;
    // The close stops sending and waits, without reading, before closing,
    // because unread request bytes may still arrive.
    bool closeSilently = false;
};

// True when a reply with this status carries no body (1xx, 204, 304).
inline bool statusWithoutBody(int status) {
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// The framing and persistence of a reply; inline, so that the facts are not
// stored for a call.
inline FramingDecision decideFraming(const RequestFacts& request, const ReplyFacts& reply) {
    FramingDecision d;
    d.closeSilently = request.ambiguousFraming || reply.bodyUnread;
    d.close = request.closeRequired || d.closeSilently;

    bool bodyAllowed = !statusWithoutBody(reply.status);
    d.addLength = reply.declaredLength < 0 && reply.handlerDone && bodyAllowed &&
                  (!request.isHead || reply.written > 0);
    bool hasLength = reply.declaredLength >= 0 || d.addLength;
    bool handlerClose = reply.handlerConnection && hasToken(*reply.handlerConnection, "close");
    if (!request.http11) {
        if (!(request.connectionKeepAlive && (hasLength || request.isHead || !bodyAllowed))) {
            d.close = true;
        }
    } else if (request.connectionClose) {
        d.close = true;
    }
    if (handlerClose || reply.shuttingDown) {
        d.close = true;
    }

    if (request.isHead || !bodyAllowed) {
        d.framing = Framing::none;
    } else if (hasLength) {
        d.framing = Framing::fixed;
    } else if (request.http11) {
        d.framing = Framing::chunked;
    } else {
        d.framing = Framing::untilClose;
        d.close = true;
    }

    d.dropHandlerConnection = d.close && !handlerClose;
    if (d.close) {
        // HTTP/1.0 replies never say "close": closing is their default.
        if (request.http11 && !handlerClose) {
            d.connectionToken = "close";
        }
    } else if (!request.http11 && !reply.handlerConnection) {
        d.connectionToken = "keep-alive";
    }
    return d;
}

// After the reply: true when the body sent differs from its declared length,
// which closes the connection (a HEAD reply sends none and never differs).
inline bool lengthMismatch(const RequestFacts& request, const ReplyFacts& finalReply) {
    return !request.isHead && !statusWithoutBody(finalReply.status) &&
           finalReply.declaredLength >= 0 &&
           finalReply.written != static_cast<std::uint64_t>(finalReply.declaredLength);
}

// Writes the hexadecimal size line of a chunk ("1a2\r\n") into out, which
// holds at least 18 bytes; returns its length.
std::size_t formatChunkSizeLine(std::size_t size, char* out);

} // namespace dirserve::http
