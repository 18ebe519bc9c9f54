// File content replies of the real binary: validators, conditional requests,
// byte ranges and multipart bodies, and large downloads with curl.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/server_process.h"

namespace dirserve::testing {
namespace {

// The four dates pair with the two times set in SetUp. kModText is second 784111777 written as an
// HTTP date, and its two neighbours are one second off, so a comparison that is wrong by a single
// second shows up. kEpochText is second 0. Change these together with SetUp.
const std::string kModText = "Sun, 06 Nov 1994 08:49:37 GMT";
const std::string kSecondBefore = "Sun, 06 Nov 1994 08:49:36 GMT";
const std::string kSecondAfter = "Sun, 06 Nov 1994 08:49:38 GMT";
const std::string kEpochText = "Thu, 01 Jan 1970 00:00:00 GMT";
const std::string kTextPlain = "text/plain; charset=utf-8";
const std::string kTen = "0123456789";

// Sets access and modification time alike. A failed ASSERT leaves only this helper, so SetUp runs
// on, but the fatal failure keeps the test body from starting.
void setModTime(const std::string& path, std::int64_t seconds, long nanoseconds) {
    timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Pseudo-random bytes, the same for every run.
std::string noise(std::size_t size) {
    // Xorshift generator: the state must start non-zero, because zero would map to itself and fill
    // the whole file with zero bytes. Each byte is the top eight bits of the state.
    std::string out(size, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (std::size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = static_cast<char>(x >> 56);
    }
    return out;
}

// Standard output of a shell command, or nullopt when it fails.
std::optional<std::string> runCommand(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    std::string out;
    char buf[4096];
    // Reads until end of file before pclose, since a command still writing to a closed pipe would
    // be killed by a signal. Appending by count keeps zero bytes in the output.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) {
        out.append(buf, n);
    }
    // pclose returns the wait status, which is 0 only for a normal exit with code 0, so a non-zero
    // exit and a death by signal both give nullopt.
    return ::pclose(pipe) == 0 ? std::optional(out) : std::nullopt;
}

std::string sha256Of(const std::string& path) {
    // The path goes to the shell in single quotes, so it must not contain one itself. The tool
    // prints 64 hex digits first and the file name after them.
    std::optional<std::string> out = runCommand("sha256sum '" + path + "'");
    return out ? out->substr(0, 64) : std::string("sha256sum failed");
}

// Every test gets its own tree and its own server process. The directory is declared before the
// server, so on teardown the server object is destroyed first and the tree it serves afterwards.
class ContentE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        dir.write("note", kTen);
        // The time is set after the write, because writing would move it to now. The extra 0.7 s
        // tell truncation from rounding: truncated, the file is from 08:49:37, rounded it would be
        // from 08:49:38.
        setModTime(dir / "note", 784111777, 700000000);
        dir.write("epoch", kTen);
        setModTime(dir / "epoch", 0, 0);
        server.emplace(dir.path());
        port = server->waitForPort();
        ASSERT_GT(port, 0) << server->stderrText();
    }

    // One request on a fresh connection; headers are full lines without CR LF.
    Response request(const std::string& method, const std::string& path,
                     const std::vector<std::string>& headers = {}) {
        std::string text = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n";
        for (const std::string& h : headers) {
            text += h + "\r\n";
        }
        text += "\r\n";
        Client client(port);
        // The checks here don't stop the test. Without a reply the caller gets a default Response,
        // and its own comparisons then fail with their own labels.
        EXPECT_TRUE(client.connected());
        client.send(text);
        // A HEAD reply announces a Content-Length but sends no body, so the reader must not wait
        // for one.
        std::optional<Response> r = client.read(method != "HEAD", 60s);
        EXPECT_TRUE(r.has_value()) << method << " " << path;
        return r.value_or(Response{});
    }

    TempDir dir;
    std::optional<ServerProcess> server;
    int port = 0;
};

TEST_F(ContentE2E, FullReplyCarriesValidatorAndLength) {
    Response r = request("GET", "/note");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Last-Modified"), kModText); // the 0.7 s are dropped
    EXPECT_EQ(r.header("Content-Type"), kTextPlain);
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(r.header("Content-Length"), "10");
    EXPECT_EQ(r.body, kTen);

    Response head = request("HEAD", "/note");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), "10");
    EXPECT_EQ(head.header("Last-Modified"), kModText);
    EXPECT_EQ(head.body, "");
}

// One request to "/note" and the status it must get. There must be at least one header, since the
// loop takes the first one for its label.
struct ConditionalCase {
    const char* method;
    std::vector<std::string> headers;
    int status;
};

TEST_F(ContentE2E, ConditionalOutcomesAcrossMethods) {
    // The rows also fix which header wins. With If-None-Match "a" the matching date is no longer
    // looked at, so the reply is 200 and not 304, and If-Match * likewise overrides a date that
    // alone gives 412. POST ignores If-Modified-Since but gets 412 where GET gets 304. An unquoted
    // a makes the If-Match list fail before its star counts, while a quoted one is passed over.
    const ConditionalCase cases[] = {
        {"GET", {"If-Modified-Since: " + kModText}, 304},
        {"HEAD", {"If-Modified-Since: " + kModText}, 304},
        {"POST", {"If-Modified-Since: " + kModText}, 200},
        {"GET", {"If-Modified-Since: " + kSecondBefore}, 200},
        {"GET", {"If-Modified-Since: Fri, 31 Dec 9999 23:59:59 GMT"}, 304},
        {"GET", {"If-None-Match: *"}, 304},
        {"HEAD", {"If-None-Match: *"}, 304},
        {"POST", {"If-None-Match: *"}, 412},
        {"GET", {"If-None-Match: \"a\"", "If-Modified-Since: " + kModText}, 200},
        {"GET", {"If-Match: *"}, 200},
        {"POST", {"If-Match: \"a\""}, 412},
        {"GET", {"If-Match: \"a\", *"}, 200},
        {"GET", {"If-Match: a, *"}, 412},
        {"GET", {"If-Unmodified-Since: " + kSecondBefore}, 412},
        {"HEAD", {"If-Unmodified-Since: " + kModText}, 200},
        {"GET", {"If-Match: *", "If-Unmodified-Since: " + kSecondBefore}, 200},
    };
    for (const ConditionalCase& c : cases) {
        std::string label = std::string(c.method) + " " + c.headers.front();
        Response r = request(c.method, "/note", c.headers);
        EXPECT_EQ(r.status, c.status) << label;
        // The validator is expected with all three outcomes, 200, 304 and 412.
        EXPECT_EQ(r.header("Last-Modified"), kModText) << label;
        if (c.status == 304) {
            // A 304 has no body and must not describe one, whereas a 412 states its empty body
            // with a length of 0.
            EXPECT_FALSE(r.header("Content-Type")) << label;
            EXPECT_FALSE(r.header("Content-Length")) << label;
            EXPECT_FALSE(r.header("Accept-Ranges")) << label;
        } else if (c.status == 412) {
            EXPECT_EQ(r.header("Content-Length"), "0") << label;
            EXPECT_FALSE(r.header("Accept-Ranges")) << label;
            EXPECT_EQ(r.body, "") << label;
        } else if (std::string(c.method) != "HEAD") {
            // A HEAD that ends in 200 is left out here because it carries no body.
            EXPECT_EQ(r.body, kTen) << label;
        }
    }
}

TEST_F(ContentE2E, EpochFileHasNoValidatorButIfRangeOfEpochHolds) {
    // The file's time, second 0, lies before this date, so a normal comparison would give 304. The
    // 200 shows that a modification time of zero counts as unknown.
    Response r = request("GET", "/epoch", {"If-Modified-Since: " + kSecondAfter});
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.header("Last-Modified"));
    // This date is one second before the file's time, which would mean 412 if the time were used.
    EXPECT_EQ(
        request("GET", "/epoch", {"If-Unmodified-Since: Wed, 31 Dec 1969 23:59:59 GMT"}).status,
        200);
    // If-Range does compare with second 0: the dates are equal, so the range is honoured and bytes
    // 2 and 3 come back.
    Response ranged = request("GET", "/epoch", {"Range: bytes=2-3", "If-Range: " + kEpochText});
    EXPECT_EQ(ranged.status, 206);
    EXPECT_EQ(ranged.body, "23");
}

TEST_F(ContentE2E, IfRangeHonoursOnlySameSecond) {
    EXPECT_EQ(request("GET", "/note", {"Range: bytes=0-4", "If-Range: " + kModText}).body, "01234");
    // The date is later than the file's, yet the range is dropped: If-Range needs the same second,
    // not merely an unchanged file.
    Response other = request("GET", "/note", {"Range: bytes=0-4", "If-Range: " + kSecondAfter});
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.body, kTen);
    Response tag = request("GET", "/note", {"Range: bytes=0-4", "If-Range: \"abc\""});
    EXPECT_EQ(tag.status, 200);
    EXPECT_EQ(tag.body, kTen);
    // If-Range is not considered for POST, so the tag that made GET send the whole file has no
    // effect and the range applies.
    EXPECT_EQ(request("POST", "/note", {"Range: bytes=0-4", "If-Range: \"abc\""}).status, 206);
}

TEST_F(ContentE2E, SingleRanges) {
    // A suffix of 3 on ten bytes starts at 10 - 3 = 7, and an end of 100 is cut to 9. In "10-,2-3"
    // the first range starts at the file's size and is dropped, which leaves one range and so a
    // plain 206, not a multipart body.
    struct {
        const char* range;
        const char* contentRange;
        std::string body;
    } cases[] = {{"bytes=0-4", "bytes 0-4/10", "01234"},  {"bytes=-3", "bytes 7-9/10", "789"},
                 {"bytes=8-100", "bytes 8-9/10", "89"},   {"bytes=0-", "bytes 0-9/10", kTen},
                 {"bytes=10-,2-3", "bytes 2-3/10", "23"}, {"bytes= 1 - 2", "bytes 1-2/10", "12"}};
    for (const auto& c : cases) {
        Response r = request("GET", "/note", {std::string("Range: ") + c.range});
        EXPECT_EQ(r.status, 206) << c.range;
        EXPECT_EQ(r.header("Content-Range"), c.contentRange) << c.range;
        EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size())) << c.range;
        EXPECT_EQ(r.body, c.body) << c.range;
    }
    // These ranges ask for 20 bytes of a 10-byte file, and the header is then ignored in favour of
    // the plain full reply.
    Response ignored = request("GET", "/note", {"Range: bytes=0-9,0-9"});
    EXPECT_EQ(ignored.status, 200);
    EXPECT_EQ(ignored.body, kTen);
    EXPECT_FALSE(ignored.header("Content-Range"));
}

TEST_F(ContentE2E, UnsatisfiableAndMalformedRanges) {
    // Both are well formed but select nothing: offset 10 is just past the last byte, and a suffix
    // of 0 is empty. The reply then tells the client the real size.
    for (const char* range : {"bytes=10-", "bytes=-0"}) {
        Response r = request("GET", "/note", {std::string("Range: ") + range});
        EXPECT_EQ(r.status, 416) << range;
        EXPECT_EQ(r.header("Content-Range"), "bytes */10") << range;
        EXPECT_FALSE(r.header("Last-Modified")) << range;
        EXPECT_EQ(r.body, "invalid range: failed to overlap\n") << range;
    }
    // These don't parse, so no size is reported. One bad entry spoils the whole list, the unit is
    // case-sensitive, and the last number is 2^63, one more than a signed 64-bit integer holds.
    for (const char* range :
         {"bytes=5-2", "bytes=0-4,x", "Bytes=0-4", "bytes=9223372036854775808-"}) {
        Response r = request("GET", "/note", {std::string("Range: ") + range});
        EXPECT_EQ(r.status, 416) << range;
        EXPECT_FALSE(r.header("Content-Range")) << range;
        EXPECT_EQ(r.header("Content-Type"), kTextPlain) << range;
        EXPECT_EQ(r.body, "invalid range\n") << range;
    }
    dir.write("empty", "");
    // No range can overlap an empty file, but the expected reply is an empty 200 and not a 416.
    Response empty = request("GET", "/empty", {"Range: bytes=0-5"});
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.header("Content-Length"), "0");
}

TEST_F(ContentE2E, MultipartLayoutByteForByte) {
    Response a = request("GET", "/note", {"Range: bytes=0-0,5-6"});
    Response b = request("GET", "/note", {"Range: bytes=0-0,5-6"});
    ASSERT_EQ(a.status, 206);
    EXPECT_FALSE(a.header("Content-Range"));
    // The sum is 137 bytes for the first part, 140 for the second, which has a leading CR LF and
    // one more content byte, and 68 for the closing delimiter.
    EXPECT_EQ(a.header("Content-Length"), "345");
    std::smatch m;
    std::string type = a.header("Content-Type").value_or("");
    // The match results point into the string they were made from, so the header value is kept in
    // a variable that outlives them.
    ASSERT_TRUE(
        std::regex_match(type, m, std::regex("multipart/byteranges; boundary=([0-9a-f]{60})")))
        << type;
    const std::string boundary = m[1];
    const std::string expected = "--" + boundary +
                                 "\r\nContent-Range: bytes 0-0/10\r\nContent-Type: " + kTextPlain +
                                 "\r\n\r\n0\r\n--" + boundary +
                                 "\r\nContent-Range: bytes 5-6/10\r\nContent-Type: " + kTextPlain +
                                 "\r\n\r\n56\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(a.body, expected);
    // The boundary changes with each reply but its length doesn't, so the total stays 345.
    EXPECT_NE(a.header("Content-Type"), b.header("Content-Type"));
    EXPECT_EQ(b.body.size(), 345u);

    // Adjacent ranges are not merged, even when they cover the whole file. HEAD can announce the
    // same length as GET although their boundaries differ.
    Response head = request("HEAD", "/note", {"Range: bytes=0-4,5-9"});
    Response get = request("GET", "/note", {"Range: bytes=0-4,5-9"});
    EXPECT_EQ(head.status, 206);
    EXPECT_TRUE(
        head.header("Content-Type").value_or("").starts_with("multipart/byteranges; boundary="));
    EXPECT_EQ(head.header("Content-Length"), get.header("Content-Length"));
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(std::to_string(get.body.size()), get.header("Content-Length"));
}

// A 64 MiB file through curl: whole, in ranges, and resumed.
TEST_F(ContentE2E, LargeFileWithCurl) {
    constexpr std::size_t kSize = 64 << 20;
    const std::string content = noise(kSize);
    dir.write("big.bin", content);
    TempDir out;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/big.bin";
    // The text ends inside an open quote, which each use closes after the output path. With --fail
    // an HTTP error gives a non-zero exit, as does the timeout, so runCommand returns nullopt.
    const std::string curl = "timeout 120 curl -sS --fail -o '";

    ASSERT_TRUE(runCommand(curl + (out / "whole") + "' " + url));
    EXPECT_EQ(sha256Of(out / "whole"), sha256Of(dir / "big.bin"));

    struct {
        std::size_t first, last;
    } ranges[] = {{0, 0}, {12345, 23456788}, {kSize / 2, kSize - 1}, {kSize - 70000, kSize - 1}};
    for (const auto& r : ranges) {
        std::string name = "part-" + std::to_string(r.first);
        // Both ends are inclusive, hence the + 1: 12345 to 23456788 is 23,444,444 bytes. Files are
        // named after the first offset, so each range needs a different one.
        out.write(name + ".expected", content.substr(r.first, r.last - r.first + 1));
        ASSERT_TRUE(runCommand(curl + (out / name) + "' -r " + std::to_string(r.first) + "-" +
                               std::to_string(r.last) + " " + url));
        EXPECT_EQ(sha256Of(out / name), sha256Of(out / (name + ".expected"))) << name;
    }

    // A download broken off after 10 MB and resumed where it stopped.
    out.write("resumed", content.substr(0, 10'000'000));
    // With "-C -" curl takes the resume offset from the size of the existing output file, here
    // 10,000,000, and appends the rest.
    ASSERT_TRUE(runCommand(curl + (out / "resumed") + "' -C - " + url));
    EXPECT_EQ(sha256Of(out / "resumed"), sha256Of(dir / "big.bin"));
}

// About 200,000 one-byte ranges in one head: every part carries its byte.
TEST_F(ContentE2E, TwoHundredThousandTinyRanges) {
    constexpr std::size_t kSize = 4 << 20;
    const std::string content = noise(kSize);
    dir.write("large", content);
    std::vector<std::size_t> offsets;
    std::string range = "Range: bytes=";
    // Every twentieth offset is spread out: i = 20 gives 158380, while i = 21 gives 1. Offsets
    // repeat and go back, so the reply must keep the request's order and duplicates.
    for (std::size_t i = 0; i < 200000; ++i) {
        // Mostly one-digit offsets to stay under the head limit, some spread out.
        std::size_t offset = i % 20 == 0 ? (i * 7919) % kSize : i % 10;
        offsets.push_back(offset);
        // The last entry leaves a trailing comma, and the empty element after it must not produce
        // a part.
        range += std::to_string(offset) + "-" + std::to_string(offset) + ",";
    }
    // At most 13 + 190,000 * 4 + 10,000 * 16 = 920,013 characters.
    ASSERT_LT(range.size(), 1'000'000u);
    Response r = request("GET", "/large", {range});
    ASSERT_EQ(r.status, 206);
    ASSERT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    std::string type = r.header("Content-Type").value_or("");
    const std::string boundary = type.substr(type.find("boundary=") + 9);
    ASSERT_EQ(boundary.size(), 60u);

    // Walk the parts: delimiter, Content-Range, Content-Type, blank line, one byte.
    std::size_t pos = 0;
    const std::string& body = r.body;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        // The CR LF before a delimiter belongs to the delimiter, not to the part before it, and
        // the first part has none.
        std::string delimiter = (i == 0 ? "--" : "\r\n--") + boundary + "\r\nContent-Range: bytes ";
        ASSERT_EQ(body.compare(pos, delimiter.size(), delimiter), 0) << "part " << i;
        pos += delimiter.size();
        std::string rangeText = std::to_string(offsets[i]) + "-" + std::to_string(offsets[i]) +
                                "/" + std::to_string(kSize) + "\r\n";
        ASSERT_EQ(body.compare(pos, rangeText.size(), rangeText), 0) << "part " << i;
        // Jumps over the Content-Type line to the byte after the blank line.
        pos = body.find("\r\n\r\n", pos) + 4;
        ASSERT_EQ(body[pos], content[offsets[i]]) << "part " << i;
        ++pos;
    }
    // What remains must be the closing delimiter alone, which rules out extra parts or trailing
    // bytes.
    EXPECT_EQ(body.substr(pos), "\r\n--" + boundary + "--\r\n");
}

} // namespace
} // namespace dirserve::testing
