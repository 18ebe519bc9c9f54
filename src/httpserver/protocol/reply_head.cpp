#include "httpserver/protocol/reply_head.h"

#include <array>
#include <cstring>
#include <iterator>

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
    if (a->order != b->order) {
        return a->order < b->order;
    }
    return a->name.view().compare(b->name.view()) < 0;
}

// A handler's header the reply leaves out (see renderReplyHead).
bool leftOut(HeaderId id, std::string_view name, int status, bool bodyAllowed,
             const FramingDecision& framing) {
    switch (id) {
    case HeaderId::connection:
        return framing.dropHandlerConnection;
    case HeaderId::contentType:
        return status == 304;
    case HeaderId::contentLength:
        return !bodyAllowed;
    case HeaderId::transferEncoding:
        return true;
    case HeaderId::other:
        return !sendableName(name);
    default:
        return false;
    }
}

// The keys of the known names, as HeaderMap::Entry::order has them.
constexpr auto kKnownOrder = [] {
    std::array<std::uint64_t, std::size(kHeaderNames)> keys{};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        keys[i] = HeaderMap::orderOf(kHeaderNames[i]);
    }
    return keys;
}();

// Whether a listed entry's name comes before the known name id, whose slot
// holds the first value of that name: an equal name comes after it.
bool listedBefore(const HeaderMap::Entry* e, HeaderId id) {
    const std::uint64_t key = kKnownOrder[static_cast<int>(id)];
    if (e->order != key) {
        return e->order < key;
    }
    return e->name.view().compare(kHeaderNames[static_cast<int>(id)]) < 0;
}

char* put(char* p, std::string_view text) {
    std::memcpy(p, text.data(), text.size());
    return p + text.size();
}

// Copies value to p with its line breaks made blanks.
char* putValue(char* p, std::string_view value) {
    char* v = p;
    p = put(p, value);
    if (anyByteBelowOrOf(value, 0, '\r', '\n')) {
        for (; v != p; ++v) {
            if (*v == '\r' || *v == '\n') {
                *v = ' ';
            }
        }
    }
    return p;
}

// "name: value\r\n", the value's line breaks made blanks.
void appendLine(ByteBuffer& out, std::string_view name, std::string_view value) {
    char* start = out.room(name.size() + value.size() + 4);
    char* p = put(start, name);
    *p++ = ':';
    *p++ = ' ';
    p = putValue(p, value);
    *p++ = '\r';
    *p++ = '\n';
    out.commit(static_cast<std::size_t>(p - start));
}

// "Name: " of each known name, padded so that it is copied in one fixed move.
struct KnownLineStart {
    char text[24];
    std::size_t size;
};

constexpr auto kKnownLineStarts = [] {
    std::array<KnownLineStart, std::size(kHeaderNames)> starts{};
    for (std::size_t i = 0; i < starts.size(); ++i) {
        std::string_view name = kHeaderNames[i];
        for (std::size_t j = 0; j < name.size(); ++j) {
            starts[i].text[j] = name[j];
        }
        starts[i].text[name.size()] = ':';
        starts[i].text[name.size() + 1] = ' ';
        starts[i].size = name.size() + 2;
    }
    return starts;
}();

// A slot's line; a plain value is copied without looking for line breaks.
void appendKnownLine(ByteBuffer& out, HeaderId id, std::string_view value, bool plain) {
    const KnownLineStart& start = kKnownLineStarts[static_cast<int>(id)];
    char* line = out.room(sizeof start.text + value.size() + 2);
    std::memcpy(line, start.text, sizeof start.text);
    char* p = line + start.size;
    if (plain) {
        p = put(p, value);
    } else {
        p = putValue(p, value);
    }
    *p++ = '\r';
    *p++ = '\n';
    out.commit(static_cast<std::size_t>(p - line));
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
    const HeaderMap& headers = *head.headers;
    appendStatusLine(out, head.http11, status);

    // The slots are in the order of their names already; the listed values
    // are sorted by insertion (a reply has a handful of them, and insertion
    // keeps equal names in the order they were set), and the two are merged.
    sorted.clear();
    for (const HeaderMap::Entry& e : headers.listed()) {
        std::size_t at = sorted.size();
        sorted.push_back(&e);
        while (at > 0 && nameBefore(&e, sorted[at - 1])) {
            sorted[at] = sorted[at - 1];
            --at;
        }
        sorted[at] = &e;
    }
    std::size_t next = 0;
    auto listedLine = [&](const HeaderMap::Entry* e) {
        if (!leftOut(e->id, e->name, status, bodyAllowed, framing)) {
            appendLine(out, e->name, e->value);
        }
    };
    headers.forEachSlot([&](HeaderId id, std::string_view value) {
        for (; next < sorted.size() && listedBefore(sorted[next], id); ++next) {
            listedLine(sorted[next]);
        }
        if (!leftOut(id, {}, status, bodyAllowed, framing)) {
            appendKnownLine(out, id, value, headers.plain(id));
        }
    });
    for (; next < sorted.size(); ++next) {
        listedLine(sorted[next]);
    }
    const bool haveDate = headers.holds(HeaderId::date);
    // The server's own lines, written whole with one reservation: their
    // names are fixed and their values need no care.
    std::string_view date = haveDate ? std::string_view() : dates.now();
    const std::string_view token = framing.connectionToken;
    char* start =
        out.room(6 + date.size() + 2 + 16 + kMaxDecimalLength + 2 + 12 + token.size() + 2 + 28 + 2);
    char* p = start;
    if (!haveDate) {
        p = put(p, "Date: ");
        p = put(p, date);
        p = put(p, "\r\n");
    }
    if (framing.addLength) {
        p = put(p, "Content-Length: ");
        p += writeDecimal(head.length, p);
        p = put(p, "\r\n");
    }
    if (!token.empty()) {
        p = put(p, "Connection: ");
        p = put(p, token);
        p = put(p, "\r\n");
    }
    if (framing.framing == Framing::chunked) {
        p = put(p, "Transfer-Encoding: chunked\r\n");
    }
    p = put(p, "\r\n");
    out.commit(static_cast<std::size_t>(p - start));
}

} // namespace dirserve::http
