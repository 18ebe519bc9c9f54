// The framing of replies and the persistence of connections, decided from the
// facts of the request and the reply alone, and the head rendered from that
// decision.
#include "httpserver/protocol/reply_framing.h"

#include <gtest/gtest.h>

#include <string>

#include "httpserver/protocol/reply_head.h"
#include "support/request_facts.h"

namespace dirserve::http {
namespace {

struct FramingCase {
    const char* name;
    RequestFacts request;
    ReplyFacts reply;
    Framing framing;
    bool addLength;
    bool close;
    std::string_view token;
    bool dropHandlerConnection;
    bool closeSilently;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FramingCase. Without it a failing row would be shown as raw bytes.
void PrintTo(const FramingCase& c, std::ostream* os) {
    *os << c.name;
}

using testing::head11;
using testing::http10;
using testing::http11;

// The change is a plain function pointer, which a lambda converts to only if it captures nothing.
RequestFacts with(RequestFacts r, void (*change)(RequestFacts&)) {
    change(r);
    return r;
}

// A reply whose handler has returned having written `written` bytes.
ReplyFacts done(std::uint64_t written, int status = 200) {
    ReplyFacts f;
    f.status = status;
    f.written = written;
    // With the handler done, `written` is the final count, so it can serve as the length: done(3)
    // leads to a fixed body with an added length.
    f.handlerDone = true;
    return f;
}

// A reply whose handler goes on writing past the hold-back.
ReplyFacts streaming(int status = 200) {
    ReplyFacts f;
    f.status = status;
    // One byte more than the 2048 that still get a length in the table. As `handlerDone` keeps its
    // default, the total is not yet known: HTTP/1.1 then needs chunks, and HTTP/1.0, which has
    // none, must end the body with the close even if keep-alive was asked for.
    f.written = 2049;
    return f;
}

// Nothing is recorded as written, so the framing has to follow from the declared length alone.
ReplyFacts declared(std::int64_t length, bool handlerDone = false) {
    ReplyFacts f;
    f.declaredLength = length;
    f.handlerDone = handlerDone;
    return f;
}

ReplyFacts withConnection(ReplyFacts f, std::string_view value) {
    f.handlerConnection = value;
    return f;
}

ReplyFacts shuttingDown(ReplyFacts f) {
    f.shuttingDown = true;
    return f;
}

ReplyFacts bodyUnread(ReplyFacts f) {
    f.bodyUnread = true;
    return f;
}

using F = Framing;

class FramingTable : public ::testing::TestWithParam<FramingCase> {};

TEST_P(FramingTable, DecidesFramingAndPersistence) {
    const FramingCase& c = GetParam();
    FramingDecision d = decideFraming(c.request, c.reply);
    EXPECT_EQ(d.framing, c.framing);
    EXPECT_EQ(d.addLength, c.addLength);
    EXPECT_EQ(d.close, c.close);
    EXPECT_EQ(d.connectionToken, c.token);
    EXPECT_EQ(d.dropHandlerConnection, c.dropHandlerConnection);
    EXPECT_EQ(d.closeSilently, c.closeSilently);
}

// name, request, reply, framing, addLength, close, token, dropHandlerConnection, closeSilently
INSTANTIATE_TEST_SUITE_P(
    Rules, FramingTable,
    ::testing::Values(
        // Body length: the handler's own, the held-back body's, or chunked.
        FramingCase{"HandlerLengthKept", http11(), declared(10), F::fixed, false, false, "", false,
                    false},
        FramingCase{"HeldBackBodyGetsLength", http11(), done(2048), F::fixed, true, false, "",
                    false, false},
        FramingCase{"EmptyBodyGetsZeroLength", http11(), done(0), F::fixed, true, false, "", false,
                    false},
        FramingCase{"LongerBodyChunked", http11(), streaming(), F::chunked, false, false, "", false,
                    false},
        FramingCase{"Http10LongerBodyUntilClose", http10(true), streaming(), F::untilClose, false,
                    true, "", true, false},
        // HEAD: no body, a length only when the handler wrote something.
        FramingCase{"HeadWithBytesGetsLength", head11(), done(100), F::none, true, false, "", false,
                    false},
        FramingCase{"HeadWithoutBytesNoLength", head11(), done(0), F::none, false, false, "", false,
                    false},
        FramingCase{"HeadLongerBodyStaysOpen", head11(), streaming(), F::none, false, false, "",
                    false, false},
        // Statuses without a body.
        FramingCase{"NotModifiedNoBody", http11(), done(5, 304), F::none, false, false, "", false,
                    false},
        FramingCase{"NoContentNoBody", http11(), done(0, 204), F::none, false, false, "", false,
                    false},
        FramingCase{"InterimNoBody", http11(), done(0, 100), F::none, false, false, "", false,
                    false},
        // The request asks for the close.
        FramingCase{"RequestClose",
                    with(http11(), [](RequestFacts& r) { r.connectionClose = true; }), done(3),
                    F::fixed, true, true, "close", true, false},
        // HTTP/1.0: keep-alive only on request, and only with a known end.
        FramingCase{"Http10Closes", http10(), done(3), F::fixed, true, true, "", true, false},
        FramingCase{"Http10KeepAliveWithLength", http10(true), done(3), F::fixed, true, false,
                    "keep-alive", false, false},
        FramingCase{"Http10KeepAliveHead",
                    with(http10(true), [](RequestFacts& r) { r.isHead = true; }), streaming(),
                    F::none, false, false, "keep-alive", false, false},
        FramingCase{"Http10KeepAliveNotModified", http10(true), streaming(304), F::none, false,
                    false, "keep-alive", false, false},
        FramingCase{"Http10HandlerConnectionKept", http10(true),
                    withConnection(done(3), "keep-alive"), F::fixed, true, false, "", false, false},
        // The handler's "Connection".
        FramingCase{"HandlerClose", http11(), withConnection(done(3), "close"), F::fixed, true,
                    true, "", false, false},
        FramingCase{"HandlerCloseAmongTokens", http11(), withConnection(done(3), "x, Close"),
                    F::fixed, true, true, "", false, false},
        FramingCase{"HandlerKeepAliveDroppedWhenClosing",
                    with(http11(), [](RequestFacts& r) { r.connectionClose = true; }),
                    withConnection(done(3), "keep-alive"), F::fixed, true, true, "close", true,
                    false},
        FramingCase{"HandlerKeepAliveOnOpenConnection", http11(),
                    withConnection(done(3), "keep-alive"), F::fixed, true, false, "", false, false},
        // The server's own reasons to close.
        FramingCase{"ShuttingDown", http11(), shuttingDown(done(3)), F::fixed, true, true, "close",
                    true, false},
        FramingCase{"Http10ShuttingDownSaysNothing", http10(true), shuttingDown(done(3)), F::fixed,
                    true, true, "", true, false},
        FramingCase{"CloseRequired",
                    with(http11(), [](RequestFacts& r) { r.closeRequired = true; }), done(3),
                    F::fixed, true, true, "close", true, false},
        FramingCase{"BodyUnreadLingers", http11(), bodyUnread(done(3)), F::fixed, true, true,
                    "close", true, true},
        FramingCase{"AmbiguousFramingLingers",
                    with(http11(), [](RequestFacts& r) { r.ambiguousFraming = true; }),
                    declared(10, true), F::fixed, false, true, "close", true, true}),
    [](const ::testing::TestParamInfo<FramingCase>& p) { return std::string(p.param.name); });

TEST(BodyHandling, DiscardsOnlyWhatCanBeTrusted) {
    // The same facts are changed step by step below, so each expectation depends on the settings
    // before it and the order of the steps matters.
    RequestFacts r;
    EXPECT_EQ(bodyHandling(r), BodyHandling::none);
    r.body = BodyFraming::contentLength;
    EXPECT_EQ(bodyHandling(r), BodyHandling::discard);
    r.body = BodyFraming::chunked;
    EXPECT_EQ(bodyHandling(r), BodyHandling::discard);
    // A client that sent this expectation may hold its body back until it is told to continue, so
    // reading in order to discard could wait for bytes that do not come.
    r.expectContinue = true;
    EXPECT_EQ(bodyHandling(r), BodyHandling::leave);
    // `expectContinue` is still set here, which shows that the version alone turns the answer back
    // to discard.
    r.http11 = false; // HTTP/1.0 clients do not wait for "100 Continue"
    EXPECT_EQ(bodyHandling(r), BodyHandling::discard);
    r.closeRequired = true;
    EXPECT_EQ(bodyHandling(r), BodyHandling::none);
    // Cleared again so that the next result can come only from the ambiguous framing.
    r.closeRequired = false;
    r.ambiguousFraming = true;
    EXPECT_EQ(bodyHandling(r), BodyHandling::none);
}

TEST(LengthMismatch, ClosesOnlyWhenABodyWasDeclaredAndDiffers) {
    ReplyFacts f = declared(10);
    // Five of ten declared bytes would leave the client waiting for the rest. The same facts give
    // no mismatch for HEAD, whose reply carries no body at all.
    f.written = 5;
    EXPECT_TRUE(lengthMismatch(http11(), f));
    EXPECT_FALSE(lengthMismatch(head11(), f));
    f.written = 10;
    EXPECT_FALSE(lengthMismatch(http11(), f));
    // Replaces all the facts, so the declared length of 10 is gone and there is nothing for the
    // five bytes to differ from.
    f = done(5);
    EXPECT_FALSE(lengthMismatch(http11(), f)); // the server's own length is exact
}

TEST(ChunkSizeLine, LowerCaseHexadecimal) {
    // Room for sixteen hexadecimal digits, as many as a 64-bit size can need, and the line break.
    // No terminator is counted on: the strings below are built from the returned length.
    char out[18];
    EXPECT_EQ(std::string(out, formatChunkSizeLine(0, out)), "0\r\n");
    // 2049 is 8 * 256 + 0 * 16 + 1, hence "801", without leading zeros.
    EXPECT_EQ(std::string(out, formatChunkSizeLine(2049, out)), "801\r\n");
    EXPECT_EQ(std::string(out, formatChunkSizeLine(0xabcdef, out)), "abcdef\r\n");
}

std::string render(bool http11, int status, const HeaderMap& headers,
                   const FramingDecision& framing, std::uint64_t length = 0) {
    ByteBuffer out;
    DateCache dates;
    std::vector<const HeaderMap::Entry*> sorted;
    ReplyHead head;
    head.http11 = http11;
    head.status = status;
    head.headers = &headers;
    head.framing = &framing;
    head.length = length;
    head.second = 784111777;
    renderReplyHead(out, head, dates, sorted);
    return std::string(out.view());
}

TEST(ReplyHead, SortsHandlerHeadersThenAddsTheServersInOrder) {
    HeaderMap h;
    h.set("Zeta", "last");
    h.set("Date", "Sun, 06 Nov 1994 08:49:37 GMT");
    h.add("Alpha", "one");
    // Written as it is, this value would start a header line of its own. The carriage return and
    // the line feed each become a space, hence the two spaces in the expected line.
    h.add("Alpha", "two\r\nInjected: yes");
    h.add("Cache-Control", "first");
    h.add("Cache-Control", "second");
    // Does not reach the wire: the decision is chunked, and the one "Transfer-Encoding" line comes
    // from that.
    h.set("Transfer-Encoding", "gzip");
    // A header name cannot contain a space, so the whole line is left out.
    h.set("Bad Name", "x");
    h.set("Connection", "keep-alive");
    FramingDecision d;
    d.framing = Framing::chunked;
    d.close = true;
    d.connectionToken = "close";
    d.dropHandlerConnection = true;
    // The two "Alpha" and the two "Cache-Control" values keep the order in which they were added.
    // The handler's "Date" stands in for the server's, and its "Connection" gives way to the
    // "close" of the decision.
    EXPECT_EQ(render(true, 200, h, d), "HTTP/1.1 200 OK\r\n"
                                       "Alpha: one\r\n"
                                       "Alpha: two  Injected: yes\r\n"
                                       "Cache-Control: first\r\n"
                                       "Cache-Control: second\r\n"
                                       "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                                       "Zeta: last\r\n"
                                       "Connection: close\r\n"
                                       "Transfer-Encoding: chunked\r\n"
                                       "\r\n");
}

// Names the server knows by number behave as any other: any spelling finds
// and replaces them, the last spelling set goes on the wire, and they sort
// among the others by their bytes (names alike in their first eight bytes
// included).
TEST(ReplyHead, KnownNamesInAnySpellingSortAndReplaceByTheirBytes) {
    HeaderMap h;
    h.set(HeaderId::contentType, "text/plain");
    // Begins with a known name but is a different one. It must survive both the setting and the
    // later removal of the content length.
    h.set("Content-Lengthy", "odd");
    h.set("content-length", "5");
    h.add("Content-Language", "en");
    h.set("CONTENT-TYPE", "text/html");
    h.set(HeaderId::lastModified, "then");
    // Adding keeps the earlier value, and each of the two keeps its own spelling.
    h.add("last-modified", "again");
    h.set("Etag", "\"x\"");
    h.remove("ETAG");
    h.set(HeaderId::acceptRanges, "bytes");
    h.set("date", "D");
    // Stops the test here if the header is absent, since the next line dereferences the result.
    ASSERT_TRUE(h.get("Content-Type"));
    EXPECT_EQ(*h.get("Content-Type"), "text/html");
    EXPECT_EQ(*h.get(HeaderId::contentLength), "5");
    EXPECT_FALSE(h.get(HeaderId::etag));
    FramingDecision d;
    d.framing = Framing::fixed;
    // Capitals sort before small letters: "CONTENT-TYPE" precedes "Content-Language" because 'O'
    // is less than 'o', and "content-length" follows "Last-Modified". The two spellings of the
    // latter name therefore end up apart.
    EXPECT_EQ(render(true, 200, h, d, 5), "HTTP/1.1 200 OK\r\n"
                                          "Accept-Ranges: bytes\r\n"
                                          "CONTENT-TYPE: text/html\r\n"
                                          "Content-Language: en\r\n"
                                          "Content-Lengthy: odd\r\n"
                                          "Last-Modified: then\r\n"
                                          "content-length: 5\r\n"
                                          "date: D\r\n"
                                          "last-modified: again\r\n"
                                          "\r\n");
    // Setting replaces both values added under either spelling, so a single line remains.
    h.set("Last-Modified", "once");
    h.remove(HeaderId::contentLength);
    h.remove(HeaderId::contentType);
    // The length 5 passed here is not written, because `addLength` is false in the decision.
    EXPECT_EQ(render(true, 200, h, d, 5), "HTTP/1.1 200 OK\r\n"
                                          "Accept-Ranges: bytes\r\n"
                                          "Content-Language: en\r\n"
                                          "Content-Lengthy: odd\r\n"
                                          "Last-Modified: once\r\n"
                                          "date: D\r\n"
                                          "\r\n");
}

// A value set as plain is written unchecked; whatever replaces it later is
// checked again.
TEST(ReplyHead, ValuesThatReplaceAPlainOneAreMadeSafe) {
    HeaderMap h;
    h.setPlain(HeaderId::lastModified, "plain");
    h.set(HeaderId::lastModified, "a\r\nb");
    h.setPlain(HeaderId::etag, "plain");
    // Removing must also forget that the value was plain, or the line feed added next would go out
    // unchanged.
    h.remove(HeaderId::etag);
    h.add("Etag", "c\nd");
    // A fixed date keeps the server from adding the current one, so the whole head can be
    // compared.
    h.setPlain(HeaderId::date, "D");
    FramingDecision d;
    EXPECT_EQ(render(true, 200, h, d),
              "HTTP/1.1 200 OK\r\nDate: D\r\nEtag: c d\r\nLast-Modified: a  b\r\n\r\n");
}

// Values of every length up to past the short copies, and past what the
// head reserves for a line, arrive whole, plain ones and checked ones, in a
// head of slots alone and in one with a listed name.
TEST(ReplyHead, ValuesOfEveryLengthArriveWhole) {
    std::string v;
    for (std::size_t n = 0; n <= 100; ++n) {
        HeaderMap h;
        h.setPlain(HeaderId::date, v);
        // The line feed becomes a space, so this checked value is one byte longer than the plain
        // one: lengths 1 to 101 beside 0 to 100.
        h.set(HeaderId::etag, v + "\n");
        FramingDecision d;
        const std::string slots = "HTTP/1.1 200 OK\r\nDate: " + v + "\r\nEtag: " + v + " \r\n";
        EXPECT_EQ(render(true, 200, h, d), slots + "\r\n");
        // Sorts after "Date" and "Etag", so the lines already expected stay an unchanged prefix.
        h.set("X-Other", v);
        EXPECT_EQ(render(true, 200, h, d), slots + "X-Other: " + v + "\r\n\r\n");
        // Grows the value at the end of the round, so its length equals `n` when a round starts.
        // Changing letters make a shifted or repeated piece visible, which a run of one letter
        // would hide.
        v.push_back(static_cast<char>('a' + n % 26));
    }
}

// Every slot filled, short and long values in turn, the checked ones with
// line breaks: each line arrives whole and in the order of the names.
TEST(ReplyHead, EverySlotShortAndLongInOneHead) {
    const std::string longValue(150, 'v');
    HeaderMap h;
    h.setFixed(HeaderId::acceptRanges, "bytes");
    h.set(HeaderId::cacheControl, longValue + "\r\n");
    h.set(HeaderId::connection, "upgrade");
    h.setLength(12345);
    h.setPlain(HeaderId::contentType, longValue);
    // Seconds since the Unix epoch, rendered below as "Sun, 06 Nov 1994 08:49:37 GMT".
    h.setDate(HeaderId::date, 784111777);
    h.set(HeaderId::etag, "\"a\rb\"");
    h.setPlain(HeaderId::lastModified, longValue + longValue);
    FramingDecision d;
    d.framing = Framing::fixed;
    // The handler's "Connection" is not dropped by this decision, so two such lines are expected:
    // "upgrade" in its sorted place and this one after all the handler's headers.
    d.connectionToken = "keep-alive";
    EXPECT_EQ(render(false, 200, h, d), "HTTP/1.0 200 OK\r\n"
                                        "Accept-Ranges: bytes\r\n"
                                        "Cache-Control: " +
                                            longValue +
                                            "  \r\n"
                                            "Connection: upgrade\r\n"
                                            "Content-Length: 12345\r\n"
                                            "Content-Type: " +
                                            longValue +
                                            "\r\n"
                                            "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                                            "Etag: \"a b\"\r\n"
                                            "Last-Modified: " +
                                            longValue + longValue +
                                            "\r\n"
                                            "Connection: keep-alive\r\n"
                                            "\r\n");
}

TEST(ReplyHead, DropsWhatAReplyWithoutBodyMustNotCarry) {
    HeaderMap h;
    h.set("Content-Type", "text/plain");
    h.set("Content-Length", "5");
    h.set("Date", "D");
    FramingDecision d;
    // A 304 loses both the type and the length, while the 204 rendered next from the same map
    // loses only the length.
    EXPECT_EQ(render(true, 304, h, d), "HTTP/1.1 304 Not Modified\r\nDate: D\r\n\r\n");
    EXPECT_EQ(render(false, 204, h, d),
              "HTTP/1.0 204 No Content\r\nContent-Type: text/plain\r\nDate: D\r\n\r\n");
}

TEST(ReplyHead, AddsDateLengthAndKeepAlive) {
    HeaderMap h;
    FramingDecision d;
    d.framing = Framing::fixed;
    d.addLength = true;
    d.connectionToken = "keep-alive";
    std::string head = render(false, 599, h, d, 42);
    // The date of the second the reply is made in.
    EXPECT_EQ(head, "HTTP/1.0 599 status code 599\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                    "Content-Length: 42\r\nConnection: keep-alive\r\n\r\n");
}

} // namespace
} // namespace dirserve::http
