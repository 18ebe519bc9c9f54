/*
 * Checks how a directory becomes an HTML page of links, starting with the three text functions and
 * ending with whole listings of real temporary directories. Percent-encoding makes the link target
 * and HTML escaping the visible text, and relativeLink adds what a browser needs to read a name as
 * a path. The listing tests create entries, pass an open directory handle to listDirectory and
 * compare the complete body with a fixed frame around the expected lines. The last tests cover who
 * owns the handle and what a failed read leaves in the reply.
 */
#include "fileservice/directory_listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/recording_writer.h"
#include "support/server_process.h"

namespace dirserve::fileservice {
namespace {

using testing::RecordingWriter;
using testing::TempDir;
using namespace std::string_literals;

// Spelled out here rather than taken from the code under test, so a change to the page frame fails
// these tests.
constexpr std::string_view kHead = "<!doctype html>\n"
                                   "<meta name=\"viewport\" content=\"width=device-width\">\n"
                                   "<pre>\n";
constexpr std::string_view kTail = "</pre>\n";

struct TextCase {
    std::string input;
    std::string expected;
};

// Works byte by byte: a two-byte character gives two escapes, %C3%A9. The percent sign is escaped
// as well, otherwise a file named 100% would give a broken link. Literals with the s suffix keep
// the bytes after an embedded NUL.
TEST(PercentEncodePath, EscapesEveryByteOutsideTheLinkSafeSet) {
    const TextCase cases[] = {
        {"AZaz09-._~$&+,/:;=@", "AZaz09-._~$&+,/:;=@"},
        {"report 1.txt", "report%201.txt"},
        {"100%", "100%25"},
        {"a?b#c", "a%3Fb%23c"},
        {"\"'<>*", "%22%27%3C%3E%2A"},
        {"\x01\x1F\x7F", "%01%1F%7F"},
        {"a\0b"s, "a%00b"},
        {"\xC3\xA9.txt", "%C3%A9.txt"},
        {"\x80\xFF", "%80%FF"},
        {"[]{}|\\^`!()", "%5B%5D%7B%7D%7C%5C%5E%60%21%28%29"},
        {"", ""},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(percentEncodePath(c.input), c.expected) << ::testing::PrintToString(c.input);
    }
}

// An ampersand that was just written must not be escaped again, while one already in the name must
// be: the name &amp; is shown as it stands only if it becomes &amp;amp;. Bytes that are not valid
// UTF-8 pass through unchanged.
TEST(EscapeHtmlText, ReplacesTheFiveMarkupBytesInOnePass) {
    const TextCase cases[] = {
        {"a&b", "a&amp;b"},
        {"1<2>3", "1&lt;2&gt;3"},
        {"Tom's.txt", "Tom&#39;s.txt"},
        {"say \"hi\"", "say &#34;hi&#34;"},
        {"&amp;", "&amp;amp;"},
        {"\xFF\xC3 x\0y"s, "\xFF\xC3 x\0y"s},
        {"", ""},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(escapeHtmlText(c.input), c.expected) << ::testing::PrintToString(c.input);
    }
}

TEST(RelativeLink, EncodesAndGuardsAgainstSchemeLikeNames) {
    const TextCase cases[] = {
        {"report 1.txt", "report%201.txt"},
        {"100%", "100%25"},
        {"a?b#c", "a%3Fb%23c"},
        {"a:b", "./a:b"},
        {"c:d/", "./c:d/"},
        {"mailto:x", "./mailto:x"},
        {"*", "*"},
        {"*/", "%2A/"},
        {"**", "%2A%2A"},
        {"\xC3\xA9.txt", "%C3%A9.txt"},
        {"\xFF", "%FF"},
        {"Tom's.txt", "Tom%27s.txt"},
        {"1<2>3", "1%3C2%3E3"},
        {"a&b", "a&b"},
        {"docs/", "docs/"},
        {".hidden", ".hidden"},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(relativeLink(c.input), c.expected) << ::testing::PrintToString(c.input);
    }
}

class ListDirectoryTest : public ::testing::Test {
  protected:
    // The handle belongs to this function and closes when it returns; listDirectory just borrows
    // it. Validity is checked with EXPECT because ASSERT cannot be used in a function that returns
    // a value.
    RecordingWriter list(const std::string& path) {
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_TRUE(fd.valid()) << path;
        http::Request request;
        request.method = "GET";
        request.log = &log_;
        RecordingWriter reply;
        listDirectory(reply, request, fd.get());
        return reply;
    }

    static std::string body(std::initializer_list<std::string_view> lines) {
        std::string out(kHead);
        for (std::string_view line : lines) {
            out.append(line);
            out.push_back('\n');
        }
        out.append(kTail);
        return out;
    }

    TempDir dir_;
    http::DiagnosticLog log_;
};

// The opening lines take 16 + 52 + 6 = 74 bytes and the closing one 7. The sole header is the
// type, so a Last-Modified has to come from the caller.
TEST_F(ListDirectoryTest, EmptyDirectoryGivesTheEightyOneByteFrame) {
    RecordingWriter r = list(dir_.path());
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.body().size(), 81u);
    EXPECT_EQ(r.body(), body({}));
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.sentHeaders().size(), 1u);
}

// The slash of a directory is added after sorting. Were it part of the key, "a/" would come after
// "a-b" and "a.txt", since - and . are smaller bytes than /.
TEST_F(ListDirectoryTest, SortsBareNamesAsUnsignedBytes) {
    dir_.write(".hidden", "");
    dir_.write("B.txt", "");
    dir_.mkdir("a");
    dir_.write("a-b", "");
    dir_.write("a.txt", "");
    EXPECT_EQ(list(dir_.path()).body(), body({
                                            "<a href=\".hidden\">.hidden</a>",
                                            "<a href=\"B.txt\">B.txt</a>",
                                            "<a href=\"a/\">a/</a>",
                                            "<a href=\"a-b\">a-b</a>",
                                            "<a href=\"a.txt\">a.txt</a>",
                                        }));
}

TEST_F(ListDirectoryTest, HighBytesSortAfterAscii) {
    // Ascending unsigned byte order; a signed compare would put the last
    // three first.
    const std::string sorted[] = {"A", "Z",    "_",    "a",        "a0",
                                  "~", "\x7F", "\x80", "\xC3\xA9", "\xFF"};
    // Created in reverse, so the order of creation cannot pass for the sorted one.
    for (auto it = std::rbegin(sorted); it != std::rend(sorted); ++it) {
        dir_.write(*it, "");
    }
    std::string expected(kHead);
    for (const std::string& name : sorted) {
        // None of these names holds a markup byte, so the visible text is the raw name.
        expected += "<a href=\"" + percentEncodePath(name) + "\">" + name + "</a>\n";
    }
    expected += kTail;
    EXPECT_EQ(list(dir_.path()).body(), expected);
}

TEST_F(ListDirectoryTest, UnusualNamesAreLinkedAndDisplayedSafely) {
    for (std::string_view name : {"report 1.txt", "100%", "a?b#c", "a:b", "*", "\xC3\xA9.txt",
                                  "\xFF", "Tom's.txt", "1<2>3", "a&b"}) {
        dir_.write(name, "");
    }
    // A directory with a colon gets both additions, the leading ./ and the trailing slash.
    dir_.mkdir("c:d");
    EXPECT_EQ(list(dir_.path()).body(), body({
                                            "<a href=\"*\">*</a>",
                                            "<a href=\"100%25\">100%</a>",
                                            "<a href=\"1%3C2%3E3\">1&lt;2&gt;3</a>",
                                            "<a href=\"Tom%27s.txt\">Tom&#39;s.txt</a>",
                                            "<a href=\"a&b\">a&amp;b</a>",
                                            "<a href=\"./a:b\">a:b</a>",
                                            "<a href=\"a%3Fb%23c\">a?b#c</a>",
                                            "<a href=\"./c:d/\">c:d/</a>",
                                            "<a href=\"report%201.txt\">report 1.txt</a>",
                                            "<a href=\"%C3%A9.txt\">\xC3\xA9.txt</a>",
                                            "<a href=\"%FF\">\xFF</a>",
                                        }));
}

// A link to a directory is listed without a slash, just like a dangling one, because its target is
// not consulted.
TEST_F(ListDirectoryTest, TypesComeFromTheEntryNeverThroughALink) {
    dir_.mkdir("*");
    dir_.mkdir("real");
    ASSERT_EQ(::symlink("real", (dir_ / "link").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (dir_ / "dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0644), 0);
    EXPECT_EQ(list(dir_.path()).body(), body({
                                            "<a href=\"%2A/\">*/</a>",
                                            "<a href=\"dangling\">dangling</a>",
                                            "<a href=\"fifo\">fifo</a>",
                                            "<a href=\"link\">link</a>",
                                            "<a href=\"real/\">real/</a>",
                                        }));
}

// A second close by the owner could hit a descriptor that has been reused meanwhile, so
// listDirectory must leave this one alone.
TEST_F(ListDirectoryTest, HandleIsLeftOpenForTheCaller) {
    dir_.write("x", "");
    UniqueFd fd(::open(dir_.path().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    http::Request request;
    RecordingWriter reply;
    listDirectory(reply, request, fd.get());
    EXPECT_EQ(reply.status(), 200);
    struct stat st {};
    EXPECT_EQ(::fstat(fd.get(), &st), 0);
}

TEST_F(ListDirectoryTest, FailedReadIsLoggedAndKeepsLastModified) {
    dir_.write("file", "not a directory");
    int pipeFds[2];
    // Non-blocking, so that a missing log line makes the read below fail instead of hanging the
    // test.
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK), 0);
    UniqueFd logRead(pipeFds[0]), logWrite(pipeFds[1]);
    http::DiagnosticLog log(logWrite.get());
    // A regular file opens without trouble; the failure comes later, when its entries are read.
    UniqueFd fd(::open((dir_ / "file").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());

    http::Request request;
    request.log = &log;
    RecordingWriter reply;
    reply.headers().set("Last-Modified", "Sat, 19 Dec 2026 10:00:00 GMT");
    // This length belongs to some other body and would contradict the error text, so it has to go,
    // while Last-Modified stays.
    reply.headers().set("Content-Length", "99");
    listDirectory(reply, request, fd.get());

    EXPECT_EQ(reply.status(), 500);
    EXPECT_EQ(reply.body(), "Error reading directory\n");
    EXPECT_EQ(reply.header("Last-Modified"), "Sat, 19 Dec 2026 10:00:00 GMT");
    EXPECT_FALSE(reply.hasHeader("Content-Length"));
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");

    char buf[512];
    ssize_t n = ::read(logRead.get(), buf, sizeof buf);
    // Without this stop a failed read of -1 would be turned into a huge string length.
    ASSERT_GT(n, 0);
    std::string line(buf, static_cast<std::size_t>(n));
    EXPECT_NE(line.find("http: error reading directory: "), std::string::npos) << line;
    EXPECT_NE(line.find("not a directory"), std::string::npos) << line;
    EXPECT_EQ(line.back(), '\n');
}

} // namespace
} // namespace dirserve::fileservice
