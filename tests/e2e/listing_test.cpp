// Directory listings from the real binary, to the byte, including their
// framing when large.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/server_process.h"

namespace dirserve::testing {
namespace {

// Each test fills a temporary directory, starts the server on it and compares the HTML it returns
// with text put together here. The tree is built first, then startServer records the port that get
// sends its requests to. Small expected pages come from listing, which sets finished entry lines
// between kHead and kTail; the large one is built in step with its files. Some links are then
// requested, to check that each escaped name leads back to its own file or directory.
constexpr std::string_view kHead = "<!doctype html>\n"
                                   "<meta name=\"viewport\" content=\"width=device-width\">\n"
                                   "<pre>\n";
constexpr std::string_view kTail = "</pre>\n";

// Lines go in unescaped and unsorted, so callers give final HTML in the expected order. An empty
// list leaves the bare frame.
std::string listing(std::initializer_list<std::string_view> lines) {
    std::string out(kHead);
    for (std::string_view line : lines) {
        out.append(line);
        out.push_back('\n');
    }
    out.append(kTail);
    return out;
}

class ListingE2e : public ::testing::Test {
  protected:
    // Separate from construction so that a test can create its files before the process starts. It
    // returns void because ASSERT_NE may only be used in such a function.
    void startServer() {
        server_.emplace(dir_.path());
        port_ = server_->waitForPort();
        ASSERT_NE(port_, 0) << server_->stdoutText();
    }

    // The target goes out exactly as given, so callers must percent-encode it themselves. With no
    // reply the test is marked failed and an empty Response comes back, which lets later checks
    // run.
    Response get(std::string_view target) {
        std::string bytes = "GET ";
        bytes += target;
        bytes += " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
        std::optional<Response> r = roundTrip(port_, bytes);
        EXPECT_TRUE(r.has_value()) << target;
        return r.value_or(Response{});
    }

    TempDir dir_;
    // Declared after dir_, so it is destroyed first, before the directory object it was started
    // on.
    std::optional<ServerProcess> server_;
    int port_ = 0;
};

TEST_F(ListingE2e, EmptyDirectoryIsTheEightyOneByteFrame) {
    dir_.mkdir("empty");
    // Changed a minute ago: one changed in the second of the reply has no
    // "Last-Modified" yet.
    timespec minuteAgo[2] = {{0, UTIME_NOW}, {::time(nullptr) - 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "empty").c_str(), minuteAgo, 0), 0);
    startServer();
    Response r = get("/empty/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, listing({}));
    EXPECT_EQ(r.body.size(), 81u);
    EXPECT_EQ(r.header("Content-Length"), "81");
    EXPECT_FALSE(r.chunked);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(r.header("Last-Modified").has_value());
    EXPECT_FALSE(r.header("Accept-Ranges").has_value());
}

TEST_F(ListingE2e, EntriesSortByTheirBareNames) {
    dir_.write("mixed/.hidden", "");
    dir_.write("mixed/B.txt", "");
    dir_.mkdir("mixed/a");
    dir_.write("mixed/a-b", "");
    dir_.write("mixed/a.txt", "");
    startServer();
    // The slash is left out of the comparison: sorted as "a/", the directory would come after
    // "a-b" and "a.txt", since '-' and '.' are lower bytes than '/'.
    EXPECT_EQ(get("/mixed/").body, listing({
                                       "<a href=\".hidden\">.hidden</a>",
                                       "<a href=\"B.txt\">B.txt</a>",
                                       "<a href=\"a/\">a/</a>",
                                       "<a href=\"a-b\">a-b</a>",
                                       "<a href=\"a.txt\">a.txt</a>",
                                   }));
}

TEST_F(ListingE2e, UnusualNamesAreLinkedAndDisplayedSafely) {
    for (std::string_view name : {"report 1.txt", "100%", "a?b#c", "a:b", "*", "\xC3\xA9.txt",
                                  "\xFF", "Tom's.txt", "1<2>3", "a&b"}) {
        dir_.write("names/" + std::string(name), "content of " + std::string(name));
    }
    dir_.mkdir("names/c:d");
    dir_.mkdir("stars/*");
    // The target is relative to names/, so the link leads to the directory c:d beside it. The
    // listing still shows it without a slash.
    ASSERT_EQ(::symlink("c:d", (dir_ / "names/link").c_str()), 0);
    startServer();
    // Without the "./" prefix, a browser would take the "a" of "a:b" for a URL scheme. Href and
    // visible text are escaped differently: '<' becomes %3C in one and &lt; in the other.
    EXPECT_EQ(get("/names/").body, listing({
                                       "<a href=\"*\">*</a>",
                                       "<a href=\"100%25\">100%</a>",
                                       "<a href=\"1%3C2%3E3\">1&lt;2&gt;3</a>",
                                       "<a href=\"Tom%27s.txt\">Tom&#39;s.txt</a>",
                                       "<a href=\"a&b\">a&amp;b</a>",
                                       "<a href=\"./a:b\">a:b</a>",
                                       "<a href=\"a%3Fb%23c\">a?b#c</a>",
                                       "<a href=\"./c:d/\">c:d/</a>",
                                       "<a href=\"link\">link</a>",
                                       "<a href=\"report%201.txt\">report 1.txt</a>",
                                       "<a href=\"%C3%A9.txt\">\xC3\xA9.txt</a>",
                                       "<a href=\"%FF\">\xFF</a>",
                                   }));
    // A directory named "*" has its star encoded, while the plain file above keeps it bare.
    EXPECT_EQ(get("/stars/").body, listing({"<a href=\"%2A/\">*/</a>"}));

    // Following the links.
    EXPECT_EQ(get("/names/*").body, "content of *");
    EXPECT_EQ(get("/names/100%25").body, "content of 100%");
    EXPECT_EQ(get("/names/a%3Fb%23c").body, "content of a?b#c");
    EXPECT_EQ(get("/names/%C3%A9.txt").body, "content of \xC3\xA9.txt");
    EXPECT_EQ(get("/names/./a:b").body, "content of a:b");
    EXPECT_EQ(get("/names/%FF").body, "content of \xFF");
    // A link to a directory is answered with a redirect that adds the slash.
    EXPECT_EQ(get("/names/link").header("Location"), "link/");
    EXPECT_EQ(get("/stars/%2A/").status, 200);
}

TEST_F(ListingE2e, LargeListingArrivesCompleteThroughCurl) {
    constexpr int kEntries = 5000;
    dir_.mkdir("big");
    std::string expected(kHead);
    char name[64];
    for (int i = 0; i < kEntries; ++i) {
        // Zero padding makes byte order match counting order, so the expected page needs no
        // sorting.
        std::snprintf(name, sizeof name, "entry %05d with a longer name.txt", i);
        dir_.write("big/" + std::string(name), "");
        std::string link = name;
        // Ends because the replacement contains no space; five spaces turn a 34-byte name into a
        // 44-byte link.
        for (std::size_t p; (p = link.find(' ')) != std::string::npos;) {
            link.replace(p, 1, "%20");
        }
        expected += "<a href=\"" + link + "\">" + name + "</a>\n";
    }
    expected += kTail;
    startServer();

    // Larger than the server's buffer: framed as chunks on the wire.
    Response raw = get("/big/");
    EXPECT_TRUE(raw.chunked);
    EXPECT_FALSE(raw.header("Content-Length").has_value());
    // Each entry line takes 94 bytes, so the page is 5000 * 94 + 81 = 470081 bytes.
    EXPECT_EQ(raw.body, expected);

    std::string command =
        "curl -s --max-time 20 http://127.0.0.1:" + std::to_string(port_) + "/big/";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string received;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) {
        received.append(buf, n);
    }
    // Zero means curl itself exited with success; a transfer cut short or over 20 seconds gives
    // another status.
    EXPECT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(received.size(), expected.size());
    // Compared as a bool, so a mismatch doesn't print both pages in full.
    EXPECT_TRUE(received == expected);
}

} // namespace
} // namespace dirserve::testing
