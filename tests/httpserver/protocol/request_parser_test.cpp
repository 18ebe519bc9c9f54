#include "httpserver/protocol/chunked_body.h"
#include "httpserver/protocol/request_parser.h"

#include <gtest/gtest.h>

namespace dirserve::http {
namespace {

// One row of the head table: the bytes and the outcome they must give. The default for afterPost
// lets a row leave it out; the rows about empty lines ahead of the request line set it.
struct HeadCase {
    const char* name;
    std::string bytes;
    // Doubles as the switch between the two outcomes: none demands a complete head that uses up
    // the bytes to the last one, another value demands a malformed head with that fault.
    HeadFault fault; // none: complete
    bool afterPost = false;
};

// GoogleTest finds this overload through the argument's namespace and uses it when it prints a
// parameter, so a failure shows the row's name instead of a dump of the struct.
void PrintTo(const HeadCase& c, std::ostream* os) {
    *os << c.name;
}

// Carries its own line end, so a row adds just one more "\r\n" to close the head, and adding the
// constant twice gives a head with two Host lines.
const std::string kHost = "Host: example.com\r\n";

class RequestHeadTable : public ::testing::TestWithParam<HeadCase> {};

TEST_P(RequestHeadTable, ParsesWholeAndSplitAtEveryByte) {
    const HeadCase& c = GetParam();
    // The same head and headers serve the whole parse and the prefix parses after it, so what an
    // earlier call left behind must not change a later answer.
    RequestHead head;
    std::vector<HeaderField> headers;
    HeadParse whole = parseRequestHead(c.bytes, c.afterPost, head, headers);
    if (c.fault == HeadFault::none) {
        ASSERT_EQ(whole.status, HeadStatus::complete);
        // An accepted row must therefore end exactly where its head ends; bytes after the empty
        // line would fail here.
        EXPECT_EQ(whole.consumed, c.bytes.size());
    } else {
        ASSERT_EQ(whole.status, HeadStatus::malformed);
        EXPECT_EQ(whole.fault, c.fault);
    }
    // Every shorter prefix is incomplete, or already refused the same way;
    // resuming the search gives the same answer as starting over.
    std::size_t resume = 0;
    // Stops one byte short of the full input, which was parsed above. For "GET /\r\n..." the
    // prefixes are "", "G", "GE" and so on, so a line end also gets cut between its CR and LF.
    for (std::size_t n = 0; n < c.bytes.size(); ++n) {
        std::string_view prefix(c.bytes.data(), n);
        HeadParse fresh = parseRequestHead(prefix, c.afterPost, head, headers);
        // Takes the offset the previous, shorter prefix returned, where the call above starts from
        // the default. Both see the same bytes, so a resume offset that skipped part of the head's
        // end would show as a different status.
        HeadParse resumed = parseRequestHead(prefix, c.afterPost, head, headers, resume);
        EXPECT_EQ(fresh.status, resumed.status) << n;
        if (fresh.status == HeadStatus::incomplete) {
            // Carried over just while the head is incomplete; the offset is valid because the next
            // prefix starts with the same bytes and adds one.
            resume = resumed.resumeAt;
        } else {
            // Reaching this branch with a complete status is a failure too: no row's head may be
            // taken as finished before its last byte.
            EXPECT_EQ(fresh.status, HeadStatus::malformed) << n;
            EXPECT_EQ(fresh.fault, c.fault) << n;
            // Once refused, longer prefixes are not tried, since a caller has no reason to go on
            // reading a refused head.
            break;
        }
    }
}

std::vector<HeadCase> headCases() {
    using F = HeadFault;
    return {
        {"Simple", "GET / HTTP/1.1\r\n" + kHost + "\r\n", F::none},
        {"BareLineFeeds", "GET / HTTP/1.1\n" + std::string("Host: x\n\n"), F::none},
        {"Http10NoHost", "GET / HTTP/1.0\r\n\r\n", F::none},
        {"Http12", "GET / HTTP/1.2\r\n" + kHost + "\r\n", F::none},
        {"ConnectAuthority", "CONNECT example.com:443 HTTP/1.1\r\n\r\n", F::none},
        {"AbsoluteUrl", "GET http://example.com/a?b HTTP/1.1\r\n" + kHost + "\r\n", F::none},
        {"OptionsStar", "OPTIONS * HTTP/1.1\r\n" + kHost + "\r\n", F::none},
        {"Preface", "PRI * HTTP/2.0\r\n\r\n", F::none},
        {"PriWithHeaders", "PRI * HTTP/2.0\r\n" + kHost + "\r\n", F::none},
        {"PriWithHeadersNoHost", "PRI * HTTP/2.0\r\nX: y\r\n\r\n", F::missingHost},
        {"TabInValue", "GET / HTTP/1.1\r\n" + kHost + "X: a\tb\r\n\r\n", F::none},
        {"EmptyHost", "GET / HTTP/1.1\r\nHost:\r\n\r\n", F::none},
        {"IpHost", "GET / HTTP/1.1\r\nHost: [::1]:8000\r\n\r\n", F::none},
        {"SameLengthTwice",
         "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 3\r\nContent-Length: 3\r\n\r\n", F::none},
        {"ChunkedMixedCase", "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: ChUnKeD\r\n\r\n",
         F::none},
        {"Http10IgnoresEncoding", "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", F::none},
        {"AfterPostSkipsFour", "\r\n\r\nGET / HTTP/1.1\r\n" + kHost + "\r\n", F::none, true},
        {"AfterPostFiveIsTooMany", "\r\n\r\n\nGET / HTTP/1.1\r\n" + kHost + "\r\n", F::badRequest,
         true},
        {"EmptyLineFirst", "\r\nGET / HTTP/1.1\r\n" + kHost + "\r\n", F::badRequest},
        {"MissingHost", "GET / HTTP/1.1\r\n\r\n", F::missingHost},
        {"NamesLikeHost", "GET / HTTP/1.1\r\nHosu: a\r\nJost: b\r\nHost-: c\r\n\r\n",
         F::missingHost},
        {"MalformedHost", "GET / HTTP/1.1\r\nHost: exa mple\r\n\r\n", F::malformedHost},
        {"NonAsciiHost", "GET / HTTP/1.1\r\nHost: \xc3\xa9\r\n\r\n", F::malformedHost},
        // "/" lies between the dot and the digits: a value of digits and dots
        // eight bytes or longer is told eight bytes at a time.
        {"SlashInNumericHost", "GET / HTTP/1.1\r\nHost: 127.0.0.1/8\r\n\r\n", F::malformedHost},
        {"SlashInEightByteHost", "GET / HTTP/1.1\r\nHost: 1.2.3/45\r\n\r\n", F::malformedHost},
        {"SlashInLongNumericHost", "GET / HTTP/1.1\r\nHost: 10.20.30.40:8000/\r\n\r\n",
         F::malformedHost},
        {"TwoHosts", "GET / HTTP/1.1\r\n" + kHost + kHost + "\r\n", F::badRequest},
        {"Http20Get", "GET / HTTP/2.0\r\n" + kHost + "\r\n", F::unsupportedVersion},
        {"Http09", "GET / HTTP/0.9\r\n\r\n", F::unsupportedVersion},
        {"VersionText", "GET / HTTP/1.10\r\n" + kHost + "\r\n", F::badRequest},
        {"LowerVersion", "GET / http/1.1\r\n" + kHost + "\r\n", F::badRequest},
        {"NoVersion", "GET /\r\n" + kHost + "\r\n", F::badRequest},
        {"DoubleSpace", "GET  / HTTP/1.1\r\n" + kHost + "\r\n", F::badRequest},
        // The version is found from the line's end, the target between.
        {"SpaceInTarget", "GET /a b HTTP/1.1\r\n" + kHost + "\r\n", F::badRequest},
        {"DoubleSpaceBeforeVersion", "GET /  HTTP/1.1\r\n" + kHost + "\r\n", F::badRequest},
        {"NoTarget", "GET HTTP/1.1\r\n" + kHost + "\r\n", F::badRequest},
        {"EmptyTarget", "GET  HTTP/1.1\r\n" + kHost + "\r\n", F::badRequest},
        {"TextAfterVersion", "GET / HTTP/1.1 x\r\n" + kHost + "\r\n", F::badRequest},
        {"BadMethod", "G(T / HTTP/1.1\r\n" + kHost + "\r\n", F::badRequest},
        {"RelativeTarget", "GET a/b HTTP/1.1\r\n" + kHost + "\r\n", F::badRequest},
        {"BadEscape", "GET /a%2 HTTP/1.1\r\n" + kHost + "\r\n", F::badRequest},
        {"BadEscapeHex", "GET /a%g0 HTTP/1.1\r\n" + kHost + "\r\n", F::badRequest},
        {"ControlInTarget", "GET /a\x01 HTTP/1.1\r\n" + kHost + "\r\n", F::badRequest},
        {"DelInTarget", "GET /a\x7f HTTP/1.1\r\n" + kHost + "\r\n", F::badRequest},
        {"BadUrlPort", "GET http://h:8x/ HTTP/1.1\r\n" + kHost + "\r\n", F::badRequest},
        {"NoColon", "GET / HTTP/1.1\r\n" + kHost + "Broken\r\n\r\n", F::badRequest},
        {"EmptyName", "GET / HTTP/1.1\r\n" + kHost + ": v\r\n\r\n", F::badRequest},
        {"SpaceBeforeColon", "GET / HTTP/1.1\r\n" + kHost + "X : v\r\n\r\n", F::badRequest},
        {"FoldedLine", "GET / HTTP/1.1\r\n" + kHost + "X: a\r\n b\r\n\r\n", F::badRequest},
        {"ControlInValue", "GET / HTTP/1.1\r\n" + kHost + "X: a\x01\r\n\r\n", F::badRequest},
        {"CrInValue", "GET / HTTP/1.1\r\n" + kHost + "X: a\rb\r\n\r\n", F::badRequest},
        {"TwoLengths",
         "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n",
         F::badRequest},
        {"SignedLength", "POST / HTTP/1.1\r\n" + kHost + "Content-Length: +1\r\n\r\n",
         F::badRequest},
        {"EmptyLength", "POST / HTTP/1.1\r\n" + kHost + "Content-Length:\r\n\r\n", F::badRequest},
        {"HugeLength",
         "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 99999999999999999999\r\n\r\n",
         F::badRequest},
        {"GzipEncoding", "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: gzip\r\n\r\n",
         F::unsupportedTransferEncoding},
        {"TwoEncodings",
         "POST / HTTP/1.1\r\n" + kHost +
             "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         F::unsupportedTransferEncoding},
    };
}

// The row's name becomes the end of the test's name, so it has to be unique within this table and
// made of letters, digits or underscores, or GoogleTest rejects it when the tests are registered.
INSTANTIATE_TEST_SUITE_P(Heads, RequestHeadTable, ::testing::ValuesIn(headCases()),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(RequestHead, FieldsPointIntoTheBytes) {
    // Has to outlive headers, whose names point into this buffer. The head uses the absolute form
    // of the target, so the path and query must be cut out from behind the scheme, host and port.
    std::string bytes = "POST http://example.com:80/a%20b/c?x=1&y HTTP/1.1\r\n"
                        "Host: example.com\r\nContent-Length: 12\r\nExpect: 100-Continue\r\n"
                        "Connection: Keep-Alive, Upgrade\r\nX-Pad:   padded \t\r\n\r\nbody";
    RequestHead head;
    std::vector<HeaderField> headers;
    HeadParse p = parseRequestHead(bytes, false, head, headers);
    ASSERT_EQ(p.status, HeadStatus::complete);
    // The four bytes of "body" follow the empty line and are not part of the head; the caller
    // finds the body at the consumed offset.
    EXPECT_EQ(p.consumed, bytes.size() - 4);
    EXPECT_EQ(head.method, "POST");
    EXPECT_EQ(head.target, "http://example.com:80/a%20b/c?x=1&y");
    EXPECT_EQ(head.rawPath, "/a%20b/c");
    EXPECT_EQ(head.rawQuery, "x=1&y");
    EXPECT_EQ(head.body, BodyFraming::contentLength);
    EXPECT_EQ(head.contentLength, 12u);
    // The line says "100-Continue", so the match ignores letter case, and a recognised expectation
    // does not also count as an unknown one.
    EXPECT_TRUE(head.expectContinue);
    EXPECT_FALSE(head.expectOther);
    EXPECT_TRUE(head.connectionKeepAlive);
    EXPECT_FALSE(head.connectionClose);
    ASSERT_EQ(headers.size(), 5u);
    EXPECT_EQ(headers[4].name, "X-Pad");
    // The blanks on both sides are cut, the trailing tab included, while the name keeps the letter
    // case it was sent in.
    EXPECT_EQ(headers[4].value, "padded");
    // Together with the next check this proves that the name is a view into the input and not a
    // copy: its address lies within the buffer.
    EXPECT_GE(headers[0].name.data(), bytes.data());
    EXPECT_LT(headers[0].name.data(), bytes.data() + bytes.size());

    std::string path;
    // Decoding is a separate step that appends to the caller's string; rawPath still holds "%20"
    // after the parse.
    appendDecodedPath(head.rawPath, path);
    EXPECT_EQ(path, "/a b/c");
}

// The conditions' and ranges' headers are picked out as the head is read:
// the first of each name, letter case ignored, as Request::header finds it;
// names alike in length only are not taken for them.
TEST(RequestHead, PicksOutTheConditionHeadersAsTheSearchWould) {
    const std::string bytes = "GET / HTTP/1.1\r\nHost: h\r\nif-range: \"a\"\r\n"
                              "If-Modified-Since:  Sun, 06 Nov 1994 08:49:37 GMT \r\n"
                              "IF-MODIFIED-SINCE: later\r\nIf-Matchy: no\r\nRanges: no\r\n"
                              "If-None-Match:\r\nIf-None-Match: second\r\n"
                              "X-Modified-Since-1: no\r\nrange: bytes=1-2\r\n\r\n";
    RequestHead head;
    std::vector<HeaderField> headers;
    ASSERT_EQ(parseRequestHead(bytes, false, head, headers).status, HeadStatus::complete);
    Request searched;
    searched.headers = headers;
    Request indexed;
    indexed.known = head.known;
    indexed.indexed = true;
    for (int i = 0; i < static_cast<int>(RequestHeaderId::count); ++i) {
        auto id = static_cast<RequestHeaderId>(i);
        EXPECT_EQ(indexed.header(id), searched.header(id)) << headerName(id);
    }
    EXPECT_EQ(indexed.header(RequestHeaderId::ifModifiedSince), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(indexed.header(RequestHeaderId::ifNoneMatch), "");
    EXPECT_EQ(indexed.header(RequestHeaderId::ifRange), "\"a\"");
    EXPECT_EQ(indexed.header(RequestHeaderId::range), "bytes=1-2");
    EXPECT_EQ(indexed.header(RequestHeaderId::ifMatch), "");
    EXPECT_EQ(indexed.header(RequestHeaderId::ifUnmodifiedSince), "");

    // The next head read into the same storage holds none of them.
    ASSERT_EQ(parseRequestHead("GET / HTTP/1.1\r\nHost: h\r\n\r\n", false, head, headers).status,
              HeadStatus::complete);
    indexed.known = head.known;
    for (int i = 0; i < static_cast<int>(RequestHeaderId::host); ++i) {
        const auto id = static_cast<RequestHeaderId>(i);
        EXPECT_EQ(indexed.header(id), "") << headerName(id);
    }
}

// Every field the head's meaning reads, in each letter case, among lines a
// browser sends (which share their lengths or first letters and are passed
// over): each is still found.
TEST(RequestHead, ReadsEachFieldItKnowsInAnyLetterCase) {
    // As sent, lower case, upper case.
    auto cased = [](std::string name, int form) {
        for (char& c : name) {
            const bool letter = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
            if (letter && form > 0) {
                c = static_cast<char>(form == 1 ? c | 0x20 : c & ~0x20);
            }
        }
        return name;
    };
    const std::string browserLines = "User-Agent: u\r\nAccept: a\r\nSec-Fetch-Site: s\r\n"
                                     "Accept-Language: l\r\nCookie: c\r\n";
    for (int form = 0; form < 3; ++form) {
        for (int i = 0; i < static_cast<int>(RequestHeaderId::count); ++i) {
            const auto id = static_cast<RequestHeaderId>(i);
            const std::string host = id == RequestHeaderId::host ? "" : "Host: h\r\n";
            const std::string bytes = "GET / HTTP/1.1\r\n" + browserLines + host +
                                      cased(std::string(headerName(id)), form) + ": v\r\n\r\n";
            RequestHead head;
            std::vector<HeaderField> headers;
            ASSERT_EQ(parseRequestHead(bytes, false, head, headers).status, HeadStatus::complete)
                << bytes;
            EXPECT_EQ(head.known.value(id), "v") << bytes;
        }
        const std::string bytes =
            "POST / HTTP/1.1\r\n" + browserLines + "Host: h\r\n" + cased("Content-Length", form) +
            ": 5\r\n" + cased("Expect", form) + ": 100-continue\r\n" + cased("Connection", form) +
            ": close\r\n" + cased("Transfer-Encoding", form) + ": chunked\r\n\r\n";
        RequestHead head;
        std::vector<HeaderField> headers;
        ASSERT_EQ(parseRequestHead(bytes, false, head, headers).status, HeadStatus::complete)
            << bytes;
        EXPECT_EQ(head.body, BodyFraming::chunked) << bytes;
        EXPECT_TRUE(head.ambiguousFraming) << bytes; // the length was read too
        EXPECT_TRUE(head.expectContinue) << bytes;
        EXPECT_TRUE(head.connectionClose) << bytes;
    }
}

// The Host line, which the reader tells by its first word, against a search
// of the header lines: every byte value in place of each byte of "Host: ",
// and the letter cases and blanks a client may send. A head that lost its
// Host to the change misses it; one that kept it holds the same value (or
// refuses it, for a byte a host cannot hold).
TEST(RequestHead, TellsTheHostLineAsTheSearchWould) {
    std::vector<std::string> lines = {"Host: h",   "HOST: h",     "hOsT: h", "host:h",
                                      "Host:  h ", "Host:\t h\t", "Host: ",  "Host:"};
    // Six positions times 256 values, plus the eight lines above, gives 1,544 heads. Some changes
    // leave a Host line: "h" at 0 changes just its case, and "x" at 5 gives "Host:xh" with the
    // value "xh". Others rename the header, and a line feed splits the line in two.
    for (std::size_t at = 0; at < 6; ++at) {
        for (int b = 0; b < 256; ++b) {
            std::string line = "Host: h";
            line[at] = static_cast<char>(b);
            lines.push_back(line);
        }
    }
    for (const std::string& line : lines) {
        const std::string bytes = "GET / HTTP/1.1\r\n" + line + "\r\nX: y\r\n\r\n";
        RequestHead head;
        std::vector<HeaderField> headers;
        HeadParse p = parseRequestHead(bytes, false, head, headers);
        Request searched;
        searched.headers = headers;
        // Decided from the header list alone, so it can stand as the reference. It is consulted
        // after a refusal as well, which relies on the parser leaving the lines it had read in
        // headers.
        bool named = false;
        for (const HeaderField& h : headers) {
            named = named || equalsIgnoreCase(h.name, "Host");
        }
        if (p.status == HeadStatus::complete) {
            ASSERT_TRUE(named) << line;
            Request indexed;
            indexed.known = head.known;
            indexed.indexed = true;
            // The value noted for Host during the parse must equal the one found by name in the
            // list, blanks cut the same way, as for "Host:\t h\t".
            EXPECT_EQ(indexed.header(RequestHeaderId::host), searched.header("Host")) << line;
        } else if (p.fault == HeadFault::missingHost) {
            EXPECT_FALSE(named) << line;
        } else if (p.fault == HeadFault::malformedHost) {
            EXPECT_TRUE(named) << line;
        } else {
            // No claim about named here: a line broken by the changed byte may or may not have
            // left a Host header in the list.
            EXPECT_EQ(p.fault, HeadFault::badRequest) << line;
        }
    }
}

// Every byte value at every place of a target and of a header value long
// enough to be read a word at a time: refused where its class says so, and
// otherwise read whole (the value without its surrounding blanks).
TEST(RequestHead, EveryByteInTargetAndValue) {
    // Sixteen bytes span two 8-byte words, so the odd byte is tried at each offset within a word.
    const std::string filler(16, 'z');
    for (std::size_t at = 0; at < filler.size(); ++at) {
        for (int b = 0; b < 256; ++b) {
            const char c = static_cast<char>(b);
            const bool last = at + 1 == filler.size();
            std::string target = "/" + filler;
            // The 1 steps over the leading slash, which stays in place so that the target keeps
            // its form.
            target[1 + at] = c;
            std::string bytes = "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n";
            RequestHead head;
            std::vector<HeaderField> headers;
            HeadParse p = parseRequestHead(bytes, false, head, headers);
            // "%" starts no escape before "z" or the target's end.
            const bool targetOk = b >= 0x21 && b != 0x7f && c != '%';
            ASSERT_EQ(p.status, targetOk ? HeadStatus::complete : HeadStatus::malformed)
                << "target byte " << b << " at " << at;
            if (targetOk) {
                EXPECT_EQ(head.target, target);
                // Without a "?" find returns npos and substr gives the whole target. With "?" at
                // position 3 of the filler the path is "/zzz" and the rest is query. A "#" gets no
                // such treatment and stays in the path.
                EXPECT_EQ(head.rawPath, target.substr(0, target.find('?'))) << b << " at " << at;
                if (c != '?') {
                    EXPECT_FALSE(head.pathEscaped) << b << " at " << at;
                }
            }

            std::string value = filler;
            value[at] = c;
            // Replaces the buffer that the header views of the first parse point into, so the
            // checks on that parse have to come before this line.
            bytes = "GET / HTTP/1.1\r\nHost: h\r\nX: " + value + "\r\n\r\n";
            p = parseRequestHead(bytes, false, head, headers);
            // A line feed ends the line: the rest is a line without a colon,
            // unless it was the last byte, which leaves a bare line end.
            const bool valueOk = c == '\t' || (b >= 0x20 && b != 0x7f) || (c == '\n' && last);
            ASSERT_EQ(p.status, valueOk ? HeadStatus::complete : HeadStatus::malformed)
                << "value byte " << b << " at " << at;
            if (valueOk) {
                ASSERT_EQ(headers.size(), 2u);
                std::string_view expected = value;
                // A blank is cut at either edge and kept in the middle. A line feed gets here just
                // in last place, where cutting at that position gives the value in front of it.
                if (c == ' ' || c == '\t' || c == '\n') {
                    expected = at == 0 ? expected.substr(1)
                               : last  ? expected.substr(0, at)
                                       : expected;
                }
                EXPECT_EQ(headers[1].value, expected) << b << " at " << at;
            }
        }
    }
}

TEST(RequestHead, TargetForms) {
    struct Case {
        std::string target;
        std::string method;
        std::string rawPath;
        std::string rawQuery;
    };
    const Case cases[] = {
        {"*", "OPTIONS", "*", ""},
        {"/p?", "GET", "/p", ""},
        {"/%41%2f?q=%zz", "GET", "/%41%2f", "q=%zz"},
        {"HTTP://h", "GET", "", ""},
        {"http://user@[::1]:8000/x", "GET", "/x", ""},
        {"urn:opaque", "GET", "", ""},
        {"h:443", "CONNECT", "", ""},
        {"/p", "CONNECT", "/p", ""},
    };
    for (const Case& c : cases) {
        std::string bytes = c.method + " " + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n";
        RequestHead head;
        std::vector<HeaderField> headers;
        ASSERT_EQ(parseRequestHead(bytes, false, head, headers).status, HeadStatus::complete)
            << c.target;
        EXPECT_EQ(head.rawPath, c.rawPath) << c.target;
        EXPECT_EQ(head.rawQuery, c.rawQuery) << c.target;
    }
    std::string decoded;
    appendDecodedPath("/%41%2f%00+", decoded);
    // The explicit length is needed because of the decoded zero byte: without it the expected
    // string would end after "/A/". "%2f" turns into a real slash, and "+" stays a plus sign.
    EXPECT_EQ(decoded, std::string("/A/\0+", 5));
}

TEST(RequestHead, HeaderFacts) {
    struct Case {
        std::string version;
        // Complete header lines with their line ends; the test adds only the empty line that
        // closes the head.
        std::string headers;
        BodyFraming body;
        bool expectContinue;
        bool expectOther;
        bool close;
        bool ambiguous;
    };
    // Where a header is repeated, the first line decides. "100-continue" followed by "other" sets
    // expectContinue alone, and "keep-alive" followed by "close" leaves close false, while
    // "upgrade, CLOSE" ahead of "keep-alive" sets it. A Content-Length of 0 counts as no body, and
    // an empty Expect as no expectation.
    const Case cases[] = {
        {"1.1", "Content-Length: 0\r\n", BodyFraming::none, false, false, false, false},
        {"1.1", "Content-Length: 5\r\n", BodyFraming::contentLength, false, false, false, false},
        {"1.1", "Transfer-Encoding: chunked\r\n", BodyFraming::chunked, false, false, false, false},
        // Either header could frame the body: served by the chunked coding,
        // and the connection is not trusted beyond it.
        {"1.1", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", BodyFraming::chunked, false,
         false, false, true},
        {"1.1", "Content-Length: 36\r\nTransfer-Encoding: chunked\r\n", BodyFraming::chunked, false,
         false, false, true},
        // HTTP/1.0 ignores Transfer-Encoding, but a peer may not have.
        {"1.0", "Transfer-Encoding: chunked\r\n", BodyFraming::none, false, false, false, true},
        {"1.0", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", BodyFraming::contentLength,
         false, false, false, true},
        {"1.1", "Expect: 100-continue\r\nExpect: other\r\n", BodyFraming::none, true, false, false,
         false},
        {"1.1", "Expect: other\r\n", BodyFraming::none, false, true, false, false},
        {"1.1", "Expect:\r\n", BodyFraming::none, false, false, false, false},
        {"1.1", "Connection: upgrade, CLOSE\r\nConnection: keep-alive\r\n", BodyFraming::none,
         false, false, true, false},
        {"1.1", "Connection: keep-alive\r\nConnection: close\r\n", BodyFraming::none, false, false,
         false, false},
    };
    for (const Case& c : cases) {
        std::string bytes = "POST / HTTP/" + c.version + "\r\nHost: h\r\n" + c.headers + "\r\n";
        RequestHead head;
        std::vector<HeaderField> headers;
        ASSERT_EQ(parseRequestHead(bytes, false, head, headers).status, HeadStatus::complete)
            << c.headers;
        EXPECT_EQ(head.body, c.body) << c.headers;
        EXPECT_EQ(head.expectContinue, c.expectContinue) << c.headers;
        EXPECT_EQ(head.expectOther, c.expectOther) << c.headers;
        EXPECT_EQ(head.connectionClose, c.close) << c.headers;
        EXPECT_EQ(head.ambiguousFraming, c.ambiguous) << c.version << " " << c.headers;
    }
}

TEST(RequestHead, SizeLimit) {
    RequestHead head;
    std::vector<HeaderField> headers;
    std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX: ";
    // The 4 is the closing "\r\n\r\n", so the head is exactly as long as the limit, which is still
    // allowed.
    std::string fits =
        start + std::string(kMaxRequestHeadBytes - start.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(fits.size(), kMaxRequestHeadBytes);
    EXPECT_EQ(parseRequestHead(fits, false, head, headers).status, HeadStatus::complete);

    // Taking off 3 instead of 4 leaves one more "a" and makes the head a single byte too long.
    std::string over =
        start + std::string(kMaxRequestHeadBytes - start.size() - 3, 'a') + "\r\n\r\n";
    HeadParse p = parseRequestHead(over, false, head, headers);
    EXPECT_EQ(p.status, HeadStatus::malformed);
    EXPECT_EQ(p.fault, HeadFault::tooLarge);

    // Has no end of head in it. One byte below the limit the reader still asks for more; past the
    // limit it refuses without waiting for an end, which bounds what a caller has to buffer.
    std::string unfinished = start + std::string(kMaxRequestHeadBytes, 'a');
    EXPECT_EQ(parseRequestHead(unfinished.substr(0, kMaxRequestHeadBytes - 1), false, head, headers)
                  .status,
              HeadStatus::incomplete);
    EXPECT_EQ(parseRequestHead(unfinished, false, head, headers).fault, HeadFault::tooLarge);
}

// Tokens are compared whole between commas, with the blanks around them and letter case ignored,
// so "closed" and "xclose" do not count as "close".
TEST(RequestHead, Tokens) {
    EXPECT_TRUE(hasToken("close", "close"));
    EXPECT_TRUE(hasToken(" a ,\tClose ", "close"));
    EXPECT_FALSE(hasToken("closed, xclose", "close"));
    EXPECT_FALSE(hasToken("", "close"));
}

// One row of the chunked table. A row has to end in success or failure, since the test accepts no
// body that is still waiting for bytes; the two counts matter for rows that succeed.
struct ChunkedCase {
    const char* name;
    std::string bytes;
    bool ok;
    std::size_t data;     // body bytes when ok
    std::size_t consumed; // bytes used when ok
};

void PrintTo(const ChunkedCase& c, std::ostream* os) {
    *os << c.name;
}

class ChunkedBodyTable : public ::testing::TestWithParam<ChunkedCase> {};

TEST_P(ChunkedBodyTable, WholeAndBytewise) {
    const ChunkedCase& c = GetParam();
    ChunkedBodyDecoder whole;
    // A single call runs through all the chunks, so its dataBytes is the sum over the body and
    // excludes size lines, line ends and trailers, which show up in consumed.
    auto step = whole.feed(c.bytes);
    EXPECT_EQ(whole.done(), c.ok);
    EXPECT_EQ(whole.failed(), !c.ok);
    if (c.ok) {
        EXPECT_EQ(step.dataBytes, c.data);
        EXPECT_EQ(step.consumed, c.consumed);
    }
    ChunkedBodyDecoder bytewise;
    std::size_t data = 0;
    std::size_t used = 0;
    for (char ch : c.bytes) {
        // Bytes after the end belong to the next message. Stopping here keeps "NEXT" in the
        // TwoChunks row from being fed to a finished decoder and leaves the sums at 13 and 28.
        if (bytewise.done() || bytewise.failed()) {
            break;
        }
        // The view covers a loop variable that is gone after this pass, so whatever the decoder
        // needs later, such as a half-read size, has to be in its own state.
        auto s = bytewise.feed(std::string_view(&ch, 1));
        data += s.dataBytes;
        used += s.consumed;
    }
    EXPECT_EQ(bytewise.done(), c.ok);
    if (c.ok) {
        EXPECT_EQ(data, c.data);
        EXPECT_EQ(used, c.consumed);
    }
}

// The counts can be redone by hand. TwoChunks has 3 + 10 data bytes and uses 3 + 5 for the first
// chunk, 3 + 12 for the second and 5 for the end, 28 in all. ExtensionAndTrailer uses 10 + 4 + 3 +
// 14 + 2 = 33, so the trailer line counts as consumed but not as data.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ChunkedBodyTable,
    ::testing::Values(ChunkedCase{"Empty", "0\r\n\r\n", true, 0, 5},
                      ChunkedCase{"TwoChunks", "3\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\nNEXT", true,
                                  13, 28},
                      ChunkedCase{"ExtensionAndTrailer",
                                  "2;name=v\r\nab\r\n0\r\nX-Trailer: t\r\n\r\n", true, 2, 33},
                      ChunkedCase{"BareLineFeeds", "1\nz\r\n0\n\n", true, 1, 8},
                      ChunkedCase{"NoDigits", ";x\r\n", false, 0, 0},
                      ChunkedCase{"BadHex", "g\r\n", false, 0, 0},
                      ChunkedCase{"MissingDataEnd", "2\r\nabX\r\n", false, 0, 0},
                      ChunkedCase{"Overflow", "fffffffffffffffffff\r\n", false, 0, 0}),
    [](const auto& param) { return std::string(param.param.name); });

// A chunk-size line (with its line end) of a five-byte chunk, then the chunk
// and the last chunk.
ChunkedCase fiveByteChunk(const char* name, const std::string& sizeLine, bool ok) {
    // What follows the size line is well formed, so a refusal has to come from the size line
    // itself. For "5;a=b\r\n" the body is 7 + 7 + 5 = 19 bytes, consumed to the last one.
    std::string bytes = sizeLine + "hello\r\n0\r\n\r\n";
    return ChunkedCase{name, bytes, ok, ok ? 5u : 0u, ok ? bytes.size() : 0u};
}

// A last-chunk line (with its line end), the end of the trailer section, and
// the start of a next request that must be left unread.
ChunkedCase lastChunk(const char* name, const std::string& sizeLine, bool ok) {
    // Kept apart from the request text so that its size is the expected count: "0\n" gives 4 bytes
    // used, and reading into "GET" would make it larger.
    std::string body = sizeLine + "\r\n";
    return ChunkedCase{name, body + "GET / HTTP/1.1\r\n", ok, 0, ok ? body.size() : 0u};
}

// The chunk-size line: 1*HEXDIG, then extensions
// *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] ), then the
// line end. A blank is allowed only where more of an extension follows.
std::vector<ChunkedCase> sizeLineCases() {
    // Near the limit, "5;" plus 4,093 letters plus the CR is 4,096 bytes and passes; one letter
    // more makes 4,097 and fails. SizeOverflows is 2^64, one more than 64 bits can hold. "5 ;c"
    // style blanks pass because an extension follows, while "5;a \r\n" and "0 \r\n" fail because
    // nothing does.
    return {
        fiveByteChunk("Extension", "5;a=b\r\n", true),
        fiveByteChunk("BlanksAroundExtension", "5 ; a = \"q\\\"x\"\r\n", true),
        fiveByteChunk("TabsAroundExtension", "5\t;\ta\t=\tb\r\n", true),
        fiveByteChunk("NameOnlyThenValue", "5;a;b=c\r\n", true),
        fiveByteChunk("BlankBeforeNextExtension", "5;a=b ;c\r\n", true),
        fiveByteChunk("QuotedThenNext", "5;a=\"x y\";b\r\n", true),
        fiveByteChunk("QuotedObsText", "5;a=\"\xe9\"\r\n", true),
        fiveByteChunk("LeadingZeros", "0005\r\n", true),
        lastChunk("LastChunkBareLf", "0\n", true),
        lastChunk("LastChunkExtension", "0;a=b\r\n", true),
        lastChunk("LastChunkTrailingBlank", "0 \r\n", false),
        lastChunk("LastChunkTrailingTab", "0\t\r\n", false),
        lastChunk("LastChunkBlankBeforeBareLf", "0 \n", false),
        fiveByteChunk("LeadingBlank", " 5\r\n", false),
        fiveByteChunk("Plus", "+5\r\n", false),
        fiveByteChunk("Minus", "-5\r\n", false),
        fiveByteChunk("HexPrefix", "0x5\r\n", false),
        fiveByteChunk("BlankThenNoExtension", "5 x\r\n", false),
        fiveByteChunk("BlankSemicolonNothing", "5 ;\r\n", false),
        fiveByteChunk("SemicolonNothing", "5;\r\n", false),
        fiveByteChunk("EmptyName", "5;=b\r\n", false),
        fiveByteChunk("BlankAfterName", "5;a \r\n", false),
        fiveByteChunk("BlankAfterValue", "5;a=b \r\n", false),
        fiveByteChunk("BlankAfterQuoted", "5;a=\"b\" \r\n", false),
        fiveByteChunk("TwoNames", "5;a b\r\n", false),
        fiveByteChunk("EmptyValue", "5;a=\r\n", false),
        fiveByteChunk("ValueNotToken", "5;a=b=c\r\n", false),
        fiveByteChunk("CommaInName", "5;a,b\r\n", false),
        fiveByteChunk("ControlInName", "5;a\x01\r\n", false),
        fiveByteChunk("ControlInQuoted", "5;a=\"\x01\"\r\n", false),
        fiveByteChunk("ControlInQuotedPair", "5;a=\"\\\x01\"\r\n", false),
        fiveByteChunk("UnclosedQuote", "5;a=\"b\r\n", false),
        fiveByteChunk("SizeOverflows", "10000000000000000\r\n", false),
        fiveByteChunk("BareCr", "5\rX\r\n", false),
        fiveByteChunk("BareCrAfterExtension", "5;a\rX\r\n", false),
        // Every byte before the line feed counts towards the 4,096-byte limit.
        fiveByteChunk("LongestLine", "5;" + std::string(4093, 'a') + "\r\n", true),
        fiveByteChunk("LineTooLong", "5;" + std::string(4094, 'a') + "\r\n", false),
    };
}

// Runs the same test over a second set of rows. The prefix SizeLines keeps these test names apart
// from those under Bodies.
INSTANTIATE_TEST_SUITE_P(SizeLines, ChunkedBodyTable, ::testing::ValuesIn(sizeLineCases()),
                         [](const auto& param) { return std::string(param.param.name); });

} // namespace
} // namespace dirserve::http
