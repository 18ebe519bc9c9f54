#include "httpserver/protocol/reply_head.h"

#include <cstring>

#include "base/byte_scan.h"
#include "httpserver/protocol/own_replies.h"

namespace dirserve::http {

namespace {

// Header names that could not form a header line are left out: empty ones,
// and those holding a blank, a control, ":" or DEL.
bool sendableName(std::string_view name) {
    return !name.empty() && !anyByteBelowOrOf(name, 0x21, ':', 0x7f);
}

// Byte order of names; equal names keep the order they were set in.
bool nameBefore(const HeaderMap::Entry* a, const HeaderMap::Entry* b) {
    const std::string& x = a->name;
    const std::string& y = b->name;
    if (!x.empty() && !y.empty() && x[0] != y[0]) {
        return static_cast<unsigned char>(x[0]) < static_cast<unsigned char>(y[0]);
    }
    return x.compare(y) < 0;
}

// A handler's header the reply leaves out (see renderReplyHead).
bool leftOut(std::string_view name, int status, bool bodyAllowed, const FramingDecision& framing) {
    bool dropped = false;
    switch (name.size()) {
    case 10:
        dropped = framing.dropHandlerConnection && equalsIgnoreCase(name, "Connection");
        break;
    case 12:
        dropped = status == 304 && equalsIgnoreCase(name, "Content-Type");
        break;
    case 14:
        dropped = !bodyAllowed && equalsIgnoreCase(name, "Content-Length");
        break;
    case 17:
        dropped = equalsIgnoreCase(name, "Transfer-Encoding");
        break;
    default:
        break;
    }
    return dropped || !sendableName(name);
}

char* put(char* p, std::string_view text) {
    std::memcpy(p, text.data(), text.size());
    return p + text.size();
}

// "name: value\r\n", the value's line breaks made blanks unless the server
// wrote it itself (trusted).
void appendLine(ByteBuffer& out, std::string_view name, std::string_view value,
                bool trusted = false) {
    char* start = out.room(name.size() + value.size() + 4);
    char* p = put(start, name);
    *p++ = ':';
    *p++ = ' ';
    char* v = p;
    p = put(p, value);
    if (!trusted && anyByteBelowOrOf(value, 0, '\r', '\n')) {
        for (; v != p; ++v) {
            if (*v == '\r' || *v == '\n') {
                *v = ' ';
            }
        }
    }
    *p++ = '\r';
    *p++ = '\n';
    out.commit(static_cast<std::size_t>(p - start));
}

void appendStatusLine(ByteBuffer& out, bool http11, int status) {
    std::string_view reason = reasonPhrase(status);
    if (reason.empty() || status < 100 || status > 999) {
        out.append(http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
        out.commit(writeDecimal(static_cast<std::uint64_t>(status), out.room(kMaxDecimalLength)));
        out.append(" status code ");
        out.commit(writeDecimal(static_cast<std::uint64_t>(status), out.room(kMaxDecimalLength)));
        out.append("\r\n");
        return;
    }
    char* start = out.room(9 + 3 + 1 + reason.size() + 2);
    char* p = put(start, http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
    *p++ = static_cast<char>('0' + status / 100);
    *p++ = static_cast<char>('0' + status / 10 % 10);
    *p++ = static_cast<char>('0' + status % 10);
    *p++ = ' ';
    p = put(p, reason);
    *p++ = '\r';
    *p++ = '\n';
    out.commit(static_cast<std::size_t>(p - start));
}

} // namespace

void renderReplyHead(ByteBuffer& out, const ReplyHead& head, DateCache& dates,
                     std::vector<const HeaderMap::Entry*>& sorted) {
    const int status = head.status;
    const FramingDecision& framing = *head.framing;
    const bool bodyAllowed = !statusWithoutBody(status);
    appendStatusLine(out, head.http11, status);

    // Sorted by insertion: a reply has a handful of headers, and insertion
    // keeps equal names in the order they were set.
    sorted.clear();
    bool haveDate = false;
    for (const HeaderMap::Entry& e : *head.headers) {
        haveDate = haveDate || equalsIgnoreCase(e.name, "Date");
        std::size_t at = sorted.size();
        sorted.push_back(&e);
        while (at > 0 && nameBefore(&e, sorted[at - 1])) {
            sorted[at] = sorted[at - 1];
            --at;
        }
        sorted[at] = &e;
    }
    for (const HeaderMap::Entry* e : sorted) {
        if (!leftOut(e->name, status, bodyAllowed, framing)) {
            appendLine(out, e->name, e->value);
        }
    }
    if (!haveDate) {
        appendLine(out, "Date", dates.now(), true);
    }
    if (framing.addLength) {
        char length[kMaxDecimalLength];
        appendLine(out, "Content-Length",
                   std::string_view(length, writeDecimal(head.length, length)), true);
    }
    if (!framing.connectionToken.empty()) {
        appendLine(out, "Connection", framing.connectionToken, true);
    }
    if (framing.framing == Framing::chunked) {
        out.append("Transfer-Encoding: chunked\r\n");
    }
    out.append("\r\n");
}

} // namespace dirserve::http
