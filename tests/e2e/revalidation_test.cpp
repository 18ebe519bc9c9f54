// Every reply a browser may keep (files, their 304 and 412 answers, listings,
// redirects) tells it to ask before each use, so that what it shows is what
// is on disk now; asking again costs a 304 without a body. A file changed in
// the second of a reply carries no validator yet, so an edit within that
// second is not taken for the bytes the client holds.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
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

timespec wallClock() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

// Returns early in a second of the wall clock: at once when the current one
// is young, else 20 ms into the next (file times come from a clock that may
// lag this one by a tick).
void earlyInASecond() {
    const timespec now = wallClock();
    if (now.tv_nsec >= 20'000'000 && now.tv_nsec < 300'000'000) {
        return;
    }
    const timespec until{now.tv_nsec < 20'000'000 ? now.tv_sec : now.tv_sec + 1, 20'000'000};
    while (::clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &until, nullptr) != 0) {
    }
}

// Returns 20 ms into the second after the one in which second ends.
void afterSecond(std::int64_t second) {
    const timespec until{static_cast<time_t>(second + 1), 20'000'000};
    while (::clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &until, nullptr) != 0) {
    }
}

std::int64_t changedSecond(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mtim.tv_sec;
}

std::string httpDate(std::int64_t second) {
    const auto t = static_cast<time_t>(second);
    tm parts{};
    ::gmtime_r(&t, &parts);
    char text[64];
    return std::string(text, std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts));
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

// A file written, fetched and written again within one second (an editor's
// save and a formatter's rewrite, a page rebuilt just after the browser
// loaded it): the next request after that second, with the validator of the
// first answer if it had one, gets the new bytes. Ten times in a row, with
// edits of the same length and of another length by turns.
TEST_F(Revalidation, AnEditWithinTheSecondOfAFetchIsServedAfterThatSecond) {
    connect();
    const std::string path = dir_ / "edited.txt";
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string before = "version " + std::to_string(round) + "a\n";
        const std::string after = round % 2 == 0
                                      ? "version " + std::to_string(round) + "b\n"
                                      : "a longer version " + std::to_string(round) + "\n";
        earlyInASecond();
        dir_.write("edited.txt", before);
        const Response first = get("/edited.txt");
        ASSERT_EQ(first.body, before);
        const std::int64_t written = changedSecond(path);
        dir_.write("edited.txt", after);
        ASSERT_EQ(changedSecond(path), written) << "the rewrite missed the second of the fetch";
        // Within the second it was changed in, the file has no validator yet.
        EXPECT_FALSE(first.header("Last-Modified").has_value());
        EXPECT_EQ(first.header("Cache-Control"), "no-cache");

        afterSecond(written);
        std::string revalidate;
        if (std::optional<std::string> validator = first.header("Last-Modified")) {
            revalidate = "If-Modified-Since: " + *validator + "\r\n";
        }
        const Response again = get("/edited.txt", revalidate);
        EXPECT_EQ(again.status, 200);
        EXPECT_EQ(again.body, after);
        // A second later the file has its validator, and asking with it costs
        // a 304 as for any unchanged file.
        ASSERT_EQ(again.header("Last-Modified"), httpDate(written));
        const Response unchanged =
            get("/edited.txt", "If-Modified-Since: " + httpDate(written) + "\r\n");
        EXPECT_EQ(unchanged.status, 304);
        EXPECT_EQ(unchanged.body, "");
    }
}

// A file last changed two seconds ago is answered as any older file: its
// validator, a 304 when asked with it, and a 412 when changed since a date.
// One dated ahead of the clock (a share whose clock runs fast) has none yet.
TEST_F(Revalidation, FilesChangedBeforeTheCurrentSecondHaveTheirValidator) {
    const std::int64_t now = wallClock().tv_sec;
    dir_.write("older.txt", "older\n");
    dir_.write("ahead.txt", "ahead\n");
    timespec twoSecondsAgo[2] = {{0, UTIME_NOW}, {static_cast<time_t>(now - 2), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "older.txt").c_str(), twoSecondsAgo, 0), 0);
    timespec anHourAhead[2] = {{0, UTIME_NOW}, {static_cast<time_t>(now + 3600), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "ahead.txt").c_str(), anHourAhead, 0), 0);
    const std::string validator = httpDate(now - 2);
    connect();

    const Response whole = get("/older.txt");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.header("Last-Modified"), validator);
    const Response notModified = get("/older.txt", "If-Modified-Since: " + validator + "\r\n");
    EXPECT_EQ(headWithoutDate(notModified.head),
              "HTTP/1.1 304 Not Modified\r\nCache-Control: no-cache\r\nLast-Modified: " +
                  validator + "\r\nDate: <date>\r\n\r\n");
    EXPECT_EQ(get("/older.txt", "If-Unmodified-Since: " + httpDate(now - 3) + "\r\n").status, 412);

    const Response ahead = get("/ahead.txt", "If-Modified-Since: " + httpDate(now + 7200) + "\r\n");
    EXPECT_EQ(ahead.status, 200);
    EXPECT_EQ(ahead.body, "ahead\n");
    EXPECT_FALSE(ahead.header("Last-Modified").has_value());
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
