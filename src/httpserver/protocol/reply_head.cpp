#include "httpserver/protocol/reply_head.h"

#include <algorithm>

#include "httpserver/protocol/own_replies.h"

namespace dirserve::http {

namespace {

// Header names that could not form a header line are left out.
bool sendableName(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (u <= ' ' || u == ':' || u == 0x7f) {
            return false;
        }
    }
    return true;
}

void appendDecimal(ByteBuffer& out, std::uint64_t v) {
    out.commit(writeDecimal(v, out.room(kMaxDecimalLength)));
}

} // namespace

void renderReplyHead(ByteBuffer& out, const ReplyHead& head, DateCache& dates,
                     std::vector<const HeaderMap::Entry*>& sorted) {
    const int status = head.status;
    const FramingDecision& framing = *head.framing;
    const bool bodyAllowed = !statusWithoutBody(status);
    out.append(head.http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
    appendDecimal(out, static_cast<std::uint64_t>(status));
    out.push(' ');
    std::string_view reason = reasonPhrase(status);
    if (reason.empty()) {
        out.append("status code ");
        appendDecimal(out, static_cast<std::uint64_t>(status));
    } else {
        out.append(reason);
    }
    out.append("\r\n");

    sorted.clear();
    for (const HeaderMap::Entry& e : *head.headers) {
        sorted.push_back(&e);
    }
    // Entries are contiguous, so the address breaks ties in insertion order.
    std::sort(sorted.begin(), sorted.end(),
              [](const HeaderMap::Entry* a, const HeaderMap::Entry* b) {
                  int c = a->name.compare(b->name);
                  return c != 0 ? c < 0 : a < b;
              });
    for (const HeaderMap::Entry* e : sorted) {
        std::string_view name = e->name;
        if (!sendableName(name) || equalsIgnoreCase(name, "Transfer-Encoding") ||
            (!bodyAllowed && equalsIgnoreCase(name, "Content-Length")) ||
            (status == 304 && equalsIgnoreCase(name, "Content-Type")) ||
            (framing.dropHandlerConnection && equalsIgnoreCase(name, "Connection"))) {
            continue;
        }
        out.append(name);
        out.append(": ");
        std::size_t at = out.size();
        out.append(e->value);
        char* v = out.data() + at;
        for (std::size_t i = 0; i < e->value.size(); ++i) {
            if (v[i] == '\r' || v[i] == '\n') {
                v[i] = ' ';
            }
        }
        out.append("\r\n");
    }
    if (!head.headers->has("Date")) {
        out.append("Date: ");
        out.append(dates.now());
        out.append("\r\n");
    }
    if (framing.addLength) {
        out.append("Content-Length: ");
        appendDecimal(out, head.length);
        out.append("\r\n");
    }
    if (!framing.connectionToken.empty()) {
        out.append("Connection: ");
        out.append(framing.connectionToken);
        out.append("\r\n");
    }
    if (framing.framing == Framing::chunked) {
        out.append("Transfer-Encoding: chunked\r\n");
    }
    out.append("\r\n");
}

} // namespace dirserve::http
