// A reply as its handler writes it, turned into what goes on the wire: each
// case plays the handler's calls against the serializer and records every
// piece it hands on (gathered bytes, file regions, a queued source) in
// order, without a socket.
#include "httpserver/protocol/reply_serializer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "httpserver/protocol/http_date.h"
#include "support/request_facts.h"

namespace dirserve::http {
namespace {

struct Context final : ReplyContext {
    bool down = false;
    bool shuttingDown() const override { return down; }
};

// One call of the handler's. Bodies are runs of one letter; a region of a
// file reads as 'f' bytes, of which a short file has only `available`.
struct Call {
    enum Kind { write, region, source, failSends } kind;
    std::size_t length = 0;
    char letter = 'a';
    std::size_t available = SIZE_MAX;
};

Call write(std::size_t length, char letter = 'a') {
    return {Call::write, length, letter};
}
Call region(std::size_t length, std::size_t available = SIZE_MAX) {
    return {Call::region, length, 'f', available};
}
Call source() {
    return {Call::source};
}
// From here on every gathered send fails, as on a connection that is gone.
Call failSends() {
    return {Call::failSends};
}

// Runs of 16 or more of one byte read "{a*2049}", so that long bodies can be
// written out in a case.
std::string shown(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t j = i;
        while (j < bytes.size() && bytes[j] == bytes[i]) {
            ++j;
        }
        if (j - i >= 16) {
            out += "{" + std::string(1, bytes[i]) + "*" + std::to_string(j - i) + "}";
        } else {
            out.append(bytes.substr(i, j - i));
        }
        i = j;
    }
    return out;
}

// Where the serializer's pieces go: each is written out as it arrives,
// bytes as "[...]", a region as "<file N>" (N: what the file had of it), a
// source as "<source of N>". failing: from now on every gathered send fails.
struct Recorder final : ReplyPieces {
    std::string wire;
    bool failing = false;
    std::size_t available = SIZE_MAX; // of the next region's file

    bool bytes(const ReplyBytes& b) override {
        if (failing) {
            wire += "<send failed>";
            return false;
        }
        std::string bytes;
        for (int i = 0; i < b.count; ++i) {
            const ::iovec& part = b.parts[static_cast<std::size_t>(i)];
            bytes.append(static_cast<const char*>(part.iov_base), part.iov_len);
        }
        wire += "[" + shown(bytes) + "]";
        return true;
    }
    std::int64_t region(ReplyRegion r) override {
        auto took = static_cast<std::int64_t>(
            std::min<std::uint64_t>(static_cast<std::uint64_t>(r.length), available));
        wire += "<file " + std::to_string(took) + ">";
        return took;
    }
    bool source(ReplySource s) override {
        wire += "<source of " + std::to_string(s.length) + ">";
        return true;
    }
};

// A file of n 'f' bytes.
UniqueFd fileOf(std::size_t n) {
    UniqueFd fd(::memfd_create("region", MFD_CLOEXEC));
    std::string bytes(n, 'f');
    EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(n));
    return fd;
}

// A body source that is never pulled here.
struct Unpulled final : BodySource {
    bool writeNext(ResponseWriter&) override { return false; }
};

struct Reply {
    std::string wire;
    ReplySerializer::Outcome outcome;
};

// Plays the calls as the connection's writer does.
Reply play(const RequestFacts& request, int status, HeaderMap headers,
           const std::vector<Call>& calls, bool shuttingDown = false, bool bodyUnread = false) {
    Context context;
    context.down = shuttingDown;
    Recorder out;
    ReplySerializer s;
    s.start(request, bodyUnread, context, out);
    if (!headers.get(HeaderId::date)) {
        headers.set(HeaderId::date, "D");
    }
    s.begin(status, headers);
    Reply r;
    for (const Call& c : calls) {
        switch (c.kind) {
        case Call::write: {
            std::string bytes(c.length, c.letter);
            bool whole = s.write(bytes);
            if (!whole || s.failed()) {
                out.wire += "<left out>";
            }
            continue;
        }
        case Call::region: {
            auto length = static_cast<std::int64_t>(c.length);
            out.available = c.available;
            UniqueFd file = fileOf(std::min(c.length, c.available));
            std::int64_t took =
                s.sendFile(RegionFile::handed(std::move(file)), 0, length);
            if (took != length) {
                out.wire += "<took " + std::to_string(took) + ">";
            }
            break;
        }
        case Call::source: {
            std::unique_ptr<BodySource> source = std::make_unique<Unpulled>();
            std::size_t before = out.wire.size();
            if (!s.source(source)) {
                out.wire += "<source pulled now>";
            } else if (out.wire.find("<source of", before) == std::string::npos) {
                out.wire += "<source dropped>";
            }
            break;
        }
        case Call::failSends:
            out.failing = true;
            break;
        }
    }
    s.finish();
    r.wire = out.wire;
    r.outcome = s.outcome();
    return r;
}

using testing::head11;
using testing::http10;
using testing::http11;

HeaderMap withHeader(HeaderId id, std::string_view value) {
    HeaderMap h;
    h.set(id, value);
    return h;
}

HeaderMap length(std::string_view value) {
    return withHeader(HeaderId::contentLength, value);
}

std::string body(char letter, std::size_t n) {
    return "{" + std::string(1, letter) + "*" + std::to_string(n) + "}";
}

// The head of a 200 reply up to the headers the server adds; and one whose
// handler set a "Content-Length", which sorts before "Date".
const std::string kOk = "HTTP/1.1 200 OK\r\nDate: D\r\n";
std::string okWithLength(std::string_view length) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::string(length) + "\r\nDate: D\r\n\r\n";
}

struct SerializerCase {
    const char* name;
    RequestFacts request;
    int status;
    HeaderMap headers;
    std::vector<Call> calls;
    std::string wire;
    bool close = false;
    bool shuttingDown = false;
};

void PrintTo(const SerializerCase& c, std::ostream* os) {
    *os << c.name;
}

class SerializerTable : public ::testing::TestWithParam<SerializerCase> {};

TEST_P(SerializerTable, SendsThePiecesInOrder) {
    const SerializerCase& c = GetParam();
    Reply r = play(c.request, c.status, c.headers, c.calls, c.shuttingDown);
    EXPECT_EQ(r.wire, c.wire);
    EXPECT_EQ(r.outcome.close, c.close);
    EXPECT_FALSE(r.outcome.failed);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, SerializerTable,
    ::testing::Values(
        // The hold-back: a body that ends within 2,048 bytes gets its length
        // and leaves with the head in one send; one byte more is chunked.
        SerializerCase{"Empty", http11(), 200, {}, {}, "[" + kOk + "Content-Length: 0\r\n\r\n]"},
        SerializerCase{"HoldBackWhole",
                       http11(),
                       200,
                       {},
                       {write(2000), write(48, 'b')},
                       "[" + kOk + "Content-Length: 2048\r\n\r\n" + body('a', 2000) +
                           body('b', 48) + "]"},
        SerializerCase{"OneByteMoreIsChunked",
                       http11(),
                       200,
                       {},
                       {write(2048), write(1, 'b')},
                       "[" + kOk + "Transfer-Encoding: chunked\r\n\r\n801\r\n" + body('a', 2048) +
                           "b\r\n0\r\n\r\n]"},
        SerializerCase{"ChunkSizeInLowerCaseHex",
                       http11(),
                       200,
                       {},
                       {write(0xabc)},
                       "[" + kOk + "Transfer-Encoding: chunked\r\n\r\nabc\r\n" + body('a', 0xabc) +
                           "\r\n0\r\n\r\n]"},
        SerializerCase{"Http10LongerBodyEndsWithTheClose",
                       http10(true),
                       200,
                       {},
                       {write(2049)},
                       "[HTTP/1.0 200 OK\r\nDate: D\r\n\r\n" + body('a', 2049) + "]",
                       true},
        SerializerCase{"Http10KeepAliveWithLength",
                       http10(true),
                       200,
                       {},
                       {write(3)},
                       "[HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 3\r\nConnection: "
                       "keep-alive\r\n\r\naaa]"},
        // Past the hold-back the body streams: a large write leaves at once
        // as a chunk of its own, small ones gather until 64 KiB are kept.
        SerializerCase{"LargeWriteLeavesAtOnce",
                       http11(),
                       200,
                       {},
                       {write(100), write(16384, 'b'), write(5, 'c')},
                       "[" + kOk + "Transfer-Encoding: chunked\r\n\r\n4064\r\n" + body('a', 100) +
                           body('b', 16384) + "\r\n][5\r\nccccc\r\n0\r\n\r\n]"},
        SerializerCase{"SmallWritesGather",
                       http11(),
                       200,
                       length("73500"),
                       {write(3000), write(10000, 'b'), write(10000, 'c'), write(10000, 'd'),
                        write(10000, 'e'), write(10000, 'f'), write(10000, 'g'), write(10000, 'h'),
                        write(500, 'i')},
                       "[" + okWithLength("73500") + body('a', 3000) + body('b', 10000) +
                           body('c', 10000) + body('d', 10000) + body('e', 10000) +
                           body('f', 10000) + body('g', 10000) + body('h', 10000) + "][" +
                           body('i', 500) + "]"},
        // The handler's Content-Length is kept, and the body cut to it.
        SerializerCase{"DeclaredLengthCutsTheBody",
                       http11(),
                       200,
                       length("5"),
                       {write(3), write(3, 'b'), write(1, 'c')},
                       "<left out><left out>[" + okWithLength("5") + "aaabb]"},
        SerializerCase{"ShortOfTheDeclaredLengthCloses",
                       http11(),
                       200,
                       length("10"),
                       {write(5)},
                       "[" + okWithLength("10") + "aaaaa]",
                       true},
        SerializerCase{"InvalidDeclaredLengthIsReplaced",
                       http11(),
                       200,
                       length("12x"),
                       {write(2)},
                       "[" + kOk + "Content-Length: 2\r\n\r\naa]"},
        // HEAD counts the body without sending it.
        SerializerCase{"HeadCountsTheBody",
                       head11(),
                       200,
                       {},
                       {write(60), region(40)},
                       "[" + kOk + "Content-Length: 100\r\n\r\n]"},
        SerializerCase{"HeadWithoutBytesGetsNoLength", head11(), 200, {}, {}, "[" + kOk + "\r\n]"},
        SerializerCase{"HeadAtTheHoldBackGetsTheLengthAsGetWould",
                       head11(),
                       200,
                       {},
                       {write(2000), write(48, 'b')},
                       "[" + kOk + "Content-Length: 2048\r\n\r\n]"},
        SerializerCase{"HeadPastTheHoldBackGetsNoLength",
                       head11(),
                       200,
                       {},
                       {write(2049), region(20000)},
                       "[" + kOk + "\r\n]"},
        SerializerCase{"HeadKeepsTheDeclaredLength",
                       head11(),
                       200,
                       length("7"),
                       {},
                       "[" + okWithLength("7") + "]"},
        // Statuses without a body.
        SerializerCase{"NotModified",
                       http11(),
                       304,
                       withHeader(HeaderId::contentType, "text/plain"),
                       {write(5), region(20000)},
                       "<left out>[HTTP/1.1 304 Not Modified\r\nDate: D\r\n\r\n]"},
        SerializerCase{"NoContent",
                       http11(),
                       204,
                       length("5"),
                       {write(5)},
                       "<left out>[HTTP/1.1 204 No Content\r\nDate: D\r\n\r\n]"},
        SerializerCase{"Interim",
                       http11(),
                       100,
                       {},
                       {write(1)},
                       "<left out>[HTTP/1.1 100 Continue\r\nDate: D\r\n\r\n]"},
        SerializerCase{"StatusOutOfRangeIs500",
                       http11(),
                       1000,
                       {},
                       {},
                       "[HTTP/1.1 500 Internal Server Error\r\nDate: D\r\nContent-Length: "
                       "0\r\n\r\n]"},
        // File regions: small ones are read into the body, large ones are
        // sent from the file, the head waiting to share their first segment.
        SerializerCase{"SmallRegionRead",
                       http11(),
                       200,
                       {},
                       {write(2, 'h'), region(100)},
                       "[" + kOk + "Content-Length: 102\r\n\r\nhh" + body('f', 100) + "]"},
        SerializerCase{"SmallRegionOfAShortFile",
                       http11(),
                       200,
                       length("100"),
                       {region(100, 60)},
                       "<took 60>[" + okWithLength("100") + body('f', 60) + "]",
                       true},
        SerializerCase{"LargeRegionWithLength",
                       http11(),
                       200,
                       length("20000"),
                       {region(20000)},
                       "[" + okWithLength("20000") + "]<file 20000>"},
        SerializerCase{"LargeRegionIsOneChunk",
                       http11(),
                       200,
                       {},
                       {write(10), region(20000), write(3, 'b')},
                       "[" + kOk + "Transfer-Encoding: chunked\r\n\r\na\r\naaaaaaaaaa\r\n" +
                           "4e20\r\n]<file 20000>[\r\n3\r\nbbb\r\n0\r\n\r\n]"},
        SerializerCase{"LargeRegionCutToTheDeclaredLength",
                       http11(),
                       200,
                       length("18000"),
                       {write(1000), region(20000)},
                       "[" + okWithLength("18000") + body('a', 1000) +
                           "]<file 17000><took 17000>"},
        // A body source: queued for the rest of a declared length, behind the
        // head; pulled at once when the framing needs its length.
        SerializerCase{"SourceQueuedBehindHead",
                       http11(),
                       206,
                       length("500"),
                       {write(20), source(), write(1)},
                       "[HTTP/1.1 206 Partial Content\r\nContent-Length: "
                       "500\r\nDate: D\r\n\r\n" +
                           body('a', 20) + "]<source of 480><left out>"},
        SerializerCase{"SourceWithoutLengthPulledNow",
                       http11(),
                       200,
                       {},
                       {source()},
                       "<source pulled now>[" + kOk + "Content-Length: 0\r\n\r\n]"},
        SerializerCase{"SourceOfHeadDropped",
                       head11(),
                       200,
                       length("500"),
                       {source()},
                       "<source dropped>[" + okWithLength("500") + "]"},
        // What closes the connection is said in the head.
        SerializerCase{"ShuttingDownSaysClose",
                       http11(),
                       200,
                       {},
                       {write(1)},
                       "[" + kOk + "Content-Length: 1\r\nConnection: close\r\n\r\na]",
                       true,
                       true},
        SerializerCase{"HandlerCloseKept",
                       http11(),
                       200,
                       withHeader(HeaderId::connection, "close"),
                       {},
                       "[HTTP/1.1 200 OK\r\nConnection: close\r\nDate: D\r\nContent-Length: "
                       "0\r\n\r\n]",
                       true}),
    [](const ::testing::TestParamInfo<SerializerCase>& p) { return std::string(p.param.name); });

// The shutdown is asked about when the head is rendered, not when the reply
// starts: a reply whose head goes out after the shutdown began says close.
TEST(ReplySerializer, AsksAboutTheShutdownAsTheHeadGoesOut) {
    Context context;
    Recorder out;
    ReplySerializer s;
    s.start(http11(), false, context, out);
    HeaderMap h;
    h.set(HeaderId::date, "D");
    s.begin(200, h);
    ASSERT_TRUE(s.write("early"));
    context.down = true;
    s.finish();
    EXPECT_EQ(out.wire, "[" + kOk + "Content-Length: 5\r\nConnection: close\r\n\r\nearly]");
    EXPECT_TRUE(s.outcome().close);
}

// "Date" shows the clock as the reply started, the second the handler was
// told it is made in (see second), even when the head goes out a second
// later: the two never disagree.
TEST(ReplySerializer, DateIsTheSecondTheReplyStartedIn) {
    Context context;
    Recorder out;
    ReplySerializer s;
    const auto before = static_cast<std::int64_t>(::time(nullptr));
    s.start(http11(), false, context, out);
    const std::int64_t second = s.second();
    EXPECT_GE(second, before);
    EXPECT_LE(second, static_cast<std::int64_t>(::time(nullptr)));
    HeaderMap h;
    s.begin(200, h);
    ASSERT_TRUE(s.write("late"));
    while (::time(nullptr) == second) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    s.finish();
    EXPECT_EQ(out.wire, "[HTTP/1.1 200 OK\r\nDate: " + formatHttpDate(second) +
                            "\r\nContent-Length: 4\r\n\r\nlate]");
}

// After a failed send nothing more is handed on or taken, and the connection
// closes; the same serializer then frames the next reply afresh.
TEST(ReplySerializer, StopsAfterAFailedSendAndStartsAfresh) {
    Reply failed =
        play(http11(), 200, {}, {write(16384), failSends(), write(16384, 'b'), region(20000)});
    EXPECT_EQ(failed.wire, "[" + kOk + "Transfer-Encoding: chunked\r\n\r\n4000\r\n" +
                               body('a', 16384) + "\r\n]<send failed><left out><took 0>");
    EXPECT_TRUE(failed.outcome.failed);
    EXPECT_TRUE(failed.outcome.close);

    Context context;
    Recorder out;
    ReplySerializer s;
    HeaderMap h;
    h.set(HeaderId::date, "D");
    s.start(http11(), false, context, out);
    s.begin(200, h);
    std::string large(16384, 'a');
    out.failing = true;
    s.write(large);
    EXPECT_TRUE(s.failed());
    out.failing = false;
    out.wire.clear();
    s.start(http11(), false, context, out);
    s.begin(200, h);
    EXPECT_TRUE(s.write("next"));
    s.finish();
    EXPECT_EQ(out.wire, "[" + kOk + "Content-Length: 4\r\n\r\nnext]");
    EXPECT_FALSE(s.outcome().close);
}

TEST(ReplySerializer, UnreadRequestBodyLingers) {
    Reply r = play(http11(), 200, {}, {write(2)}, false, true);
    EXPECT_EQ(r.wire, "[" + kOk + "Content-Length: 2\r\nConnection: close\r\n\r\naa]");
    EXPECT_TRUE(r.outcome.close);
    EXPECT_TRUE(r.outcome.closeSilently);
}

// Bytes read into the body's room before the status go out as if written:
// framed by their count, cut at a declared length, counted for HEAD, dropped
// without a body; once a body byte is written there is no room.
TEST(SerializerFirstBodyRoom, TakesTheBytesReadIntoIt) {
    struct Case {
        RequestFacts request;
        int status;
        HeaderMap headers;
        std::string wire;
        bool whole;
    };
    const Case cases[] = {
        {http11(), 200, {}, "[" + kOk + "Content-Length: 5\r\n\r\nabcde]", true},
        {http11(), 200, length("3"), "[" + okWithLength("3") + "abc]", false},
        {head11(), 200, {}, "[" + kOk + "Content-Length: 5\r\n\r\n]", true},
        {http11(), 304, {}, "[HTTP/1.1 304 Not Modified\r\nDate: D\r\n\r\n]", false},
    };
    for (const Case& c : cases) {
        Context context;
        Recorder out;
        ReplySerializer s;
        s.start(c.request, false, context, out);
        char* room = s.firstBodyRoom(5);
        ASSERT_NE(room, nullptr);
        std::memcpy(room, "abcde", 5);
        HeaderMap headers = c.headers;
        headers.set(HeaderId::date, "D");
        s.begin(c.status, headers);
        EXPECT_EQ(s.writeFirstBody(5), c.whole) << c.wire;
        s.finish();
        EXPECT_EQ(out.wire, c.wire);
    }
    Context context;
    Recorder out;
    ReplySerializer s;
    s.start(http11(), false, context, out);
    EXPECT_EQ(s.firstBodyRoom(ReplySerializer::kHoldBack + 1), nullptr);
    HeaderMap headers;
    s.begin(200, headers);
    s.write("a");
    EXPECT_EQ(s.firstBodyRoom(1), nullptr);
}

} // namespace
} // namespace dirserve::http
