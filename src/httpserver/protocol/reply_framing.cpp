#include "httpserver/protocol/reply_framing.h"

namespace dirserve::http {

RequestFacts RequestFacts::of(const RequestHead& head) {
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

BodyHandling bodyHandling(const RequestFacts& request) {
    if (request.body == BodyFraming::none || request.closeRequired || request.ambiguousFraming) {
        return BodyHandling::none;
    }
    if (request.expectContinue && request.http11) {
        // The client waits for "100 Continue" before sending the body, which
        // is never asked for: what follows on the wire is unknown.
        return BodyHandling::leave;
    }
    return BodyHandling::discard;
}

FramingDecision decideFraming(const RequestFacts& request, const ReplyFacts& reply) {
    FramingDecision d;
    d.linger = request.ambiguousFraming || reply.bodyUnread;
    d.close = request.closeRequired || d.linger;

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

bool lengthMismatch(const RequestFacts& request, const ReplyFacts& finalReply) {
    return !request.isHead && !statusWithoutBody(finalReply.status) &&
           finalReply.declaredLength >= 0 &&
           finalReply.written != static_cast<std::uint64_t>(finalReply.declaredLength);
}

std::size_t formatChunkSizeLine(std::size_t size, char* out) {
    static constexpr char kHex[] = "0123456789abcdef";
    char digits[16];
    int d = 0;
    do {
        digits[d++] = kHex[size & 15];
        size >>= 4;
    } while (size != 0);
    std::size_t len = 0;
    while (d > 0) {
        out[len++] = digits[--d];
    }
    out[len++] = '\r';
    out[len++] = '\n';
    return len;
}

} // namespace dirserve::http
