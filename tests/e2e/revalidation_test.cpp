// Every reply a browser may keep (files, their 304 and 412 answers, listings,
// redirects) tells it to ask before each use, so that what it shows is what
// is on disk now; asking again costs a 304 without a body.
#include <fcntl.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/server_process.h"

namespace dirserve::testing {
namespace {

constexpr time_t kThen = 1'700'000'000; // Tue, 14 Nov 2023 22:13:20 GMT
constexpr std::string_view kThenText = "Tue, 14 Nov 2023 22:13:20 GMT";

void dateBack(const std::string& path) {
    timespec times[2] = {{kThen, 0}, {kThen, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class Revalidation : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_.write("page.html", "<p>old</p>\n");
        dir_.write("docs/a.txt", "a\n");
        dateBack(dir_ / "page.html");
        dateBack(dir_ / "docs");
        server_.emplace(dir_.path());
        port_ = server_->waitForPort();
        ASSERT_NE(port_, 0) << server_->stdoutText();
    }

    Response get(std::string_view target, std::string_view extra = {}) {
        std::string bytes = "GET ";
        bytes += target;
        bytes += " HTTP/1.1\r\nHost: localhost\r\n";
        bytes += extra;
        bytes += "\r\n";
        EXPECT_TRUE(client_->send(bytes));
        std::optional<Response> reply = client_->read();
        EXPECT_TRUE(reply) << target;
        return reply.value_or(Response{});
    }

    void connect() { client_.emplace(port_); }

    TempDir dir_;
    std::optional<ServerProcess> server_;
    std::optional<Client> client_;
    int port_ = 0;
};

TEST_F(Revalidation, KeptRepliesAskBeforeEachUseAndAnUnchangedFileCostsA304) {
    const std::string lastModified = "Last-Modified: " + std::string(kThenText) + "\r\n";
    struct Case {
        std::string_view target;
        std::string extra;
        std::string head;
        std::string_view body;
    };
    const Case cases[] = {
        {"/page.html", "",
         "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nCache-Control: no-cache\r\n"
         "Content-Length: 11\r\nContent-Type: text/html; charset=utf-8\r\n" +
             lastModified + "Date: <date>\r\n\r\n",
         "<p>old</p>\n"},
        {"/page.html", "If-Modified-Since: " + std::string(kThenText) + "\r\n",
         "HTTP/1.1 304 Not Modified\r\nCache-Control: no-cache\r\n" + lastModified +
             "Date: <date>\r\n\r\n",
         ""},
        {"/page.html", "If-Unmodified-Since: Mon, 13 Nov 2023 00:00:00 GMT\r\n",
         "HTTP/1.1 412 Precondition Failed\r\nCache-Control: no-cache\r\n" + lastModified +
             "Date: <date>\r\nContent-Length: 0\r\n\r\n",
         ""},
        {"/page.html", "Range: bytes=3-5\r\n",
         "HTTP/1.1 206 Partial Content\r\nAccept-Ranges: bytes\r\nCache-Control: no-cache\r\n"
         "Content-Length: 3\r\nContent-Range: bytes 3-5/11\r\n"
         "Content-Type: text/html; charset=utf-8\r\n" +
             lastModified + "Date: <date>\r\n\r\n",
         "old"},
        {"/docs", "",
         "HTTP/1.1 301 Moved Permanently\r\nCache-Control: no-cache\r\n"
         "Location: docs/\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n",
         ""},
        {"/docs/", "If-Modified-Since: " + std::string(kThenText) + "\r\n",
         "HTTP/1.1 304 Not Modified\r\nCache-Control: no-cache\r\nDate: <date>\r\n\r\n", ""},
        // An error reply is not for keeping: it carries neither.
        {"/missing", "",
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n\r\n",
         "404 page not found\n"},
    };
    connect();
    for (const Case& c : cases) {
        Response r = get(c.target, c.extra);
        EXPECT_EQ(headWithoutDate(r.head), c.head) << c.target << " " << c.extra;
        EXPECT_EQ(r.body, c.body) << c.target << " " << c.extra;
    }
}

TEST_F(Revalidation, AListingAsksBeforeEachUse) {
    connect();
    Response r = get("/docs/");
    EXPECT_EQ(headWithoutDate(r.head),
              "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: text/html; "
              "charset=utf-8\r\nLast-Modified: " +
                  std::string(kThenText) + "\r\nDate: <date>\r\nContent-Length: " +
                  std::to_string(r.body.size()) + "\r\n\r\n");
    EXPECT_NE(r.body.find("<a href=\"a.txt\">a.txt</a>"), std::string::npos) << r.body;
}

} // namespace
} // namespace dirserve::testing
