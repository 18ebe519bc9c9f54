#include "fileservice/content_response.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fileservice/entity_tags.h"
#include "fileservice/http_conditions.h"
#include "httpserver/protocol/http_date.h"
#include "support/recording_writer.h"
#include "support/server_process.h"

namespace dirserve::fileservice {
namespace {

using namespace std::chrono_literals;
using testing::RecordingWriter;
using testing::TempDir;

// ---- Entity tags ----

struct ScanCase {
    // The input, the tag expected at its start and the text left after it. A failed scan gives two
    // empty strings, which cannot be mistaken for a tag, since the shortest one still holds two
    // quotes.
    std::string text, tag, rest;
};

TEST(ScanEntityTag, Table) {
    // Blanks go from both ends of the whole text, so the tab after the empty tag in the third row
    // vanishes, while the second row keeps the space between tag and comma. Between the quotes,
    // bytes such as !, ~, 0x80 and 0xFF are accepted, whereas a space, 0x01 or 0x7F spoils the
    // tag. The weak mark must be a capital W.
    const ScanCase cases[] = {
        {"\"abc\"", "\"abc\"", ""},
        {"  W/\"abc\" , x", "W/\"abc\"", " , x"},
        {"\r\n\"\"\t", "\"\"", ""},
        {"\"a!#~\x80\xff\"rest", "\"a!#~\x80\xff\"", "rest"},
        {"\"", "", ""},
        {"W/", "", ""},
        {"W/\"", "", ""},
        {"\"abc", "", ""},
        {"abc", "", ""},
        {"w/\"a\"", "", ""},
        {"\"a b\"", "", ""},
        {"\"a\x7f\"", "", ""},
        {"\"a\x01\"", "", ""},
        {"", "", ""},
    };
    for (const ScanCase& c : cases) {
        ScannedTag s = scanEntityTag(c.text);
        EXPECT_EQ(s.tag, c.tag) << c.text;
        EXPECT_EQ(s.rest, c.rest) << c.text;
    }
}

// Here own is the tag of the reply itself, empty when it has none, and list is the header value it
// is held against.
struct WalkCase {
    std::string list, own;
    TagComparison comparison;
    TagListResult result;
};

TEST(WalkTagList, Table) {
    using enum TagListResult;
    // Strong comparison fails once a tag carries W/, so even two equal weak tags do not match.
    // Weak comparison leaves the mark out and looks at the quoted parts.
    constexpr auto strong = TagComparison::strong;
    constexpr auto weak = TagComparison::weak;
    // The walk goes from left to right and stops at the first decision. In "a", * it passes the
    // tag and matches at the star, but in "a", b, * it gives up as malformed at b, before the
    // star. Text after a star does not matter, and two tags without a comma between them are still
    // walked to the end.
    const WalkCase cases[] = {
        {"*", "", strong, matched},
        {" , ,* junk", "", strong, matched},
        {"\"a\", *", "", strong, matched},
        {"\"a\",\"b\"", "", weak, ended},
        {"\"a\" \"b\"", "", weak, ended},
        {"a, *", "", strong, malformed},
        {"\"a\", b, *", "", weak, malformed},
        {"", "", strong, ended},
        {" , ", "", strong, ended},
        // With a tag of the reply's own, the two comparisons differ on weak tags.
        {"\"y\", \"x\"", "\"x\"", strong, matched},
        {"W/\"x\"", "\"x\"", strong, ended},
        {"W/\"x\"", "W/\"x\"", strong, ended},
        {"W/\"x\"", "\"x\"", weak, matched},
        {"\"x\"", "W/\"x\"", weak, matched},
        // No tag of its own: only "*" ever matches.
        {"\"\"", "", weak, ended},
    };
    for (const WalkCase& c : cases) {
        EXPECT_EQ(walkTagList(c.list, c.own, c.comparison), c.result) << c.list << " vs " << c.own;
    }
}

// ---- Whole replies ----

// 1994-11-06 08:49:37.700 UTC; "Last-Modified" shows 08:49:37.
const FileTime kModTime = FileTime(784111777s + 700ms);
// The 700 ms are cut off, not rounded up: the file counts as this second in the header and in the
// comparisons.
const std::string kModText = "Sun, 06 Nov 1994 08:49:37 GMT";
const std::string kSecondBefore = "Sun, 06 Nov 1994 08:49:36 GMT";
// An If-Range date has to equal the file's second, so even this later one is refused.
const std::string kSecondAfter = "Sun, 06 Nov 1994 08:49:38 GMT";
const std::string kFuture = "Fri, 31 Dec 9999 23:59:59 GMT";
const std::string kTextPlain = "text/plain; charset=utf-8";

struct Header {
    std::string name, value;
};

// One request, its reply, and a 10-byte text file without an extension.
class SendContent : public ::testing::Test {
  protected:
    // The file is written first, because an open without O_CREAT fails when it is not there.
    SendContent() {
        dir.write("data", "0123456789");
        fd = UniqueFd(::open((dir / "data").c_str(), O_RDONLY | O_CLOEXEC));
    }

    // Runs one request through sendContent. The size is what the caller claims and is not measured
    // here, which lets tests pass a negative or too large one. The result refers to the fixture's
    // own reply, which is not cleared: before a second send in the same test, finish checking the
    // first result and assign a new RecordingWriter.
    const RecordingWriter& send(std::string_view method, std::vector<Header> headers,
                                FileTime modTime = kModTime, std::int64_t size = 10,
                                std::string_view name = "data") {
        // Kept in a member so that the names and values live as long as the request built from
        // them.
        held = std::move(headers);
        request.method = method;
        request.headers.clear();
        for (const Header& h : held) {
            request.headers.push_back({h.name, h.value});
        }
        // The reply takes the handle over; a later one opens the file anew.
        UniqueFd file = fd.valid() ? std::move(fd)
                                   : UniqueFd(::open((dir / "data").c_str(), O_RDONLY | O_CLOEXEC));
        sendContent(reply, request, name, modTime, size, std::move(file));
        return reply;
    }

    TempDir dir;
    UniqueFd fd;
    std::vector<Header> held;
    http::Request request;
    RecordingWriter reply;
};

// One row of the outcome table. A row may hold several conditions at once, to show which of them
// wins.
struct OutcomeCase {
    const char* label;
    const char* method;
    std::vector<Header> headers;
    int status;
    std::string body; // "" for none
};

// GoogleTest finds this through argument lookup and prints a failing row by its label instead of
// dumping its bytes.
void PrintTo(const OutcomeCase& c, std::ostream* os) {
    *os << c.label;
}

// SendContent already derives from Test, so just the parameter interface is added; TestWithParam
// would bring in a second Test base.
class Conditions : public SendContent, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(Conditions, Outcome) {
    const OutcomeCase& c = GetParam();
    const RecordingWriter& r = send(c.method, c.headers);
    EXPECT_EQ(r.status(), c.status);
    EXPECT_EQ(r.body(), c.body);
    // Every outcome here keeps the validator; only full replies describe a body.
    EXPECT_EQ(r.header("Last-Modified"), kModText);
    // A HEAD reply counts as full too: its body is empty, but it carries the headers that describe
    // the one a GET would send.
    bool full = c.status == 200 || c.status == 206;
    EXPECT_EQ(r.hasHeader("Accept-Ranges"), full);
    EXPECT_EQ(r.hasHeader("Content-Length"), full);
    EXPECT_EQ(r.hasHeader("Content-Type"), full);
    // The range in this table is bytes=1-2. With If-Range it survives on a GET if the date names
    // the file's own second, in the older date form as well. A tag, another second or unreadable
    // text falls back to 200 with all ten bytes. A POST does not evaluate If-Range and so still
    // gets 206.
    if (c.status == 206) {
        EXPECT_EQ(r.header("Content-Range"), "bytes 1-2/10");
    } else {
        EXPECT_FALSE(r.hasHeader("Content-Range"));
    }
}

const std::string kAll = "0123456789";

// The rows fix an order of precedence. If-Match comes first, and when it is met,
// If-Unmodified-Since is skipped. A failed If-Unmodified-Since gives 412 before If-None-Match is
// looked at. If-None-Match, even a malformed one, hides If-Modified-Since, but an empty value
// counts as absent. If-Modified-Since acts on GET and HEAD and not on POST; an unreadable date is
// ignored.
INSTANTIATE_TEST_SUITE_P(
    Table, Conditions,
    ::testing::Values(
        OutcomeCase{"plain GET", "GET", {}, 200, kAll},
        OutcomeCase{"plain HEAD", "HEAD", {}, 200, ""},
        OutcomeCase{"plain POST", "POST", {}, 200, kAll},
        OutcomeCase{"IMS same second", "GET", {{"If-Modified-Since", kModText}}, 304, ""},
        OutcomeCase{"IMS same second HEAD", "HEAD", {{"if-modified-since", kModText}}, 304, ""},
        OutcomeCase{"IMS second before", "GET", {{"If-Modified-Since", kSecondBefore}}, 200, kAll},
        OutcomeCase{"IMS future", "GET", {{"If-Modified-Since", kFuture}}, 304, ""},
        OutcomeCase{
            "IMS asctime", "GET", {{"If-Modified-Since", "Sun Nov  6 08:49:37 1994"}}, 304, ""},
        OutcomeCase{"IMS on POST ignored", "POST", {{"If-Modified-Since", kModText}}, 200, kAll},
        OutcomeCase{"IMS unreadable", "GET", {{"If-Modified-Since", "yesterday"}}, 200, kAll},
        OutcomeCase{"INM star GET", "GET", {{"If-None-Match", "*"}}, 304, ""},
        OutcomeCase{"INM star HEAD", "HEAD", {{"If-None-Match", "*"}}, 304, ""},
        OutcomeCase{"INM star POST", "POST", {{"If-None-Match", "*"}}, 412, ""},
        OutcomeCase{"INM tags beat IMS",
                    "GET",
                    {{"If-None-Match", "\"a\", W/\"b\""}, {"If-Modified-Since", kModText}},
                    200,
                    kAll},
        OutcomeCase{"INM malformed beats IMS",
                    "GET",
                    {{"If-None-Match", "abc"}, {"If-Modified-Since", kModText}},
                    200,
                    kAll},
        OutcomeCase{"INM empty is absent",
                    "GET",
                    {{"If-None-Match", ""}, {"If-Modified-Since", kModText}},
                    304,
                    ""},
        OutcomeCase{"IM star", "PUT", {{"If-Match", "*"}}, 200, kAll},
        OutcomeCase{"IM tag", "GET", {{"If-Match", "\"a\""}}, 412, ""},
        OutcomeCase{"IM tag then star", "GET", {{"If-Match", "\"a\", *"}}, 200, kAll},
        OutcomeCase{"IM malformed then star", "GET", {{"If-Match", "a, *"}}, 412, ""},
        OutcomeCase{"IM star skips IUS",
                    "GET",
                    {{"If-Match", "*"}, {"If-Unmodified-Since", kSecondBefore}},
                    200,
                    kAll},
        OutcomeCase{"IUS second before", "GET", {{"If-Unmodified-Since", kSecondBefore}}, 412, ""},
        OutcomeCase{
            "IUS second before POST", "POST", {{"If-Unmodified-Since", kSecondBefore}}, 412, ""},
        OutcomeCase{"IUS same second", "GET", {{"If-Unmodified-Since", kModText}}, 200, kAll},
        OutcomeCase{"IUS unreadable", "GET", {{"If-Unmodified-Since", "soon"}}, 200, kAll},
        OutcomeCase{"IUS fails before INM",
                    "GET",
                    {{"If-Unmodified-Since", kSecondBefore}, {"If-None-Match", "*"}},
                    412,
                    ""},
        OutcomeCase{"Range", "GET", {{"Range", "bytes=1-2"}}, 206, "12"},
        OutcomeCase{"Range HEAD", "HEAD", {{"Range", "bytes=1-2"}}, 206, ""},
        OutcomeCase{"If-Range same second",
                    "GET",
                    {{"Range", "bytes=1-2"}, {"If-Range", "Sunday, 06-Nov-94 08:49:37 GMT"}},
                    206,
                    "12"},
        OutcomeCase{"If-Range other second",
                    "GET",
                    {{"Range", "bytes=1-2"}, {"If-Range", kSecondAfter}},
                    200,
                    kAll},
        OutcomeCase{
            "If-Range tag", "GET", {{"Range", "bytes=1-2"}, {"If-Range", "\"x\""}}, 200, kAll},
        OutcomeCase{
            "If-Range unreadable", "GET", {{"Range", "bytes=1-2"}, {"If-Range", "x"}}, 200, kAll},
        OutcomeCase{"If-Range on POST not evaluated",
                    "POST",
                    {{"Range", "bytes=1-2"}, {"If-Range", "\"x\""}},
                    206,
                    "12"}));

// The name "data" has no extension, so the type has to come from the ten digits themselves.
TEST_F(SendContent, FullReplyHeaders) {
    const RecordingWriter& r = send("GET", {});
    EXPECT_EQ(r.header("Content-Type"), kTextPlain);
    EXPECT_EQ(r.header("Content-Length"), "10");
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
}

// A zero time counts as unknown here. Were the date conditions evaluated all the same, the
// far-future If-Modified-Since would turn this reply into a 304.
TEST_F(SendContent, EpochFileHasNoValidatorAndIgnoresDateConditions) {
    const FileTime epoch{};
    const RecordingWriter& r = send(
        "GET",
        {{"If-Modified-Since", kFuture}, {"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}},
        epoch);
    EXPECT_EQ(r.status(), 200);
    EXPECT_FALSE(r.hasHeader("Last-Modified"));
    EXPECT_EQ(r.body(), kAll);
}

// If-Range plainly compares seconds, 0 with 0, and does not treat the zero time as unknown as the
// other date conditions do.
TEST_F(SendContent, EpochFileStillHonoursIfRangeOfTheEpoch) {
    const RecordingWriter& r = send(
        "GET", {{"Range", "bytes=0-0"}, {"If-Range", "Thu, 01 Jan 1970 00:00:00 GMT"}}, FileTime{});
    EXPECT_EQ(r.status(), 206);
    EXPECT_EQ(r.body(), "0");
}

TEST_F(SendContent, UnsetTimeNeverHonoursIfRange) {
    const RecordingWriter& r =
        send("GET", {{"Range", "bytes=0-0"}, {"If-Range", kModText}}, kUnsetFileTime);
    EXPECT_EQ(r.status(), 200);
}

// A file changed in the second the reply is made in, or later, has no
// validator yet: another change within that second would carry the same
// whole second. From the next second on it is a validator as any other.
struct FreshCase {
    const char* label;
    std::int64_t replySecond;
    std::vector<Header> headers;
    int status;
    std::string body;
    bool lastModified;
};

void PrintTo(const FreshCase& c, std::ostream* os) {
    *os << c.label;
}

class FreshFile : public SendContent, public ::testing::WithParamInterface<FreshCase> {};

TEST_P(FreshFile, Outcome) {
    const FreshCase& c = GetParam();
    reply.setReplySecond(c.replySecond);
    const RecordingWriter& r = send("GET", c.headers);
    EXPECT_EQ(r.status(), c.status);
    EXPECT_EQ(r.body(), c.body);
    EXPECT_EQ(r.hasHeader("Last-Modified"), c.lastModified);
    if (c.lastModified) {
        EXPECT_EQ(r.header("Last-Modified"), kModText);
    }
    // Asked about before each use all the same.
    EXPECT_EQ(r.header("Cache-Control"), "no-cache");
}

// kModTime is 08:49:37.700 of its day.
constexpr std::int64_t kModSecond = 784111777;
const std::string kEpochText = "Thu, 01 Jan 1970 00:00:00 GMT";

INSTANTIATE_TEST_SUITE_P(
    Table, FreshFile,
    ::testing::Values(
        FreshCase{"same second", kModSecond, {}, 200, kAll, false},
        FreshCase{
            "same second IMS", kModSecond, {{"If-Modified-Since", kModText}}, 200, kAll, false},
        FreshCase{"same second IMS future",
                  kModSecond,
                  {{"If-Modified-Since", kFuture}},
                  200,
                  kAll,
                  false},
        FreshCase{"same second IUS before",
                  kModSecond,
                  {{"If-Unmodified-Since", kSecondBefore}},
                  200,
                  kAll,
                  false},
        FreshCase{"same second If-Range",
                  kModSecond,
                  {{"Range", "bytes=1-2"}, {"If-Range", kModText}},
                  200,
                  kAll,
                  false},
        // Unset, not the epoch: the epoch's date would still match.
        FreshCase{"same second If-Range epoch",
                  kModSecond,
                  {{"Range", "bytes=1-2"}, {"If-Range", kEpochText}},
                  200,
                  kAll,
                  false},
        FreshCase{"same second Range", kModSecond, {{"Range", "bytes=1-2"}}, 206, "12", false},
        FreshCase{"same second INM star", kModSecond, {{"If-None-Match", "*"}}, 304, "", false},
        FreshCase{
            "a clock ahead", kModSecond - 3600, {{"If-Modified-Since", kFuture}}, 200, kAll, false},
        FreshCase{"next second", kModSecond + 1, {}, 200, kAll, true},
        FreshCase{
            "next second IMS", kModSecond + 1, {{"If-Modified-Since", kModText}}, 304, "", true},
        FreshCase{"next second IUS before",
                  kModSecond + 1,
                  {{"If-Unmodified-Since", kSecondBefore}},
                  412,
                  "",
                  true},
        FreshCase{"next second If-Range",
                  kModSecond + 1,
                  {{"Range", "bytes=1-2"}, {"If-Range", kModText}},
                  206,
                  "12",
                  true}));

TEST_F(SendContent, PresetContentTypeIsKeptAndUsedForParts) {
    // Set but empty differs from absent: no type is guessed, and the parts repeat the empty value.
    reply.headers().set("Content-Type", "");
    const RecordingWriter& r = send("GET", {{"Range", "bytes=0-0,5-6"}});
    EXPECT_EQ(r.status(), 206);
    EXPECT_NE(r.body().find("\r\nContent-Type: \r\n\r\n0\r\n"), std::string::npos) << r.body();
}

// The open file holds digits, which would be sniffed as plain text, and no page.html exists on
// disk: the name alone settles the type.
TEST_F(SendContent, ExtensionDecidesBeforeSniffing) {
    const RecordingWriter& r = send("GET", {}, kModTime, 10, "page.html");
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(SendContent, SniffedFilesOfEverySizeSendTheirWholeContentAndRanges) {
    // Around the sniffed length and the size up to which the sniffing read is
    // the body; a NUL past the first 512 bytes is never sniffed.
    for (std::size_t size : {1u, 511u, 512u, 513u, 2047u, 2048u, 2049u, 5000u}) {
        SCOPED_TRACE(size);
        std::string content(size, 'a');
        for (std::size_t i = 0; i < size; ++i) {
            // The letters repeat every 26 bytes, which does not divide 512. Content wrongly
            // resumed at offset 512 would start with s instead of a, so a lost or doubled block
            // shows up.
            content[i] = static_cast<char>('a' + i % 26);
        }
        if (size > 600) {
            content[600] = '\0';
        }
        dir.write("sized", content);
        // Storing the handle beforehand makes send use this file; with an empty handle it would
        // open "data" instead.
        fd = UniqueFd(::open((dir / "sized").c_str(), O_RDONLY | O_CLOEXEC));
        auto size64 = static_cast<std::int64_t>(size);
        // A fresh writer for each send, so status, headers and body of the previous one cannot
        // leak into the checks.
        reply = RecordingWriter();
        const RecordingWriter& whole = send("GET", {}, kModTime, size64, "sized");
        EXPECT_EQ(whole.status(), 200);
        EXPECT_EQ(whole.header("Content-Type"), kTextPlain);
        EXPECT_EQ(whole.body(), content);
        reply = RecordingWriter();
        fd = UniqueFd(::open((dir / "sized").c_str(), O_RDONLY | O_CLOEXEC));
        // A range at the very end makes the reply move away from where sniffing left off. With
        // size 1 it spans the whole file and is still answered with 206.
        const RecordingWriter& range =
            send("GET", {{"Range", "bytes=-1"}}, kModTime, size64, "sized");
        EXPECT_EQ(range.status(), 206);
        EXPECT_EQ(range.body(), content.substr(size - 1));
    }
}

TEST_F(SendContent, MultipartBodyMatchesItsLength) {
    const RecordingWriter& r = send("GET", {{"Range", "bytes=0-0,5-6"}});
    EXPECT_EQ(r.status(), 206);
    // The 60-character boundary makes delimiter lines of 64, 66 and 68 bytes, 198 together. Each
    // part adds 35 bytes of header names and line ends, 12 for a range such as "bytes 0-0/10" and
    // 25 for the type. With 1 and 2 content bytes that is 198 + 2 * 72 + 3 = 345.
    EXPECT_EQ(r.header("Content-Length"), "345");
    EXPECT_EQ(r.body().size(), 345u);
    // With several ranges the positions stand inside the parts, so the reply itself names none.
    EXPECT_FALSE(r.hasHeader("Content-Range"));
    EXPECT_TRUE(r.header("Content-Type").starts_with("multipart/byteranges; boundary="));
}

// A writer that keeps the body source to pull from later, as a connection
// does while its socket drains.
class DeferringWriter : public RecordingWriter {
  public:
    // Takes ownership without pulling anything, so the body is produced after sendContent has
    // returned.
    void writeFrom(std::unique_ptr<http::BodySource> s) override { source = std::move(s); }
    std::unique_ptr<http::BodySource> source;
};

TEST(SendContentDeferred, MultipartBodyPulledAfterTheHandlerHasReturned) {
    TempDir dir;
    dir.write("data", "0123456789");
    UniqueFd fd(::open((dir / "data").c_str(), O_RDONLY | O_CLOEXEC));
    http::Request request;
    request.method = "GET";
    request.headers.push_back({"Range", "bytes=0-0,5-6"});
    DeferringWriter reply;
    // The handle is moved in, so the body source must keep it open by itself until the last part
    // has been read.
    sendContent(reply, request, "data", kModTime, 10, std::move(fd));
    ASSERT_NE(reply.source, nullptr);
    EXPECT_EQ(reply.body(), "");
    // Each call writes a piece of the body into the reply and returns false once nothing is left.
    while (reply.source->writeNext(reply)) {
    }
    // Read back from the header, so the expected body below holds for whatever boundary was
    // chosen.
    const std::string boundary =
        reply.header("Content-Type")
            .substr(std::string_view("multipart/byteranges; boundary=").size());
    const std::string part = "\r\nContent-Type: " + kTextPlain + "\r\n\r\n";
    // The first delimiter has no line break in front of it; the later ones do, and that break is
    // not part of the content.
    EXPECT_EQ(reply.body(), "--" + boundary + "\r\nContent-Range: bytes 0-0/10" + part + "0\r\n--" +
                                boundary + "\r\nContent-Range: bytes 5-6/10" + part + "56\r\n--" +
                                boundary + "--\r\n");
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body().size()));
}

// Ranges that together cover all ten bytes are still answered in parts and not merged into a plain
// 200.
TEST_F(SendContent, HeadWithSeveralRangesHasLengthButNoBody) {
    const RecordingWriter& r = send("HEAD", {{"Range", "bytes=0-4,5-9"}});
    EXPECT_EQ(r.status(), 206);
    EXPECT_TRUE(r.header("Content-Type").starts_with("multipart/byteranges; boundary="));
    EXPECT_EQ(r.body(), "");
    // The same sum as for a GET: 198 bytes of delimiters plus two parts of 35 + 12 + 25 + 5 = 77
    // bytes, 352 in all.
    EXPECT_EQ(r.header("Content-Length"),
              std::to_string(64 + 66 + 68 + 2 * (35 + 12 + kTextPlain.size() + 5)));
}

// The ten bytes have positions 0 to 9, so a range from 10 misses them. Content-Range stays to tell
// the client the real size.
TEST_F(SendContent, UnsatisfiableRangeClearsValidatorKeepsContentRange) {
    const RecordingWriter& r = send("GET", {{"Range", "bytes=10-"}});
    EXPECT_EQ(r.status(), 416);
    EXPECT_EQ(r.header("Content-Range"), "bytes */10");
    EXPECT_FALSE(r.hasHeader("Last-Modified"));
    EXPECT_FALSE(r.hasHeader("Accept-Ranges"));
    EXPECT_EQ(r.body(), "invalid range: failed to overlap\n");
}

TEST_F(SendContent, NegativeSizeIsAnError) {
    const RecordingWriter& r = send("GET", {}, kModTime, -1);
    EXPECT_EQ(r.status(), 500);
    EXPECT_EQ(r.body(), "negative content size computed\n");
    EXPECT_FALSE(r.hasHeader("Last-Modified"));
}

// With no bytes to select from, the range is ignored and the reply is 200, not 416.
TEST_F(SendContent, EmptyFileIsSniffedAsText) {
    dir.write("empty", "");
    fd = UniqueFd(::open((dir / "empty").c_str(), O_RDONLY | O_CLOEXEC));
    const RecordingWriter& r = send("GET", {{"Range", "bytes=0-5"}}, kModTime, 0, "empty");
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.header("Content-Length"), "0");
    EXPECT_EQ(r.header("Content-Type"), kTextPlain);
}

// The claimed 25 bytes stay in the header although the file ends after 10, as when a file shrinks
// after it was measured.
TEST_F(SendContent, ShortFileEndsBodyEarly) {
    const RecordingWriter& r = send("GET", {}, kModTime, 25);
    EXPECT_EQ(r.header("Content-Length"), "25");
    EXPECT_EQ(r.body(), kAll);
}

TEST_F(SendContent, UnseekableContentCannotBeRewoundAfterSniffing) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    fd = UniqueFd(fds[0]);
    // Held open with nothing written, so a plain read of the pipe would wait instead of meeting an
    // end of file.
    UniqueFd writeEnd(fds[1]);
    const RecordingWriter& r = send("GET", {});
    EXPECT_EQ(r.status(), 500);
    EXPECT_EQ(r.body(), "seeker can't seek\n");
}

// ---- Last-Modified text ----

FileTime atSecond(std::int64_t second) {
    return FileTime(std::chrono::seconds(second));
}

// The text is kept from one reply to the next: it must follow the file's own
// time, older or newer than the one before.
TEST(LastModified, EachReplyGetsItsOwnFilesDate) {
    // The second value is older than the first, the fourth is just one second later than the
    // third, and the last is the smallest time that is not zero.
    for (std::int64_t second : {1700000000, 1600000000, 1700000000, 1700000001, 1}) {
        RecordingWriter w;
        writeLastModified(w, atSecond(second));
        EXPECT_EQ(*w.headers().get(http::HeaderId::lastModified), http::formatHttpDate(second));
    }
}

// Replies written on several threads at once, each for files of other times.
TEST(LastModified, ConcurrentRepliesKeepTheirOwnDates) {
    constexpr int kThreads = 4;
    // The threads just count mismatches; the single expectation runs after they have ended.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing t while the
        // threads run.
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 20000; ++i) {
                // Thread 2, for example, switches between 1000002000 and 1000002001, so a kept
                // text goes stale at every step and differs from those of the other threads.
                std::int64_t second = 1000000000 + 1000 * t + i % 2;
                RecordingWriter w;
                writeLastModified(w, atSecond(second));
                if (*w.headers().get(http::HeaderId::lastModified) !=
                    http::formatHttpDate(second)) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
} // namespace dirserve::fileservice
