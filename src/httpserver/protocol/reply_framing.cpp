#include "httpserver/protocol/reply_framing.h"

namespace dirserve::http {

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
