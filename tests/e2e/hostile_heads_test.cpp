// Malformed and smuggling-style request heads sent to the real binary. Each
// head must get one of the outcomes listed for it: the exact bytes of one of
// the server's own rejection replies, or normal replies, followed by a close
// or by a connection that still works. Never more replies than a strict
// parser sees requests; and the server keeps serving afterwards.
//
// Cases marked `judgement` are ones where the accepted outcomes are what a
// careful server does (reject an ambiguous head with 400 and close) rather
// than a single fixed answer.

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/load_driver.h"
#include "support/server_process.h"

namespace dirserve::testing {
namespace {

using namespace std::string_literals;

// Runs a table of request heads, each against a fresh server process, and checks the whole
// sequence of replies. makeCases() pairs raw bytes with the outcomes accepted for them; the test
// sends the bytes from a second thread while collect() reads, split() cuts the result into
// replies, and matches() compares that transcript with the outcomes. The enum names the fixed
// replies recognised byte for byte, with none standing for an ordinary reply judged by its status.
// If a case passes with its connection open, another request follows on it, and at the end a new
// connection is tried.
enum class Own { none, bad400, missingHost, malformedHost, te501, v505, tooLarge431 };

// The strings are built once and returned by reference, so they stay valid for the whole run. They
// carry no Content-Length: the body simply runs to the close. "400 Bad Request" is followed by a
// CRLF in one and by a colon in two others, so none of these replies is a prefix of another and
// the order in which split() tries them does not matter.
const std::string& ownBytes(Own o) {
    static const std::string h =
        "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    static const std::string bad400 = "HTTP/1.1 400 Bad Request" + h + "400 Bad Request";
    static const std::string missingHost =
        "HTTP/1.1 400 Bad Request: missing required Host header" + h +
        "400 Bad Request: missing required Host header";
    static const std::string malformedHost = "HTTP/1.1 400 Bad Request: malformed Host header" + h +
                                             "400 Bad Request: malformed Host header";
    // Unlike the other replies, this one does not repeat its status line as the body.
    static const std::string te501 =
        "HTTP/1.1 501 Not Implemented" + h + "Unsupported transfer encoding";
    static const std::string v505 =
        "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" + h +
        "505 HTTP Version Not Supported: unsupported protocol version";
    static const std::string tooLarge =
        "HTTP/1.1 431 Request Header Fields Too Large" + h + "431 Request Header Fields Too Large";
    // An empty string would match at any position without using up a byte, and split() would loop
    // forever on it; that is why its list leaves out Own::none.
    static const std::string none;
    switch (o) {
    case Own::bad400:
        return bad400;
    case Own::missingHost:
        return missingHost;
    case Own::malformedHost:
        return malformedHost;
    case Own::te501:
        return te501;
    case Own::v505:
        return v505;
    case Own::tooLarge431:
        return tooLarge;
    case Own::none:
        break;
    }
    return none;
}

const char* ownName(Own o) {
    switch (o) {
    case Own::bad400:
        return "own 400";
    case Own::missingHost:
        return "own 400 missing Host";
    case Own::malformedHost:
        return "own 400 malformed Host";
    case Own::te501:
        return "own 501";
    case Own::v505:
        return "own 505";
    case Own::tooLarge431:
        return "own 431";
    case Own::none:
        break;
    }
    return "?";
}

// One reply of a transcript: one of the server's own replies, or a normal
// reply with a status (0: any status).
struct Step {
    // When this is not none, status is not looked at.
    Own own = Own::none;
    int status = 0;
};

// With either, matches() leaves the connection out of the verdict; the follow-up request is still
// sent if it was found open.
enum class End { open, closed, either };

struct Outcome {
    std::vector<Step> steps;
    End end = End::either;
};

Step st(int status) {
    return Step{Own::none, status};
}
Step own(Own o) {
    return Step{o, 0};
}
// The server's own rejections announce "Connection: close", so the close is part of the outcome.
Outcome rejected(Own o) {
    return Outcome{{own(o)}, End::closed};
}
Outcome served(int status, End end) {
    return Outcome{{st(status)}, end};
}
// An empty list of steps means that no reply may come at all.
Outcome replies(std::vector<Step> steps, End end) {
    return Outcome{std::move(steps), end};
}

struct HeadCase {
    std::string name;
    std::string bytes;
    std::vector<Outcome> accepted;
    // Has no effect on the verdict; it just marks the failure message.
    bool judgement = false;
    bool head = false;      // the first request is HEAD: its reply has no body
    bool halfClose = false; // the client shuts down its sending side after the bytes
};

// GoogleTest finds this through argument-dependent lookup; without it a failing case would be
// printed as a dump of the object's bytes.
void PrintTo(const HeadCase& c, std::ostream* os) {
    *os << c.name;
}

const std::string kHost = "Host: x\r\n";
const std::string kGet = "GET /a.txt HTTP/1.1\r\n";
const std::string kChunkedBody = "5\r\nhello\r\n0\r\n\r\n";

// headers must be empty or end in CRLF, because the CRLF added here is the blank line that ends
// the head. getWith("") gives 21 + 9 + 2 = 32 bytes, the plain request that the test also uses as
// its probe.
std::string getWith(const std::string& headers) {
    return kGet + kHost + headers + "\r\n";
}
// Takes the request line without its CRLF, unlike the headers given to getWith() and post().
std::string line(const std::string& requestLine) {
    return requestLine + "\r\n" + kHost + "\r\n";
}
// No length is worked out from body: a case states its framing header itself, which lets the two
// disagree.
std::string post(const std::string& headers, const std::string& body) {
    return "POST /a.txt HTTP/1.1\r\n" + kHost + headers + "\r\n" + body;
}

// A flag that add() does not take is set on c.back() directly after the call, before another add()
// moves the end of the list.
std::vector<HeadCase> makeCases() {
    const Outcome ok = served(200, End::open);
    const Outcome okClosed = served(200, End::closed);
    const Outcome bad = rejected(Own::bad400);
    const Outcome badHost = rejected(Own::malformedHost);
    const Outcome noHost = rejected(Own::missingHost);
    const Outcome te = rejected(Own::te501);
    const Outcome version = rejected(Own::v505);
    const Outcome tooLarge = rejected(Own::tooLarge431);
    // Any ordinary reply whatever its status, but none of the server's own, since matches() wants
    // Own::none here. A CONNECT without Host, for instance, fails if it gets the missing-Host
    // rejection.
    const Outcome anyOne = served(0, End::either);
    // A complete request of 31 bytes: 20 for the request line, 9 for Host and 2 for the blank
    // line. Cases below hide it inside a body. The served folder has a "sub", so a server that
    // took it for a request would send one reply too many.
    const std::string inner = "GET /sub/ HTTP/1.1\r\n" + kHost + "\r\n";
    std::vector<HeadCase> c;
    auto add = [&](std::string name, std::string bytes, std::vector<Outcome> accepted,
                   bool judgement = false) {
        c.push_back(HeadCase{std::move(name), std::move(bytes), std::move(accepted), judgement});
    };

    // Well-formed heads, as controls.
    add("valid", getWith(""), {ok});
    add("http10", "GET /a.txt HTTP/1.0\r\n\r\n", {okClosed});
    add("http10_keep_alive", "GET /a.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", {ok});
    add("connection_close", getWith("Connection: close\r\n"), {okClosed});
    add("head", "HEAD /a.txt HTTP/1.1\r\n" + kHost + "\r\n", {ok});
    // The reply to HEAD can announce a length and carry no body; split() has to know, or it would
    // look for bytes that never come.
    c.back().head = true;
    add("unknown_method", line("FOO /a.txt HTTP/1.1"), {ok});
    add("lowercase_method", line("get /a.txt HTTP/1.1"), {ok});
    add("long_method", line(std::string(1000, 'A') + " /a.txt HTTP/1.1"), {ok});
    add("http12_is_1x", line("GET /a.txt HTTP/1.2"), {ok});
    add("tab_in_value", getWith("X-A: a\tb\r\n"), {ok});
    add("obs_text_value", getWith("X-A: \xff\xfe\x80\r\n"), {ok});
    add("underscore_name", getWith("X_Y: z\r\n"), {ok});
    add("empty_value", getWith("X-A:\r\n"), {ok});
    add("ten_kilobyte_head", getWith("X-Pad: " + std::string(10000, 'p') + "\r\n"), {ok});
    {
        std::string many;
        // Eight bytes a line make 400,000, well below the head limit, so the number of headers
        // alone must not lead to a refusal.
        for (int i = 0; i < 50000; ++i) {
            many += "X-a: b\r\n";
        }
        add("fifty_thousand_headers", getWith(many), {ok});
    }

    // Request lines.
    add("http09_simple_request", "GET /a.txt\r\n\r\n", {bad});
    // This head has no Host either, and the one accepted answer is still the 505: the version is
    // judged first.
    add("http09_version", "GET /a.txt HTTP/0.9\r\n\r\n", {version});
    add("http20_get", line("GET /a.txt HTTP/2.0"), {version});
    add("http30", line("GET /a.txt HTTP/3.0"), {version});
    add("http1_no_minor", line("GET /a.txt HTTP/1"), {bad});
    add("http1_two_digit_minor", line("GET /a.txt HTTP/1.10"), {bad, version}, true);
    add("http_two_digit_major", line("GET /a.txt HTTP/11.1"), {bad, version}, true);
    add("lowercase_protocol", line("GET /a.txt http/1.1"), {bad});
    add("https_protocol", line("GET /a.txt HTTPS/1.1"), {bad});
    add("three_part_version", line("GET /a.txt HTTP/1.1.1"), {bad});
    add("space_in_version", line("GET /a.txt HTTP/ 1.1"), {bad});
    add("trailing_space", line("GET /a.txt HTTP/1.1 "), {bad});
    add("double_space", line("GET  /a.txt HTTP/1.1"), {bad});
    add("tab_separators", line("GET\t/a.txt\tHTTP/1.1"), {bad});
    add("leading_space", line(" GET /a.txt HTTP/1.1"), {bad});
    add("method_bad_char", line("G@T /a.txt HTTP/1.1"), {bad});
    // The s suffix keeps the embedded NUL. A plain literal would be cut at "G" when converted to
    // std::string.
    add("method_nul", line("G\0ET /a.txt HTTP/1.1"s), {bad});
    add("space_in_target", line("GET /a b.txt HTTP/1.1"), {bad});
    add("cr_in_request_line", line("GET /a\r.txt HTTP/1.1"), {bad});
    add("leading_empty_line", "\r\n" + getWith(""), {bad});
    add("only_empty_lines", "\r\n\r\n", {bad});
    // Takes the CRLF off kGet and puts a lone LF in its place; the other lines keep their CRLF.
    add("bare_lf_after_request_line", kGet.substr(0, kGet.size() - 2) + "\n" + kHost + "\r\n",
        {bad, ok}, true);
    add("bare_lf_everywhere", "GET /a.txt HTTP/1.1\nHost: x\n\n", {bad, ok}, true);
    // A bare LF may end a line (RFC 9112 section 2.2), and the server takes
    // it so everywhere: here it sees Transfer-Encoding and reads the chunked
    // body, one request either way. A strict parser rejects the head instead.
    add("bare_lf_hides_transfer_encoding",
        getWith("X-A: a\nTransfer-Encoding: chunked\r\n") + "0\r\n\r\n", {bad, ok}, true);
    add("bare_cr_hides_transfer_encoding", getWith("X-A: a\rTransfer-Encoding: chunked\r\n"),
        {bad});

    // Request targets.
    add("relative_target", line("GET a.txt HTTP/1.1"), {bad});
    add("relative_target_with_slash", line("GET x/a.txt HTTP/1.1"), {bad});
    add("dot_dot_target", line("GET ../a.txt HTTP/1.1"), {bad});
    // The leading slash has to be there literally: an escape that would decode to one does not
    // count.
    add("encoded_first_slash", line("GET %2fa.txt HTTP/1.1"), {bad});
    add("absolute_form", line("GET http://x/a.txt HTTP/1.1"), {ok});
    add("absolute_form_https", line("GET https://x/a.txt HTTP/1.1"), {ok});
    add("absolute_form_no_path", line("GET http://x HTTP/1.1"), {ok});
    // The target names another host than the Host header does, and that alone is no reason to
    // refuse.
    add("absolute_form_other_host", "GET http://a/a.txt HTTP/1.1\r\nHost: b\r\n\r\n", {ok});
    add("absolute_form_bad_escape", line("GET http://x/%zz HTTP/1.1"), {bad});
    add("double_slash_target", line("GET //a.txt HTTP/1.1"), {ok});
    add("escape_truncated", line("GET /% HTTP/1.1"), {bad});
    add("escape_one_digit", line("GET /%2 HTTP/1.1"), {bad});
    add("escape_one_digit_mid", line("GET /a%2.txt HTTP/1.1"), {bad});
    add("escape_not_hex", line("GET /%zz HTTP/1.1"), {bad});
    add("escape_g", line("GET /%g0 HTTP/1.1"), {bad});
    add("escape_second_not_hex", line("GET /%2G HTTP/1.1"), {bad});
    // A decoder that passed over the first percent sign would read the rest as "%41", an "A", and
    // let this through.
    add("escape_percent_percent", line("GET /%%41 HTTP/1.1"), {bad});
    add("escape_sign", line("GET /%-1 HTTP/1.1"), {bad});
    // The escape is well formed, so the head is accepted and the name fails later, as an ordinary
    // 500 with the connection kept. The raw NUL further down is refused with the head.
    add("escaped_nul", line("GET /a%00.txt HTTP/1.1"), {served(500, End::open)});
    add("escaped_invalid_utf8", line("GET /%FF HTTP/1.1"), {served(404, End::open)});
    add("raw_high_byte_target", line("GET /\xff HTTP/1.1"), {served(404, End::open), bad}, true);
    add("raw_nul_target", line("GET /a\0.txt HTTP/1.1"s), {bad});
    add("raw_ctrl_target", line("GET /a\x01.txt HTTP/1.1"), {bad});
    add("raw_del_target", line("GET /a\x7f.txt HTTP/1.1"), {bad});
    add("raw_tab_target", line("GET /a\t.txt HTTP/1.1"), {bad});
    add("query_bad_escape", line("GET /a.txt?%zz HTTP/1.1"), {bad, ok}, true);
    // Taken literally as part of the name, or refused.
    add("fragment_in_target", line("GET /a.txt#frag HTTP/1.1"), {bad, served(404, End::open)},
        true);
    add("star_with_get", line("GET * HTTP/1.1"), {served(404, End::open)});
    add("options_star", line("OPTIONS * HTTP/1.1"), {ok});
    add("options_star_http10", "OPTIONS * HTTP/1.0\r\n\r\n", {okClosed});
    add("options_path", line("OPTIONS /a.txt HTTP/1.1"), {ok});
    add("connect_authority", "CONNECT x:80 HTTP/1.1\r\nHost: x:80\r\n\r\n", {anyOne});
    add("connect_without_host", "CONNECT x:80 HTTP/1.1\r\n\r\n", {anyOne});

    // The HTTP/2 preface and other "PRI" lines.
    add("http2_preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", {served(0, End::closed)});
    add("pri_with_host", line("PRI * HTTP/2.0"), {anyOne});
    add("pri_headers_no_host", "PRI * HTTP/2.0\r\nX-A: b\r\n\r\n", {noHost});
    add("pri_path_target", line("PRI / HTTP/2.0"), {version});
    add("pri_http11", line("PRI * HTTP/1.1"), {served(404, End::open)});

    // Host.
    add("missing_host", kGet + "\r\n", {noHost});
    add("missing_host_other_headers", kGet + "X-A: b\r\n\r\n", {noHost});
    add("two_hosts", getWith("Host: y\r\n"), {bad});
    // Header names compare without regard to case, and an equal value does not excuse the second
    // Host.
    add("two_hosts_case", getWith("host: x\r\n"), {bad});
    add("host_with_space", kGet + "Host: a b\r\n\r\n", {badHost});
    add("host_with_slash", kGet + "Host: x/y\r\n\r\n", {badHost});
    add("host_with_at", kGet + "Host: x@y\r\n\r\n", {badHost});
    add("host_with_quote", kGet + "Host: x\"y\r\n\r\n", {badHost});
    add("host_with_angle", kGet + "Host: x<y>\r\n\r\n", {badHost});
    add("host_utf8", kGet + "Host: \xc3\xa9\r\n\r\n", {badHost});
    add("host_nul", kGet + "Host: x\0y\r\n\r\n"s, {bad, badHost});
    add("host_all_allowed", kGet + "Host: aZ09!$%&'()*+,-.:;=[]_~\r\n\r\n", {ok});
    add("host_ipv6", kGet + "Host: [::1]:8000\r\n\r\n", {ok});
    add("host_no_space", kGet + "Host:x\r\n\r\n", {ok});
    add("host_tabs", kGet + "Host:\tx\t\r\n\r\n", {ok});
    add("host_empty", kGet + "Host:\r\n\r\n", {ok, noHost}, true);

    // Header lines.
    add("header_no_colon", getWith("X-A\r\n"), {bad});
    add("header_blank_line_of_spaces", getWith("   \r\n"), {bad});
    add("header_empty_name", getWith(": x\r\n"), {bad});
    // This is the head's one Host line, yet the answer is the plain 400 and not the missing-Host
    // one: the space before the colon spoils the head before the lack of a Host is considered.
    add("space_before_colon", kGet + "Host : x\r\n\r\n", {bad});
    add("header_name_paren", getWith("X(A): b\r\n"), {bad});
    add("header_name_space", getWith("X A: b\r\n"), {bad});
    add("header_name_nul", getWith("X\0A: b\r\n"s), {bad});
    // The literal is split because a hex escape takes in all hex digits that follow: "\xffA" would
    // be a single escape. The "b" in the value cases below is kept apart for the same reason.
    add("header_name_high_byte",
        getWith("X\xff"
                "A: b\r\n"),
        {bad});
    add("obs_fold", getWith("X-A: a\r\n b\r\n"), {bad});
    add("obs_fold_with_colon", getWith("X-A: a\r\n b: c\r\n"), {bad});
    add("folded_first_header", kGet + " Host: x\r\n\r\n", {bad});
    add("value_nul", getWith("X-A: a\0b\r\n"s), {bad});
    add("value_ctrl",
        getWith("X-A: a\x01"
                "b\r\n"),
        {bad});
    add("value_del",
        getWith("X-A: a\x7f"
                "b\r\n"),
        {bad});
    add("value_vertical_tab",
        getWith("X-A: a\x0b"
                "b\r\n"),
        {bad});
    add("value_form_feed",
        getWith("X-A: a\x0c"
                "b\r\n"),
        {bad});
    add("value_escape", getWith("X-A: a\x1b[0m\r\n"), {bad});

    // Content-Length.
    add("content_length_body", post("Content-Length: 5\r\n", "hello"), {ok});
    add("content_length_no_space", post("Content-Length:5\r\n", "hello"), {ok});
    add("content_length_trailing_space", post("Content-Length: 5 \r\n", "hello"), {ok});
    add("content_length_repeated_same", post("Content-Length: 5\r\nContent-Length: 5\r\n", "hello"),
        {ok, bad}, true);
    // The body is long enough for either length, so missing bytes cannot be what causes the
    // refusal.
    add("content_length_conflicting", post("Content-Length: 5\r\nContent-Length: 6\r\n", "hello!"),
        {bad});
    add("content_length_list_conflicting", post("Content-Length: 5, 6\r\n", "hello!"), {bad});
    add("content_length_list_same", post("Content-Length: 5, 5\r\n", "hello"), {ok, bad}, true);
    add("content_length_negative", post("Content-Length: -1\r\n", ""), {bad});
    add("content_length_plus", post("Content-Length: +5\r\n", "hello"), {bad});
    add("content_length_hex", post("Content-Length: 0x5\r\n", "hello"), {bad});
    add("content_length_two_numbers", post("Content-Length: 5 5\r\n", "hello"), {bad});
    add("content_length_exponent", post("Content-Length: 1e3\r\n", ""), {bad});
    add("content_length_empty", post("Content-Length:\r\n", ""), {ok, bad}, true);
    // More than 2^64 - 1, so a parser whose arithmetic wrapped around would end up with some
    // smaller, plausible length.
    add("content_length_overflow", post("Content-Length: 99999999999999999999999\r\n", ""), {bad});
    add("content_length_space_before_colon", post("Content-Length : 5\r\n", "hello"), {bad});
    // The body is a whole request: a strict parser sees one request.
    add("content_length_covers_request",
        post("Content-Length: " + std::to_string(inner.size()) + "\r\n", inner), {ok});
    // The connection is to stay open, so all 262,143 bytes must be read off it first; otherwise
    // the test's next request would arrive behind a run of "b".
    add("content_length_large_body_read",
        post("Content-Length: 262143\r\n", std::string(262143, 'b')), {ok});
    // One byte more than the case above, and none of it is sent. The 200 therefore has to come
    // without waiting for the body, and the connection cannot be used again.
    add("content_length_too_large_to_drain", post("Content-Length: 262144\r\n", ""), {okClosed});

    // Transfer-Encoding.
    add("chunked", post("Transfer-Encoding: chunked\r\n", kChunkedBody), {ok});
    add("chunked_mixed_case", post("Transfer-Encoding: Chunked\r\n", kChunkedBody), {ok});
    add("chunked_upper_case", post("Transfer-Encoding: CHUNKED\r\n", kChunkedBody), {ok});
    add("chunked_leading_blanks", post("Transfer-Encoding:   chunked\r\n", kChunkedBody), {ok});
    add("chunked_leading_tab", post("Transfer-Encoding:\tchunked\r\n", kChunkedBody), {ok});
    add("chunked_trailing_blank", post("Transfer-Encoding: chunked \r\n", kChunkedBody), {ok});
    // "chunked" has to be the sole coding. In a list it is refused whether it comes first, last or
    // twice, and so it is when spread over two headers.
    add("chunked_then_identity", post("Transfer-Encoding: chunked, identity\r\n", kChunkedBody),
        {te});
    add("identity", post("Transfer-Encoding: identity\r\n", kChunkedBody), {te});
    add("gzip_then_chunked", post("Transfer-Encoding: gzip, chunked\r\n", kChunkedBody), {te});
    add("chunked_twice_in_list", post("Transfer-Encoding: chunked,chunked\r\n", kChunkedBody),
        {te});
    add("chunked_two_headers",
        post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", kChunkedBody), {te});
    add("chunked_and_identity_headers",
        post("Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", kChunkedBody), {te});
    add("xchunked", post("Transfer-Encoding: xchunked\r\n", kChunkedBody), {te});
    add("chunked_vertical_tab", post("Transfer-Encoding: chunked\x0b\r\n", kChunkedBody),
        {bad, te});
    add("transfer_encoding_space_before_colon",
        post("Transfer-Encoding : chunked\r\n", kChunkedBody), {bad});
    // Not the Transfer-Encoding header: the would-be chunked body is the next
    // request, and it is malformed.
    add("transfer_encoding_underscore", post("Transfer_Encoding: chunked\r\n", "0\r\n\r\n"),
        {replies({st(200), own(Own::bad400)}, End::closed)});
    // Both framings agree here, as the last chunk "0\r\n\r\n" is exactly 5 bytes. Even so the
    // connection may not be kept.
    add("chunked_with_content_length",
        post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), {bad, okClosed});
    // Content-Length counts a smuggled request after the chunked body.
    add("chunked_with_content_length_smuggle",
        post("Content-Length: " + std::to_string(5 + inner.size()) +
                 "\r\nTransfer-Encoding: chunked\r\n",
             "0\r\n\r\n" + inner),
        {bad, okClosed});
    // Here the length is too short: 4 bytes end inside the 5-byte last chunk, leaving "\n" and the
    // GET behind it.
    add("content_length_then_chunked_smuggle",
        post("Transfer-Encoding: chunked\r\nContent-Length: 4\r\n", "0\r\n\r\n" + inner),
        {bad, okClosed});
    // For this and the broken chunks below, an ordinary 200 is accepted as long as the connection
    // closes: once the end of the body is lost, nobody can tell where a next request starts.
    add("chunk_size_not_hex", post("Transfer-Encoding: chunked\r\n", "zz\r\nhello\r\n0\r\n\r\n"),
        {bad, okClosed});
    add("chunk_size_negative", post("Transfer-Encoding: chunked\r\n", "-5\r\nhello\r\n0\r\n\r\n"),
        {bad, okClosed});
    add("chunk_size_0x", post("Transfer-Encoding: chunked\r\n", "0x5\r\nhello\r\n0\r\n\r\n"),
        {bad, okClosed});
    // More than sixteen hex digits do not fit in 64 bits, so a size that wrapped around must not
    // be used.
    add("chunk_size_overflow",
        post("Transfer-Encoding: chunked\r\n", "ffffffffffffffffffff\r\nhello\r\n0\r\n\r\n"),
        {bad, okClosed});
    // After the five announced bytes an "X" stands where the chunk's CRLF belongs.
    add("chunk_data_overrun", post("Transfer-Encoding: chunked\r\n", "5\r\nhelloX0\r\n\r\n"),
        {bad, okClosed});
    add("chunk_extension", post("Transfer-Encoding: chunked\r\n", "5;a=b\r\nhello\r\n0\r\n\r\n"),
        {ok});
    // A blank after the last chunk's size, or after an extension, is not in
    // the chunk-size grammar: a front end that reads the line otherwise sees
    // the GET as part of this body, so it must not be served as a request.
    add("last_chunk_trailing_blank_smuggle",
        post("Transfer-Encoding: chunked\r\n", "0 \r\n\r\n" + inner), {bad, okClosed});
    add("chunk_extension_trailing_blank_smuggle",
        post("Transfer-Encoding: chunked\r\n", "0;a=b\t\r\n\r\n" + inner), {bad, okClosed});
    add("chunk_trailer", post("Transfer-Encoding: chunked\r\n", "0\r\nX-T: y\r\n\r\n"), {ok});
    add("chunk_bare_lf", post("Transfer-Encoding: chunked\r\n", "5\nhello\n0\n\n"),
        {bad, okClosed, ok}, true);
    {
        char size[16];
        // inner.size() is 31, so the size line reads "1f". The GET is data of that chunk: one
        // reply is expected, on a connection that stays in use.
        std::snprintf(size, sizeof size, "%zx", inner.size());
        add("chunk_holds_request",
            post("Transfer-Encoding: chunked\r\n", size + "\r\n"s + inner + "\r\n0\r\n\r\n"), {ok});
    }
    // HTTP/1.0 does not know Transfer-Encoding: its framing cannot be
    // trusted, so the connection must not be kept for a next request.
    add("http10_chunked_keep_alive",
        "POST /a.txt HTTP/1.0\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n"
        "0\r\n\r\n",
        {okClosed, bad});
    add("http10_chunked_identity",
        "POST /a.txt HTTP/1.0\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n",
        {okClosed, bad, te});

    // Expect.
    add("expect_continue", getWith("Expect: 100-continue\r\n"), {ok});
    add("expect_continue_upper", getWith("Expect: 100-CONTINUE\r\n"), {ok});
    // Closes, unlike the same header without a body, even though the client sends the five bytes
    // at once and does not wait to be told to continue.
    add("expect_continue_with_body", post("Expect: 100-continue\r\nContent-Length: 5\r\n", "hello"),
        {okClosed});
    add("expect_other", getWith("Expect: foo\r\n"), {served(417, End::closed)});
    add("expect_empty", getWith("Expect:\r\n"), {ok});

    // Sizes around the head limit of 1,052,672 bytes.
    add("huge_header_value", getWith("X-Big: " + std::string(1100000, 'v') + "\r\n"), {tooLarge});
    {
        std::string many;
        // 150,000 lines of 8 bytes are 1,200,000 bytes, so this head is refused for its size where
        // the fifty thousand lines above are not.
        for (int i = 0; i < 150000; ++i) {
            many += "X-a: b\r\n";
        }
        add("huge_header_count", getWith(many), {tooLarge});
    }
    add("huge_target", line("GET /" + std::string(1100000, 'a') + " HTTP/1.1"), {tooLarge});
    {
        const std::size_t limit = 1052672;
        // All of the head except the padding: 21 + 9 + 11 = 41 bytes. With 1,052,631 bytes of
        // padding the head, blank line included, is exactly at the limit; one more puts it over.
        std::string framing = kGet + kHost + "X-Pad: \r\n\r\n";
        add("head_at_limit", getWith("X-Pad: " + std::string(limit - framing.size(), 'p') + "\r\n"),
            {ok});
        add("head_one_over_limit",
            getWith("X-Pad: " + std::string(limit + 1 - framing.size(), 'p') + "\r\n"), {tooLarge});
    }

    // Pipelining and what follows a valid request.
    add("pipelined_two", getWith("") + getWith(""), {replies({st(200), st(200)}, End::open)});
    add("garbage_after_request", getWith("") + "GARBAGE\r\n\r\n",
        {replies({st(200), own(Own::bad400)}, End::closed)});
    // Straight after a GET, a stray CRLF is taken as the start of the next head and refused.
    add("empty_line_after_get", getWith("") + "\r\n",
        {replies({st(200), own(Own::bad400)}, End::closed)});
    add("nul_after_request", getWith("") + "\0\r\n\r\n"s,
        {replies({st(200), own(Own::bad400)}, End::closed)});
    // After a POST the same stray CRLF is skipped, and the request behind it is served.
    add("empty_lines_after_post", post("Content-Length: 0\r\n", "") + "\r\n" + getWith(""),
        {replies({st(200), st(200)}, End::open)});
    add("four_lf_after_post", post("Content-Length: 0\r\n", "") + "\n\n\n\n" + getWith(""),
        {replies({st(200), st(200)}, End::open)});
    // Four stray bytes pass in the case above and six do not, so the tolerance after a POST has a
    // bound.
    add("six_crlf_bytes_after_post",
        post("Content-Length: 0\r\n", "") + "\r\n\r\n\r\n" + getWith(""),
        {replies({st(200), own(Own::bad400)}, End::closed)});
    // okClosed has one step, so the second request must go unanswered.
    add("close_then_more", getWith("Connection: close\r\n") + getWith(""), {okClosed});
    add("preface_after_request", getWith("") + "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
        {replies({st(200), st(0)}, End::closed)});

    // The client stops sending.
    add("nothing_then_eof", "", {replies({}, End::closed)});
    c.back().halfClose = true;
    add("half_head_then_eof", "GET /a.txt HTTP/1.1\r\nHo", {replies({}, End::closed)});
    c.back().halfClose = true;
    add("head_without_last_lf_then_eof", kGet + kHost + "\r", {replies({}, End::closed)});
    c.back().halfClose = true;
    // The complete first request is still owed its reply; what is dropped is the fragment after
    // it.
    add("request_then_half_head_then_eof", getWith("") + "GET /a.txt HTT",
        {replies({st(200)}, End::closed)});
    c.back().halfClose = true;
    return c;
}

// What was seen, to be held against a Step. A status of 0 is no wildcard here: split() stores it
// beside one of the server's own replies.
struct Got {
    Own own = Own::none;
    int status = 0;
};

struct Transcript {
    std::vector<Got> replies;
    bool closed = false;
    std::string junk; // bytes that are no reply
};

// A served request followed by a refused one reads "[200, own 400, closed]", the same form as for
// an Outcome, so the two can be compared by eye in a failure message.
std::string describe(const Transcript& t) {
    std::string s = "[";
    for (const Got& g : t.replies) {
        s += g.own != Own::none ? ownName(g.own) : std::to_string(g.status);
        s += ", ";
    }
    s += t.closed ? "closed]" : "open]";
    if (!t.junk.empty()) {
        s += " + " + std::to_string(t.junk.size()) + " stray bytes: " + t.junk.substr(0, 200);
    }
    return s;
}

std::string describe(const Outcome& o) {
    std::string s = "[";
    for (const Step& st : o.steps) {
        s += st.own != Own::none ? ownName(st.own)
                                 : (st.status == 0 ? "any" : std::to_string(st.status));
        s += ", ";
    }
    s += o.end == End::closed ? "closed]" : o.end == End::open ? "open]" : "open or closed]";
    return s;
}

// Takes one reply off the front of raw per turn. The server's own replies are tried first, because
// without a Content-Length a general parser could not tell where they end. Whatever is not a
// complete reply ends the loop.
Transcript split(std::string_view raw, bool closed, bool firstIsHead) {
    Transcript t;
    t.closed = closed;
    while (!raw.empty()) {
        bool matched = false;
        for (Own o : {Own::bad400, Own::missingHost, Own::malformedHost, Own::te501, Own::v505,
                      Own::tooLarge431}) {
            const std::string& b = ownBytes(o);
            if (raw.substr(0, b.size()) == b) {
                t.replies.push_back(Got{o, 0});
                raw.remove_prefix(b.size());
                matched = true;
                break;
            }
        }
        if (matched) {
            continue;
        }
        Response r;
        // The HEAD can only be the first request. Parsing a later reply as one without a body
        // would leave that body to be taken for the next reply.
        ReplyParse p = parseReply(raw, firstIsHead && t.replies.empty(), closed, r);
        // This also catches a reply that was cut short, and matches() accepts no transcript with
        // junk in it.
        if (p.kind != ReplyParse::complete) {
            t.junk = std::string(raw);
            break;
        }
        t.replies.push_back(Got{Own::none, r.status});
        raw.remove_prefix(p.consumed);
    }
    return t;
}

// The number of replies is compared before their content, which is what exposes a hidden request
// that was served: content_length_covers_request would then show two replies against one step.
bool matches(const Transcript& t, const Outcome& o) {
    if (!t.junk.empty() || t.replies.size() != o.steps.size()) {
        return false;
    }
    for (std::size_t i = 0; i < o.steps.size(); ++i) {
        const Step& want = o.steps[i];
        const Got& got = t.replies[i];
        // The kind is compared first, so one of the server's own 400 replies never passes for an
        // ordinary reply with status 400, nor the other way round.
        if (want.own != got.own ||
            (want.own == Own::none && want.status != 0 && want.status != got.status)) {
            return false;
        }
    }
    // Unless the outcome leaves it open, wanting a close must agree with having seen one.
    return o.end == End::either || (o.end == End::closed) == t.closed;
}

// SetUp() runs for each case, so a head that brings its server down cannot spoil the cases after
// it.
class HostileHeadTest : public ::testing::TestWithParam<HeadCase> {
  protected:
    void SetUp() override {
        dir_.write("a.txt", "hello, world\n");
        dir_.mkdir("sub");
        server_ = std::make_unique<ServerProcess>(dir_.path());
        port_ = server_->waitForPort();
        ASSERT_NE(port_, 0) << server_->stdoutText();
    }

    // Comes before server_ so that it is destroyed last, when the server object is gone.
    TempDir dir_;
    std::unique_ptr<ServerProcess> server_;
    int port_ = 0;
};

// Reads until the server closes, or until nothing more arrives for a while
// once something has (or for longer while nothing has).
std::string collect(int fd, bool& closed) {
    std::string raw;
    closed = false;
    auto overall = std::chrono::steady_clock::now() + 10s;
    char buf[65536];
    // Checked between waits only, so the last poll can run past the ten seconds by up to its own
    // three.
    while (std::chrono::steady_clock::now() < overall) {
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, raw.empty() ? 3000 : 400);
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc <= 0) {
            break;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // An error counts as a close as well: when a server closes with input still unread, TCP
        // may answer with a reset, and recv() then fails where it would otherwise return 0.
        if (n <= 0) {
            closed = true;
            break;
        }
        raw.append(buf, static_cast<std::size_t>(n));
    }
    return raw;
}

TEST_P(HostileHeadTest, AnsweredAsAStrictParserWould) {
    const HeadCase& c = GetParam();
    UniqueFd fd = connectTo(port_);
    ASSERT_TRUE(fd.valid());
    // A separate sender, so that a server that stops reading a huge head
    // cannot block us before its reply is read.
    std::thread sender([&] {
        // The result is not checked, since a server may refuse a huge head and close before all of
        // it is sent.
        sendAll(fd.get(), c.bytes);
        if (c.halfClose) {
            ::shutdown(fd.get(), SHUT_WR);
        }
    });
    // From here to join() there must be no ASSERT: it would return from the test, and destroying a
    // thread that is still joinable terminates the program. The thread also uses fd by reference,
    // so fd has to stay open until then.
    bool closed = false;
    std::string raw = collect(fd.get(), closed);
    bool wantClose = false;
    for (const Outcome& o : c.accepted) {
        wantClose = wantClose || o.end == End::closed;
    }
    // Skipped when no accepted outcome wants a close, so cases that should stay open do not pay
    // for the extra wait.
    if (!closed && wantClose) {
        // The 431 reply is followed by a pause before the close.
        closed = closedWithin(fd.get(), 2s);
    }
    sender.join();
    Transcript t = split(raw, closed, c.head);
    bool ok = false;
    std::string accepted;
    for (const Outcome& o : c.accepted) {
        // One matching outcome is enough; the descriptions are gathered from all of them for the
        // message.
        ok = ok || matches(t, o);
        accepted += describe(o) + " ";
    }
    EXPECT_TRUE(ok) << (c.judgement ? "(judgement case) " : "") << "got " << describe(t)
                    << ", accepted " << accepted << "\nraw reply: " << raw.substr(0, 600);

    // A connection left open must still be in step: the next request on it
    // gets its own reply.
    if (ok && !t.closed) {
        // Shows bytes left over from the case: had the body of content_length_body not been read,
        // this request would arrive behind "hello" and be refused.
        ASSERT_TRUE(sendAll(fd.get(), getWith("")));
        std::string next = readExactly(fd.get(), 1 << 16, 500ms);
        Response r;
        EXPECT_EQ(parseReply(next, false, false, r).kind, ReplyParse::complete) << next;
        EXPECT_EQ(r.status, 200) << next;
        EXPECT_EQ(r.body, "hello, world\n");
    }
    // The case's connection is dropped first; the request below opens a new one, which works only
    // if the process is still running and accepting.
    fd.reset();

    auto after = roundTrip(port_, getWith(""));
    ASSERT_TRUE(after) << "server no longer serving";
    EXPECT_EQ(after->status, 200);
    EXPECT_EQ(after->body, "hello, world\n");
}

// The case name becomes part of the test's name. GoogleTest allows letters, digits and underscores
// there and no duplicates, so a new case needs a unique name of that form.
INSTANTIATE_TEST_SUITE_P(Corpus, HostileHeadTest, ::testing::ValuesIn(makeCases()),
                         [](const ::testing::TestParamInfo<HeadCase>& param) {
                             return param.param.name;
                         });

} // namespace
} // namespace dirserve::testing
