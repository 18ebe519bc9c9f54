// The request mapping of the real binary: redirects, error replies, index
// pages and the way request paths reach the served tree.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/server_process.h"

namespace dirserve::testing {
namespace {

// Sends the target exactly as given, without escaping or tidying it, so tests can pass "..", "%00"
// or broken escapes through to the server. Extra headers must each end in CR LF, because they are
// pasted in just before the blank line.
std::optional<Response> request(int port, std::string_view method, std::string_view target,
                                std::string_view extraHeaders = {}) {
    std::string bytes(method);
    bytes += " ";
    bytes += target;
    bytes += " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
    bytes += extraHeaders;
    bytes += "\r\n";
    return roundTrip(port, bytes, method != "HEAD");
}

// The fallback keeps a missing header apart from an empty one and lets table rows expect absence
// as an ordinary string.
std::string headerOr(const Response& r, std::string_view name, std::string fallback = "<none>") {
    std::optional<std::string> v = r.header(name);
    return v ? *v : fallback;
}

// The served tree, shared by the tests of this file. The directories that
// are listed were changed a minute ago: one changed in the second of the
// reply has no "Last-Modified" yet.
void buildTree(const TempDir& dir) {
    dir.write("a.txt", "hello\n");
    dir.write("docs/a.txt", "in docs\n");
    dir.write("withindex/index.html", "<p>index</p>\n");
    dir.mkdir("my dir");
    dir.write("my dir/b.txt", "b\n");
    ::symlink("docs", (dir / "latest").c_str());
    ::mkfifo((dir / "pipe").c_str(), 0644);
    timespec minuteAgo[2] = {{0, UTIME_NOW}, {::time(nullptr) - 60, 0}};
    for (const std::string& listed : {dir.path(), dir / "docs"}) {
        ASSERT_EQ(::utimensat(AT_FDCWD, listed.c_str(), minuteAgo, 0), 0) << listed;
    }
}

// Tree and server are made anew for each test. The server is declared after the directory and is
// therefore destroyed before it.
class FileServiceE2e : public ::testing::Test {
  protected:
    void SetUp() override {
        // The tree is complete before the server starts, so no test depends on when a file
        // appears.
        buildTree(dir_);
        server_.emplace(dir_.path());
        port_ = server_->waitForPort();
        ASSERT_NE(port_, 0) << server_->stdoutText();
    }

    // For tests that expect some reply in any case: a missing one is recorded as a failure and
    // replaced by a default Response, so the caller needs no check of its own.
    Response get(std::string_view target, std::string_view method = "GET",
                 std::string_view extraHeaders = {}) {
        std::optional<Response> r = request(port_, method, target, extraHeaders);
        EXPECT_TRUE(r.has_value()) << method << " " << target;
        return r.value_or(Response{});
    }

    TempDir dir_;
    std::optional<ServerProcess> server_;
    int port_ = 0;
};

// A row lists everything that is compared for one target. The body is matched whole, so redirects
// must have an empty one.
struct Row {
    std::string_view target;
    int status;
    std::string_view location; // "<none>" for no "Location"
    std::string_view body;     // exact body; "*" for a listing (not checked here)
};

TEST_F(FileServiceE2e, RequestPathsMapAsUsersExpect) {
    // Redirects are relative to the requested path: "/docs" goes to "docs/", and "/a.txt/" to
    // "../a.txt", which a client resolves to "/a.txt". A query is carried along, but a bare "?" is
    // dropped. Leading ".." steps stop at the root, whether plain or percent-encoded, and "%2F"
    // works as a separator. A zero byte gives 500, while bytes that merely name nothing give 404.
    const Row rows[] = {
        {"/index.html", 301, "./", ""},
        {"/docs/index.html?x=1", 301, "./?x=1", ""},
        {"/docs", 301, "docs/", ""},
        {"/docs?x=1", 301, "docs/?x=1", ""},
        {"/docs?", 301, "docs/", ""},
        {"/docs/.", 301, "./", ""},
        {"/my%20dir", 301, "my dir/", ""},
        {"/my%20dir/b.txt", 200, "<none>", "b\n"},
        {"/latest", 301, "latest/", ""},
        {"/latest/a.txt", 200, "<none>", "in docs\n"},
        {"/a.txt/", 301, "../a.txt", ""},
        {"/a.txt/?q=1", 301, "../a.txt?q=1", ""},
        {"/a.txt/b", 404, "<none>", "404 page not found\n"},
        {"/a.txt/./", 500, "<none>", "http: attempting to traverse a non-directory\n"},
        {"/missing", 404, "<none>", "404 page not found\n"},
        {"/../../a.txt", 200, "<none>", "hello\n"},
        {"/docs/../../../../a.txt", 200, "<none>", "hello\n"},
        {"/%2E%2E/%2e%2e/a.txt", 200, "<none>", "hello\n"},
        {"/%FF", 404, "<none>", "404 page not found\n"},
        {"/a%00b", 500, "<none>", "500 Internal Server Error\n"},
        {"/%C0%AE%C0%AE/a.txt", 404, "<none>", "404 page not found\n"},
        {"/docs%2Fa.txt", 200, "<none>", "in docs\n"},
        {"/withindex/", 200, "<none>", "<p>index</p>\n"},
        {"/withindex/index.html", 301, "./", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target);
        Response r = get(row.target);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(headerOr(r, "Location"), row.location);
        EXPECT_EQ(r.body, row.body);
        // Each error reply is plain text that browsers are told not to reinterpret. Redirects and
        // served files are not held to this.
        if (row.status >= 400) {
            EXPECT_EQ(headerOr(r, "Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(headerOr(r, "X-Content-Type-Options"), "nosniff");
        }
    }
}

// Follows each name all the way round: from disk into the listing, out of the link there, and back
// as a request. It needs only these files, so it starts its own server instead of using the
// fixture.
TEST(FileNames, ListedFilesAreServedWhateverBytesTheirNamesHold) {
    // Names that are not well-formed UTF-8, as old archives and copies from
    // other systems have them: a Latin-1 byte, an overlong form, an encoded
    // surrogate, a cut sequence.
    const std::string names[] = {"bad\xFF.txt", "\xC0\xAE", "\xED\xA0\x80.txt", "cut\xE2\x82.txt"};
    TempDir dir;
    for (const std::string& name : names) {
        dir.write(name, "bytes of " + name + "\n");
    }
    ServerProcess server(dir.path());
    int port = server.waitForPort();
    ASSERT_NE(port, 0) << server.stdoutText();

    std::optional<Response> listing = request(port, "GET", "/");
    ASSERT_TRUE(listing.has_value());
    for (const std::string& name : names) {
        // The name is printed in escaped form because its raw bytes could garble the test's
        // output.
        SCOPED_TRACE(::testing::PrintToString(name));
        // The link whose text is the name, as a browser would follow it.
        std::size_t text = listing->body.find("\">" + name + "</a>");
        ASSERT_NE(text, std::string::npos) << listing->body;
        // Searches backwards from the link text, so it finds the opening of this very link and not
        // that of an earlier entry.
        std::size_t href = listing->body.rfind("<a href=\"", text);
        ASSERT_NE(href, std::string::npos);
        href += std::string_view("<a href=\"").size();
        // The text marker starts at the quote that closes the href, so this range is exactly the
        // link, still percent-encoded.
        std::string link = listing->body.substr(href, text - href);
        // The link is relative to the listing at "/", hence the slash put in front.
        std::optional<Response> file = request(port, "GET", "/" + link);
        ASSERT_TRUE(file.has_value()) << link;
        EXPECT_EQ(file->status, 200) << link;
        EXPECT_EQ(file->body, "bytes of " + name + "\n") << link;
    }

    // Odd bytes are no error in themselves: they give 404 when no such file exists. A zero byte
    // gives 500 even after the name of a file that does exist. The location column is not compared
    // here.
    const Row rows[] = {
        {"/%FF", 404, "<none>", "404 page not found\n"},
        {"/%FE%FF/bad%FF.txt", 404, "<none>", "404 page not found\n"},
        {"/a%00b", 500, "<none>", "500 Internal Server Error\n"},
        {"/bad%FF.txt%00", 500, "<none>", "500 Internal Server Error\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target);
        std::optional<Response> r = request(port, "GET", row.target);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, row.status);
        EXPECT_EQ(r->body, row.body);
    }
}

TEST_F(FileServiceE2e, NotFoundReplyIsExact) {
    Response r = get("/missing");
    EXPECT_EQ(r.statusLine, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(headerOr(r, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(headerOr(r, "X-Content-Type-Options"), "nosniff");
    // Eighteen characters and the newline.
    EXPECT_EQ(headerOr(r, "Content-Length"), "19");
    EXPECT_EQ(r.body, "404 page not found\n");
}

TEST_F(FileServiceE2e, RootAndLinkedDirectoriesAreListed) {
    Response root = get("/");
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(headerOr(root, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(headerOr(root, "Last-Modified"), "<none>");
    // The space is escaped in the href but shown as it is in the text, and a real directory gets a
    // slash in both.
    EXPECT_NE(root.body.find("<a href=\"my%20dir/\">my dir/</a>\n"), std::string::npos);
    // A link to a directory is listed as it is, without a "/".
    EXPECT_NE(root.body.find("<a href=\"latest\">latest</a>\n"), std::string::npos);

    Response viaLink = get("/latest/");
    EXPECT_EQ(viaLink.status, 200);
    // Entries are linked by bare name, so a listing reached through the link is the same, byte for
    // byte, as that of its target.
    EXPECT_EQ(viaLink.body, get("/docs/").body);
    EXPECT_NE(viaLink.body.find("<a href=\"a.txt\">a.txt</a>\n"), std::string::npos);
}

TEST_F(FileServiceE2e, DirectoryAnswersIfModifiedSince) {
    Response first = get("/docs/");
    std::string lastModified = headerOr(first, "Last-Modified");
    ASSERT_NE(lastModified, "<none>");
    // Sends the date back exactly as received. This holds only while nothing in "docs" is added or
    // removed between the two requests, since that would change the directory's own time.
    Response again = get("/docs/", "GET", "If-Modified-Since: " + lastModified + "\r\n");
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
}

TEST_F(FileServiceE2e, OtherMethodsAreMappedLikeGet) {
    Response reference = get("/a.txt");
    ASSERT_EQ(reference.status, 200);
    for (std::string_view method : {"POST", "PUT", "DELETE"}) {
        SCOPED_TRACE(method);
        // The length of 0 states that no body follows. Each method must return the file's content
        // just as GET does, and because the loop reads the same file again, POST and PUT must
        // leave it unchanged.
        Response r = get("/a.txt", method, "Content-Length: 0\r\n");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "hello\n");
        EXPECT_EQ(headerOr(r, "Content-Type"), headerOr(reference, "Content-Type"));
        EXPECT_EQ(get("/docs", method, "Content-Length: 0\r\n").status, 301);
        EXPECT_EQ(get("/missing", method, "Content-Length: 0\r\n").status, 404);
    }
}

TEST_F(FileServiceE2e, NamedPipeNeitherHangsTheRequestNorTheShutdown) {
    // A pipe without a writer: the open must not wait, and the reply follows
    // the content rules for an unseekable file of size 0.
    Response r = get("/pipe");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "seeker can't seek\n");

    // Nothing is left stuck in the pipe, so the shutdown ends well before its
    // five-second deadline.
    auto start = std::chrono::steady_clock::now();
    // The signal is sent only after the pipe has been requested, so a thread still blocked in that
    // open would show up here as a slow exit.
    server_->signal(SIGTERM);
    // The wait is longer than the 3 s allowed below, so a slow exit is told apart from none at
    // all.
    std::optional<int> status = server_->waitExit(4s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_NE(server_->stdoutText().find("Server stopped gracefully"), std::string::npos);
}

// Permission checks need a server that is not the superuser.
class UnprivilegedE2e : public ::testing::Test {
  protected:
    // Files are written before their permissions are removed, as a directory with mode 0 would
    // refuse new entries to an ordinary user. The server runs as "nobody" because the superuser is
    // not bound by these modes.
    void SetUp() override {
        dir_.write("private.txt", "secret\n");
        ASSERT_EQ(::chmod((dir_ / "private.txt").c_str(), 0), 0);
        dir_.write("unreadable/index.html", "<p>hidden index</p>\n");
        dir_.write("unreadable/visible.txt", "v\n");
        ASSERT_EQ(::chmod((dir_ / "unreadable/index.html").c_str(), 0), 0);
        dir_.write("locked/inside.txt", "x\n");
        ASSERT_EQ(::chmod((dir_ / "locked").c_str(), 0), 0);
        ServerOptions options;
        options.runAsUser = "nobody";
        server_.emplace(dir_.path(), options);
        port_ = server_->waitForPort();
        ASSERT_NE(port_, 0) << server_->stdoutText() << server_->stderrText();
    }

    TempDir dir_;
    std::optional<ServerProcess> server_;
    int port_ = 0;
};

TEST_F(UnprivilegedE2e, RefusedOpensAre403AndAnUnreadableIndexIsSkipped) {
    std::optional<Response> priv = request(port_, "GET", "/private.txt");
    ASSERT_TRUE(priv);
    EXPECT_EQ(priv->statusLine, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(priv->body, "403 Forbidden\n");
    EXPECT_EQ(priv->header("X-Content-Type-Options"), "nosniff");

    // Here the directory itself can't be opened, so there is nothing to fall back on and the
    // refusal reaches the client.
    std::optional<Response> locked = request(port_, "GET", "/locked/");
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->status, 403);
    EXPECT_EQ(locked->body, "403 Forbidden\n");

    // The index file can't be read, so the listing takes its place instead of a 403. The file
    // still appears in it, since listing names needs permission on the directory and not on the
    // files.
    std::optional<Response> listing = request(port_, "GET", "/unreadable/");
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->status, 200);
    EXPECT_EQ(listing->header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(listing->body.find("<a href=\"index.html\">index.html</a>\n"), std::string::npos);
    EXPECT_NE(listing->body.find("<a href=\"visible.txt\">visible.txt</a>\n"), std::string::npos);
}

} // namespace
} // namespace dirserve::testing
