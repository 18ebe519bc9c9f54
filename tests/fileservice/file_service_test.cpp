#include "fileservice/file_service.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include <gtest/gtest.h>

#include "fileservice/error_reply.h"
#include "fileservice/local_names.h"
#include "fileservice/open_under_root.h"
#include "fileservice/path_clean.h"
#include "httpserver/protocol/http_date.h"
#include "httpserver/protocol/request_parser.h"
#include "support/recording_writer.h"
#include "support/server_process.h"

namespace dirserve::fileservice {
namespace {

using testing::RecordingWriter;
using testing::TempDir;
using namespace std::string_literals;

struct PathCase {
    std::string input;
    std::string expected;
};

TEST(CleanPath, FoldsDotsAndSlashesLexically) {
    // In /a//b/./c/.. the empty and dot elements drop out and .. removes c, leaving /a/b. A .. at
    // the root has nothing to remove and disappears, so a rooted path cannot climb. Names such as
    // ... or ..a are ordinary, and the empty path becomes a dot.
    const PathCase cases[] = {
        {"/a//b/./c/..", "/a/b"},
        {"/../x", "/x"},
        {"/a/b/", "/a/b"},
        {"/..", "/"},
        {"/", "/"},
        {"", "."},
        {"//", "/"},
        {"/../../..//x/../y/.", "/y"},
        {"/a/../..", "/"},
        {"/a/./b/../../c/", "/c"},
        {"/...", "/..."},
        {"/..a/b..", "/..a/b.."},
        {"/a\0b/../c"s, "/c"},
        {"/a\xFF/.", "/a\xFF"},
        // relative paths keep the ".." they cannot resolve
        {"a/../../b", "../b"},
        {"../../a", "../../a"},
        {"./", "."},
        {"a/..", "."},
        {"./docs/a.txt", "docs/a.txt"},
        {"../a/..", ".."},
        {"../..", "../.."},
        {"a/b", "a/b"},
        {"/a/b", "/a/b"},
        {"a/", "a"},
    };
    for (const PathCase& c : cases) {
        EXPECT_EQ(cleanPath(c.input), c.expected) << "input: " << c.input;
        // The test for names that need no cleaning agrees.
        EXPECT_EQ(isCleanPath(c.input), c.input == c.expected) << "input: " << c.input;
        // Cleaning twice changes nothing: the result already counts as clean.
        EXPECT_TRUE(isCleanPath(c.expected)) << "cleaned: " << c.expected;
    }
}

TEST(LastSegment, TakesTheElementAfterTheLastSlash) {
    // Trailing slashes are dropped first, but nothing is cleaned: /a/. gives a dot, not a. A path
    // of slashes alone gives one slash and an empty one a dot.
    const PathCase cases[] = {
        {"/a/b", "b"}, {"/a/b//", "b"}, {"/a/.", "."},         {"//", "/"},        {"", "."},
        {"/", "/"},    {"a", "a"},      {"/my dir", "my dir"}, {"/a.txt/./", "."},
    };
    for (const PathCase& c : cases) {
        EXPECT_EQ(lastSegment(c.input), c.expected) << "input: " << c.input;
    }
}

TEST(ClassifyOpenFailure, MapsSystemErrorsToStatusAndText) {
    struct Case {
        int errnoValue;
        int status;
        std::string_view text;
    };
    // Only absence and denial have a status of their own; the rest is a server failure, including
    // error number 0, which stands for an error without a system code. A 404 for a path such as
    // /a.txt/b therefore cannot come from a bare ENOTDIR passed in here.
    const Case cases[] = {
        {ENOENT, 404, "404 page not found"},
        {EACCES, 403, "403 Forbidden"},
        {EPERM, 403, "403 Forbidden"},
        {ENOTDIR, 500, "500 Internal Server Error"},
        {ELOOP, 500, "500 Internal Server Error"},
        {0, 500, "500 Internal Server Error"},
        {EIO, 500, "500 Internal Server Error"},
        {EMFILE, 500, "500 Internal Server Error"},
        {ENFILE, 500, "500 Internal Server Error"},
        {ENOMEM, 500, "500 Internal Server Error"},
    };
    for (const Case& c : cases) {
        ErrorReply r = classifyOpenFailure(Error("open x", c.errnoValue));
        EXPECT_EQ(r.status, c.status) << c.errnoValue;
        // The reply text is fixed for each status, so the "open x" of the error does not reach the
        // client.
        EXPECT_EQ(r.text, c.text) << c.errnoValue;
    }
}

// The head's reading tells the admission when a Host is all digits, dots and
// colons; the admission then looks only at its colons. Both must agree with
// the full look at the name for every value, addresses of several colons
// and names that merely start with digits included.
TEST(LocalNames, NumericHostFromTheHeadAdmitsAsTheFullCheck) {
    // The field numeric is what the parser should report for the value, and admitted is the answer
    // expected both with and without that hint.
    struct Case {
        std::string host;
        bool numeric;
        bool admitted;
    };
    // With several colons a value has to be an address: ::1 passes and 1:2:3 does not. What
    // follows a single colon is not judged, so ports 80001 and 8000a are let through.
    const Case cases[] = {
        {"127.0.0.1:8000", true, true},
        {"10.1.2.3.", true, true},
        {"8000", true, true},
        {"::1", true, true},
        {"1:2:3", true, false},
        {"1.2.3.4:5:6", true, false},
        {"127.0.0.10:80001", true, true},
        {"127.0.0.1;8000", false, false},
        {"127.0.0.1:8000a", false, true},
        {"localhost:80", false, true},
        {"[::1]:8000", false, true},
        {"1.2.3.4.example", false, false},
        {"other.example:8000", false, false},
    };
    // A file that does not exist keeps the names of the machine running the test out of the
    // result; localhost is admitted without it.
    const LocalNames names("/nonexistent/hosts");
    for (const Case& c : cases) {
        const std::string bytes = "GET / HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n";
        http::RequestHead head;
        std::vector<http::HeaderField> headers;
        // The hint is worth reading only after a complete parse, so the test stops here otherwise.
        ASSERT_EQ(http::parseRequestHead(bytes, false, head, headers).status,
                  http::HeadStatus::complete)
            << c.host;
        EXPECT_EQ(head.known.hostNumeric, c.numeric) << c.host;
        EXPECT_EQ(names.admits(c.host, head.known.hostNumeric), c.admitted) << c.host;
        EXPECT_EQ(names.admits(c.host), c.admitted) << c.host;
    }
}

// A served tree for the handler:
//   a.txt, index-less docs/ (a.txt, index.html only in withindex/),
//   withindex/index.html, my dir/, latest -> docs, dirindex/index.html/ (a
//   directory), loop -> loop, pipe (FIFO), sock (socket).
class FileServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_.write("a.txt", "hello\n");
        dir_.write("docs/a.txt", "in docs\n");
        dir_.write("withindex/index.html", "<p>index</p>\n");
        dir_.write("withindex/other.txt", "other\n");
        dir_.mkdir("my dir");
        dir_.mkdir("dirindex/index.html");
        dir_.write("dirindex/x.txt", "x");
        ASSERT_EQ(::symlink("docs", (dir_ / "latest").c_str()), 0);
        ASSERT_EQ(::symlink("loop", (dir_ / "loop").c_str()), 0);
        ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0644), 0);
        // Changed a minute ago: a directory changed in the second of the
        // reply has no "Last-Modified" yet.
        timespec minuteAgo[2] = {{0, UTIME_NOW}, {::time(nullptr) - 60, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "docs").c_str(), minuteAgo, 0), 0);
    }

    RecordingWriter get(std::string path, std::string_view query = {},
                        std::string_view method = "GET",
                        std::vector<http::HeaderField> headers = {},
                        std::optional<std::int64_t> replySecond = std::nullopt) {
        http::Request request;
        request.method = method;
        request.path = std::move(path);
        request.rawQuery = query;
        request.headers = std::move(headers);
        request.log = &log_;
        RecordingWriter reply;
        if (replySecond) {
            reply.setReplySecond(*replySecond);
        }
        service_.serve(request, reply);
        lastPath_ = request.path;
        return reply;
    }

    TempDir dir_;
    // Declared after dir_ because it is built from its path; members are initialized in the order
    // of declaration.
    FileService service_{dir_.path()};
    http::DiagnosticLog log_;
    std::string lastPath_;
};

struct ReplyCase {
    std::string path;
    std::string query;
    int status;
    std::string location; // expected "Location", empty for none
    std::string body;     // expected body, "*" for "do not check"
};

TEST_F(FileServiceTest, RedirectsAndErrorsFollowTheRequestPath) {
    // An exact final index.html redirects before the tree is consulted, so it works even under
    // /nothing/here. The targets are relative and built from the last segment: /docs gives docs/,
    // /docs/. gives ./ and /a.txt/ gives ../a.txt. For /a.txt/./ the last segment is a dot, which
    // does not name the file to go back to, hence the 500. A query is carried over unchanged.
    const ReplyCase cases[] = {
        {"/index.html", "", 301, "./", ""},
        {"/nothing/here/index.html", "", 301, "./", ""},
        {"/docs/index.html", "x=1", 301, "./?x=1", ""},
        {"/docs/INDEX.HTML", "", 404, "", "404 page not found\n"},
        {"/docs", "", 301, "docs/", ""},
        {"/docs", "x=1&y", 301, "docs/?x=1&y", ""},
        {"/docs/.", "", 301, "./", ""},
        {"/my dir", "", 301, "my dir/", ""},
        {"/latest", "", 301, "latest/", ""},
        {"/a.txt/", "", 301, "../a.txt", ""},
        {"/a.txt//", "q", 301, "../a.txt?q", ""},
        {"/a.txt/./", "", 500, "", "http: attempting to traverse a non-directory\n"},
        {"/a.txt/b", "", 404, "", "404 page not found\n"},
        {"/docs/a.txt/b/c", "", 404, "", "404 page not found\n"},
        {"/missing", "", 404, "", "404 page not found\n"},
        {"/missing/", "", 404, "", "404 page not found\n"},
        {"/loop", "", 500, "", "500 Internal Server Error\n"},
        {"/\xFF", "", 404, "", "404 page not found\n"},
        {"/\xC0\xAF", "", 404, "", "404 page not found\n"},
        {"/a\0b"s, "", 500, "", "500 Internal Server Error\n"},
        {"/../../a.txt", "", 200, "", "hello\n"},
        {"/docs/../../../docs/a.txt", "", 200, "", "in docs\n"},
        {"a.txt", "", 200, "", "hello\n"},
        {"/latest/a.txt", "", 200, "", "in docs\n"},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.path) + "?" + c.query);
        RecordingWriter r = get(c.path, c.query);
        EXPECT_EQ(r.status(), c.status);
        EXPECT_EQ(r.header("Location"), c.location);
        // An absent header and an empty one both read as an empty string above, so presence is
        // checked separately.
        EXPECT_EQ(r.hasHeader("Location"), !c.location.empty());
        EXPECT_EQ(r.body(), c.body);
        if (c.status >= 400) {
            EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
        }
    }
}

// Even an unknown method is served like a GET, body and redirect included, and not refused.
TEST_F(FileServiceTest, MethodIsNotLookedAt) {
    for (std::string_view method : {"POST", "PUT", "DELETE", "BREW"}) {
        EXPECT_EQ(get("/a.txt", "", method).body(), "hello\n") << method;
        EXPECT_EQ(get("/docs", "", method).header("Location"), "docs/") << method;
    }
}

// The empty path becomes the root, which has no index page here and is therefore listed.
TEST_F(FileServiceTest, PathWithoutLeadingSlashIsStoredBackPrefixed) {
    RecordingWriter r = get("");
    EXPECT_EQ(lastPath_, "/");
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");

    get("docs");
    EXPECT_EQ(lastPath_, "/docs");
}

TEST_F(FileServiceTest, DirectoryWithoutIndexIsListedWithLastModified) {
    RecordingWriter r = get("/docs/");
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    // The listing code does not set this header, so it shows that the handler did so before
    // calling it.
    EXPECT_FALSE(r.header("Last-Modified").empty());
    EXPECT_FALSE(r.hasHeader("Accept-Ranges"));
    EXPECT_FALSE(r.hasHeader("Etag"));
    EXPECT_NE(r.body().find("<a href=\"a.txt\">a.txt</a>\n"), std::string::npos);

    // Through a link: the linked directory's entries.
    EXPECT_EQ(get("/latest/").body(), r.body());
}

// The directory was created moments ago, so its own time lies between the two dates: the later one
// gives 304, the earlier one the full listing.
TEST_F(FileServiceTest, DirectoryHonoursIfModifiedSince) {
    RecordingWriter later =
        get("/docs/", "", "GET", {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}});
    EXPECT_EQ(later.status(), 304);
    EXPECT_EQ(later.body(), "");

    RecordingWriter earlier =
        get("/docs/", "", "GET", {{"If-Modified-Since", "Thu, 01 Jan 1998 00:00:00 GMT"}});
    EXPECT_EQ(earlier.status(), 200);
    EXPECT_FALSE(earlier.body().empty());
}

// A directory changed in the second of the reply, or later, has no validator
// yet, as a file has none: "If-Modified-Since" is not consulted for it.
TEST_F(FileServiceTest, DirectoryChangedInTheSecondOfTheReplyHasNoValidatorYet) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "docs").c_str(), &st), 0);
    const std::int64_t changed = st.st_mtim.tv_sec;
    const std::vector<http::HeaderField> future = {
        {"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}};
    for (std::int64_t replySecond : {changed, changed - 60}) {
        RecordingWriter r = get("/docs/", "", "GET", future, replySecond);
        EXPECT_EQ(r.status(), 200) << replySecond;
        EXPECT_FALSE(r.hasHeader("Last-Modified")) << replySecond;
        EXPECT_EQ(r.header("Cache-Control"), "no-cache");
        EXPECT_NE(r.body().find("a.txt"), std::string::npos);
    }
    EXPECT_EQ(get("/docs/", "", "GET", future, changed + 1).status(), 304);
    RecordingWriter later = get("/docs/", "", "GET", {}, changed + 1);
    EXPECT_EQ(later.status(), 200);
    EXPECT_EQ(later.header("Last-Modified"), http::formatHttpDate(changed));
}

TEST_F(FileServiceTest, IndexPageTakesThePlaceOfTheListing) {
    RecordingWriter r = get("/withindex/");
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.body(), "<p>index</p>\n");
    // The name handed on is "index.html", so the type comes from ".html".
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
}

// The directory called index.html is passed over and shows up as an ordinary entry, with its
// slash.
TEST_F(FileServiceTest, IndexPageThatIsADirectoryIsIgnored) {
    RecordingWriter r = get("/dirindex/");
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(r.body().find("<a href=\"index.html/\">index.html/</a>\n"), std::string::npos);
    EXPECT_NE(r.body().find("<a href=\"x.txt\">x.txt</a>\n"), std::string::npos);
}

TEST_F(FileServiceTest, NamedPipeOpensWithoutWaitingForAWriter) {
    // Without O_NONBLOCK the open would wait for a writer forever; the alarm
    // turns such a hang into a failed test.
    ::alarm(10);
    Result<UniqueFd> opened = openUnderRoot(dir_.path(), "/pipe");
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    RecordingWriter r = get("/pipe");
    ::alarm(0);
    // The exact status is left open. What counts is that some reply was written and that it does
    // not call the pipe missing.
    EXPECT_NE(r.status(), 0);
    EXPECT_EQ(r.body().find("404"), std::string::npos);
}

TEST_F(FileServiceTest, SocketIsAnsweredAsMissing) {
    // open(2) of a socket fails with ENXIO; the walk finds the last element
    // is no directory.
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    UniqueFd sock(s);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = dir_ / "sock";
    // Leaves room for the terminating NUL, which the copy below includes.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Binding is what creates the socket's entry in the directory.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    Result<UniqueFd> opened = openUnderRoot(dir_.path(), "/sock");
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(failureClassOf(opened.error()), FailureClass::missing);
    EXPECT_EQ(get("/sock").status(), 404);
}

TEST_F(FileServiceTest, OpenUnderRootRefusesOnlyANulBeforeTouchingTheFileSystem) {
    // Cut at the NUL, the second name would open the existing a.txt. Both are refused without a
    // system call, hence error number 0 and the class other.
    for (std::string name : {"/a\0b"s, "/a.txt\0"s}) {
        Result<UniqueFd> opened = openUnderRoot(dir_.path(), name);
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error().errnoValue(), 0);
        EXPECT_EQ(failureClassOf(opened.error()), FailureClass::other);
    }
    // Any other bytes name a file or nothing, UTF-8 or not.
    dir_.write("bad\xFF.txt", "latin-1\n");
    Result<UniqueFd> found = openUnderRoot(dir_.path(), "/bad\xFF.txt");
    EXPECT_TRUE(found.ok());
    // The third name holds overlong encodings of two dots. They are not decoded to .. but taken as
    // the bytes of a directory name that does not exist.
    for (std::string name :
         {"/\xFF"s, "/\xED\xA0\x80"s, "/\xC0\xAE\xC0\xAE/a.txt"s, "/\xC3\xA9"s}) {
        Result<UniqueFd> missing = openUnderRoot(dir_.path(), name);
        ASSERT_FALSE(missing.ok()) << ::testing::PrintToString(name);
        EXPECT_EQ(failureClassOf(missing.error()), FailureClass::missing)
            << ::testing::PrintToString(name);
    }
}

TEST_F(FileServiceTest, NoDescriptorLeftIsAServerFailureNotAMissingFile) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The lowest free descriptor becomes the limit, so the next open fails.
    int lowestFree = ::dup(0);
    // dup returns the lowest free number, and closing it again frees exactly that one.
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit tight = saved;
    // The limit is one above the highest number allowed: if 5 is the lowest free one, a limit of 5
    // permits 0 to 4, all in use. Only the soft limit is lowered, so it can be raised again.
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // Nothing else runs under the tight limit: sanitizer runtimes need
    // descriptors for their own checks.
    Result<UniqueFd> file = openUnderRoot(dir_.path(), "/a.txt");
    // With descriptors available this name is a 404. Running out on the way must not be mistaken
    // for that.
    Result<UniqueFd> throughFile = openUnderRoot(dir_.path(), "/a.txt/b");
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    // Pointers, because an initializer list would copy the results and the handles inside have a
    // single owner.
    for (const Result<UniqueFd>* opened : {&file, &throughFile}) {
        ASSERT_FALSE(opened->ok());
        EXPECT_EQ(opened->error().errnoValue(), EMFILE);
        EXPECT_EQ(classifyOpenFailure(opened->error()).status, 500);
    }
    // With descriptors again, the same names are what they are.
    EXPECT_TRUE(openUnderRoot(dir_.path(), "/a.txt").ok());
    EXPECT_EQ(get("/a.txt/b").status(), 404);
}

TEST_F(FileServiceTest, OpenUnderRootResolvesAgainstTheWorkingDirectory) {
    // The program's root "./" names the working directory at each open.
    char saved[4096];
    ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    Result<UniqueFd> root = openUnderRoot("./", "/");
    Result<UniqueFd> file = openUnderRoot("./", "/docs/a.txt");
    Result<UniqueFd> above = openUnderRoot("./", "/../../a.txt");
    // Goes back before the assertions below, so that a failing one does not leave later tests in
    // the wrong directory.
    ASSERT_EQ(::chdir(saved), 0);
    ASSERT_TRUE(root.ok());
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(above.ok());
    struct stat st {};
    ASSERT_EQ(::fstat(root.value().get(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    char buf[16] = {};
    // The buffer is zeroed and longer than the 8 bytes of "in docs" and its line feed, so it ends
    // in a NUL when it is made into a string.
    EXPECT_EQ(::read(file.value().get(), buf, sizeof buf), 8);
    EXPECT_EQ(std::string(buf), "in docs\n");
    // The handle must not be passed on to programs the server might start.
    EXPECT_TRUE(::fcntl(file.value().get(), F_GETFD) & FD_CLOEXEC);
}

TEST(ReplyError, ClearsOnlyWhatItMustAndWritesTheTextWithALineFeed) {
    // Gives each variant its own writer, filled with headers that belonged to a successful reply.
    auto prepared = [] {
        RecordingWriter r;
        for (std::string_view name : {"Cache-Control", "Content-Encoding", "Etag", "Last-Modified",
                                      "Content-Length", "Content-Range"}) {
            r.headers().set(name, "x");
        }
        r.headers().set("Content-Type", "image/png");
        return r;
    };
    RecordingWriter cleared = prepared();
    replyError(cleared, "416 Requested Range Not Satisfiable", 416, true);
    EXPECT_EQ(cleared.status(), 416);
    EXPECT_EQ(cleared.body(), "416 Requested Range Not Satisfiable\n");
    EXPECT_EQ(cleared.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(cleared.header("X-Content-Type-Options"), "nosniff");
    // Content-Range survives even the clearing variant, because a 416 uses it to report the size.
    EXPECT_EQ(cleared.header("Content-Range"), "x");
    for (std::string_view gone :
         {"Cache-Control", "Content-Encoding", "Etag", "Last-Modified", "Content-Length"}) {
        EXPECT_FALSE(cleared.hasHeader(gone)) << gone;
    }
    // Content-Range, Content-Type and X-Content-Type-Options: nothing else is left or added.
    EXPECT_EQ(cleared.sentHeaders().size(), 3u);

    RecordingWriter kept = prepared();
    replyError(kept, "Error reading directory", 500, false);
    EXPECT_EQ(kept.body(), "Error reading directory\n");
    // The length goes in both variants, since the error text replaces the body it described.
    EXPECT_FALSE(kept.hasHeader("Content-Length"));
    for (std::string_view stays :
         {"Cache-Control", "Content-Encoding", "Etag", "Last-Modified", "Content-Range"}) {
        EXPECT_TRUE(kept.hasHeader(stays)) << stays;
    }
}

TEST(RedirectRelative, ReplacesLocationAndAppendsTheRawQuery) {
    http::Request request;
    // The escape has to reach Location as it came; decoding it would put a bare space into the
    // query.
    request.rawQuery = "a=%20b";
    RecordingWriter r;
    // An older value must be replaced, as a second Location would leave the target unclear.
    r.headers().set("Location", "old");
    redirectRelative(r, request, "my dir/");
    EXPECT_EQ(r.status(), 301);
    EXPECT_EQ(r.header("Location"), "my dir/?a=%20b");
    EXPECT_EQ(r.header("Cache-Control"), "no-cache");
    // Location and Cache-Control alone: the redirect sends no body and so no type.
    EXPECT_EQ(r.sentHeaders().size(), 2u);
    EXPECT_EQ(r.body(), "");
}

} // namespace
} // namespace dirserve::fileservice
