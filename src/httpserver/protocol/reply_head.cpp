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
    if (a->order() != b->order()) {
        return a->order() < b->order();
    }
    return a->name().compare(b->name()) < 0;
}

// The known names the reply leaves out (see renderReplyHead), one bit each.
std::uint32_t leftOutNames(int status, bool bodyAllowed, const FramingDecision& framing) {
    std::uint32_t names = slotBit(HeaderId::transferEncoding);
    if (framing.dropHandlerConnection) {
        names |= slotBit(HeaderId::connection);
    }
    if (status == 304) {
        names |= slotBit(HeaderId::contentType);
    }
    if (!bodyAllowed) {
        names |= slotBit(HeaderId::contentLength);
    }
    return names;
}

// The keys of the known names, as HeaderMap::Entry::order has them.
constexpr auto kKnownOrder = [] {
    std::array<std::uint64_t, kHeaderIdCount> keys{};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        keys[i] = nameOrder(headerName(static_cast<HeaderId>(i)));
    }
    return keys;
}();

// Whether a listed entry's name comes before the known name id, whose slot
// holds the first value of that name: an equal name comes after it.
bool listedBefore(const HeaderMap::Entry* e, HeaderId id) {
    const std::uint64_t key = kKnownOrder[static_cast<std::size_t>(id)];
    if (e->order() != key) {
        return e->order() < key;
    }
    return e->name().compare(headerName(id)) < 0;
}

// Copies text to p. Header values are a few bytes to a few dozen, where a
// call to the library's copy costs more than the copying: up to 32 bytes
// are moved as two overlapping halves, each read within the text.
inline char* put(char* p, std::string_view text) {
    const char* s = text.data();
    const std::size_t n = text.size();
    auto halves = [&](auto word) {
        constexpr std::size_t w = sizeof word;
        decltype(word) first;
        decltype(word) last;
        std::memcpy(&first, s, w);
        std::memcpy(&last, s + n - w, w);
        std::memcpy(p, &first, w);
        std::memcpy(p + n - w, &last, w);
    };
    struct Pair {
        std::uint64_t a;
        std::uint64_t b;
    };
    if (n > 32) {
        std::memcpy(p, s, n);
    } else if (n >= 16) {
        halves(Pair{});
    } else if (n >= 8) {
        halves(std::uint64_t{});
    } else if (n >= 4) {
        halves(std::uint32_t{});
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            p[i] = s[i];
        }
    }
    return p + n;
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
static_assert(longestName(kKnownHeaders, Side::reply) + 2 <= sizeof KnownLineStart::text);

constexpr auto kKnownLineStarts = [] {
    std::array<KnownLineStart, kHeaderIdCount> starts{};
    for (std::size_t i = 0; i < starts.size(); ++i) {
        std::string_view name = headerName(static_cast<HeaderId>(i));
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
    const KnownLineStart& start = kKnownLineStarts[static_cast<std::size_t>(id)];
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
    if (status == 200) {
        // Most replies: one fixed copy.
        out.append(http11 ? std::string_view("HTTP/1.1 200 OK\r\n")
                          : std::string_view("HTTP/1.0 200 OK\r\n"));
        return;
    }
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

// Copies a literal's text (without its terminating zero) to p.
template <std::size_t N> char* putLiteral(char* p, const char (&text)[N]) {
    std::memcpy(p, text, N - 1);
    return p + N - 1;
}

// The most the server's own lines take: their names are fixed and their
// values need no care.
std::size_t serverLinesRoom(std::string_view date, std::string_view token) {
    return 6 + date.size() + 2 + 16 + kMaxDecimalLength + 2 + 12 + token.size() + 2 + 28 + 2;
}

// The lines the server adds, in their fixed order, and the blank line that
// ends the head. date is written unless the handler set its own.
inline char* putServerLines(char* p, const ReplyHead& head, bool withDate, std::string_view date) {
    const FramingDecision& framing = *head.framing;
    if (withDate) {
        p = putLiteral(p, "Date: ");
        p = put(p, date);
        p = putLiteral(p, "\r\n");
    }
    if (framing.addLength) {
        p = putLiteral(p, "Content-Length: ");
        p += writeDecimal(head.length, p);
        p = putLiteral(p, "\r\n");
    }
    const std::string_view token = framing.connectionToken;
    if (!token.empty()) {
        p = putLiteral(p, "Connection: ");
        p = put(p, token);
        p = putLiteral(p, "\r\n");
    }
    if (framing.framing == Framing::chunked) {
        p = putLiteral(p, "Transfer-Encoding: chunked\r\n");
    }
    return putLiteral(p, "\r\n");
}

void appendServerLines(ByteBuffer& out, const ReplyHead& head, const HeaderLines& headers,
                       DateCache& dates) {
    const bool withDate = !headers.holds(HeaderId::date);
    const std::string_view date = withDate ? dates.at(head.second) : std::string_view();
    char* start = out.room(serverLinesRoom(date, head.framing->connectionToken));
    out.commit(static_cast<std::size_t>(putServerLines(start, head, withDate, date) - start));
}

// The usual head, whose headers all sit in their slots, written in one pass
// into one reservation that holds the status line of a 200, a line for every
// slot with a short value and the server's own lines: a longer value gets a
// reservation of its own.
void appendSlotsAndServerLines(ByteBuffer& out, const ReplyHead& head, const HeaderLines& headers,
                               DateCache& dates, std::uint32_t leftOut) {
    constexpr std::size_t kShortValue = 64;
    constexpr std::size_t kSlotLinesRoom =
        (kHeaderIdCount - 1) * (sizeof KnownLineStart::text + kShortValue + 2);
    constexpr std::string_view kOk11 = "HTTP/1.1 200 OK\r\n";
    constexpr std::string_view kOk10 = "HTTP/1.0 200 OK\r\n";
    static_assert(kOk11.size() == kOk10.size());
    const bool ok = head.status == 200;
    if (!ok) {
        appendStatusLine(out, head.http11, head.status);
    }
    const bool withDate = !headers.holds(HeaderId::date);
    const std::string_view date = withDate ? dates.at(head.second) : std::string_view();
    const std::size_t room = kSlotLinesRoom + serverLinesRoom(date, head.framing->connectionToken);
    char* start = out.room(kOk11.size() + room);
    char* p = start;
    if (ok) {
        std::memcpy(p, head.http11 ? kOk11.data() : kOk10.data(), kOk11.size());
        p += kOk11.size();
    }
    headers.forEachSlot(
        [&](HeaderId id, std::string_view value) {
            if (value.size() > kShortValue) {
                out.commit(static_cast<std::size_t>(p - start));
                appendKnownLine(out, id, value, headers.plain(id));
                start = p = out.room(room);
                return;
            }
            const KnownLineStart& name = kKnownLineStarts[static_cast<std::size_t>(id)];
            std::memcpy(p, name.text, sizeof name.text);
            p += name.size;
            p = headers.plain(id) ? put(p, value) : putValue(p, value);
            p = putLiteral(p, "\r\n");
        },
        leftOut);
    p = putServerLines(p, head, withDate, date);
    out.commit(static_cast<std::size_t>(p - start));
}

} // namespace

void renderReplyHead(ByteBuffer& out, const ReplyHead& head, DateCache& dates,
                     std::vector<const HeaderMap::Entry*>& sorted) {
    const int status = head.status;
    const FramingDecision& framing = *head.framing;
    const bool bodyAllowed = !statusWithoutBody(status);
    const HeaderLines headers(*head.headers);
    const std::uint32_t leftOut = leftOutNames(status, bodyAllowed, framing);
    if (headers.listed().empty()) {
        appendSlotsAndServerLines(out, head, headers, dates, leftOut);
        return;
    }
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
    const std::size_t listedCount = sorted.size();
    std::size_t next = 0;
    auto listedLine = [&](const HeaderMap::Entry* e) {
        const bool sendable = e->id() == HeaderId::other ? sendableName(e->name())
                                                         : (leftOut & slotBit(e->id())) == 0;
        if (sendable) {
            appendLine(out, e->name(), e->value());
        }
    };
    headers.forEachSlot(
        [&](HeaderId id, std::string_view value) {
            for (; next < listedCount && listedBefore(sorted[next], id); ++next) {
                listedLine(sorted[next]);
            }
            appendKnownLine(out, id, value, headers.plain(id));
        },
        leftOut);
    for (; next < listedCount; ++next) {
        listedLine(sorted[next]);
    }
    appendServerLines(out, head, headers, dates);
}

} // namespace dirserve::http
