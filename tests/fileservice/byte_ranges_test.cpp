#include "fileservice/byte_ranges.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "support/recording_writer.h"
#include "support/server_process.h"

namespace dirserve::fileservice {
namespace {

using testing::RecordingWriter;
using testing::TempDir;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

struct ParseCase {
    const char* text;
    std::int64_t size;
    RangeParseStatus status;
    std::vector<ByteRange> ranges;
};

void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << '"' << c.text << "\" size " << c.size;
}

class ParseRangeHeader : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseRangeHeader, GivesRangesOrFailure) {
    const ParseCase& c = GetParam();
    RangeParseResult r = parseRangeHeader(c.text, c.size);
    EXPECT_EQ(r.status, c.status);
    if (c.status == RangeParseStatus::ok) {
        EXPECT_EQ(r.ranges, c.ranges);
    }
}

constexpr auto ok = RangeParseStatus::ok;
constexpr auto invalid = RangeParseStatus::invalid;
constexpr auto noOverlap = RangeParseStatus::noOverlap;

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseRangeHeader,
    ::testing::Values(
        ParseCase{"", 10, ok, {}}, ParseCase{"bytes=0-4", 10, ok, {{0, 5}}},
        ParseCase{"bytes=5-", 10, ok, {{5, 5}}}, ParseCase{"bytes=-3", 10, ok, {{7, 3}}},
        ParseCase{"bytes=8-100", 10, ok, {{8, 2}}}, ParseCase{"bytes=-20", 10, ok, {{0, 10}}},
        ParseCase{"bytes=0-", 10, ok, {{0, 10}}}, ParseCase{"bytes=10-", 10, noOverlap, {}},
        ParseCase{"bytes=-0", 10, noOverlap, {}}, ParseCase{"bytes=10-,2-3", 10, ok, {{2, 2}}},
        // The last position of an element beyond the end is never read.
        ParseCase{"bytes=10-x,2-3", 10, ok, {{2, 2}}}, ParseCase{"bytes=5-2", 10, invalid, {}},
        ParseCase{"bytes=a-b", 10, invalid, {}}, ParseCase{"bytes=1", 10, invalid, {}},
        ParseCase{"bytes=0-4,x", 10, invalid, {}}, ParseCase{"items=0-5", 10, invalid, {}},
        ParseCase{"Bytes=0-4", 10, invalid, {}}, ParseCase{"bytes =0-4", 10, invalid, {}},
        ParseCase{"bytes=--5", 10, invalid, {}}, ParseCase{"bytes=-", 10, invalid, {}},
        ParseCase{"bytes=1-2-3", 10, invalid, {}}, ParseCase{"bytes=0x1-2", 10, invalid, {}},
        ParseCase{"bytes=", 10, ok, {}}, ParseCase{"bytes= , ,", 10, ok, {}},
        ParseCase{"bytes= 1 - 2", 10, ok, {{1, 2}}}, ParseCase{"bytes=+1-+2", 10, ok, {{1, 2}}},
        ParseCase{"bytes=\t1-2\r\n, 4-4", 10, ok, {{1, 2}, {4, 1}}},
        ParseCase{"bytes=0-9,0-9", 10, ok, {{0, 10}, {0, 10}}},
        ParseCase{"bytes=5-6,0-1", 10, ok, {{5, 2}, {0, 2}}},
        ParseCase{"bytes=0-,10-,-0", 10, ok, {{0, 10}}},
        // An empty content overlaps nothing.
        ParseCase{"bytes=0-", 0, noOverlap, {}}, ParseCase{"bytes=-5", 0, noOverlap, {}},
        // Signed 64-bit limits.
        ParseCase{"bytes=9223372036854775808-", 10, invalid, {}},
        ParseCase{"bytes=0-9223372036854775808", 10, invalid, {}},
        ParseCase{"bytes=-9223372036854775808", 10, invalid, {}},
        ParseCase{"bytes=99999999999999999999999-", 10, invalid, {}},
        ParseCase{"bytes=0-9223372036854775807", 10, ok, {{0, 10}}},
        ParseCase{"bytes=-9223372036854775807", 10, ok, {{0, 10}}},
        ParseCase{"bytes=9223372036854775806-", kMax, ok, {{kMax - 1, 1}}},
        ParseCase{"bytes=0-9223372036854775807", kMax, ok, {{0, kMax}}},
        ParseCase{"bytes=-9223372036854775807", kMax, ok, {{0, kMax}}}));

TEST(ParseRangeHeaderLarge, ManyTinyRangesInOrder) {
    std::string text = "bytes=";
    constexpr int kCount = 200000;
    for (int i = 0; i < kCount; ++i) {
        text += std::to_string(i % 1000) + "-" + std::to_string(i % 1000) + ",";
    }
    RangeParseResult r = parseRangeHeader(text, 1 << 20);
    ASSERT_EQ(r.status, ok);
    ASSERT_EQ(r.ranges.size(), static_cast<std::size_t>(kCount));
    EXPECT_EQ(r.ranges[123456], (ByteRange{456, 1}));
}

// A content file in a temporary directory, open for reading.
class ContentFile {
  public:
    explicit ContentFile(std::string_view content) {
        dir_.write("content", content);
        fd_ = UniqueFd(::open((dir_ / "content").c_str(), O_RDONLY | O_CLOEXEC));
    }
    int fd() const { return fd_.get(); }

  private:
    TempDir dir_;
    UniqueFd fd_;
};

std::string boundaryOf(std::string_view contentType) {
    constexpr std::string_view kPrefix = "multipart/byteranges; boundary=";
    return contentType.starts_with(kPrefix) ? std::string(contentType.substr(kPrefix.size()))
                                            : std::string();
}

TEST(MultipartBody, ExactLayoutOfTwoParts) {
    ContentFile file("0123456789");
    std::vector<ByteRange> ranges = {{0, 1}, {5, 2}};
    const std::string type = "text/plain; charset=utf-8";
    const std::string boundary(60, 'b');
    RecordingWriter w;
    std::int64_t written = writeByteRangesBody(w, ranges, type, 10, file.fd(), boundary);
    const std::string expected =
        "--" + boundary + "\r\nContent-Range: bytes 0-0/10\r\nContent-Type: " + type +
        "\r\n\r\n0\r\n--" + boundary + "\r\nContent-Range: bytes 5-6/10\r\nContent-Type: " + type +
        "\r\n\r\n56\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(w.body(), expected);
    EXPECT_EQ(expected.size(), 345u);
    EXPECT_EQ(written, 345);
    EXPECT_EQ(byteRangesBodyLength(ranges, type, 10), 345);
}

struct LayoutCase {
    std::int64_t size;
    std::vector<ByteRange> ranges;
    std::string mediaType;
};

class BodyLength : public ::testing::TestWithParam<LayoutCase> {};

// The announced length must equal what the writer really produces.
TEST_P(BodyLength, MatchesWrittenBody) {
    const LayoutCase& c = GetParam();
    std::string content(static_cast<std::size_t>(c.size), '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>('a' + i % 26);
    }
    ContentFile file(content);
    RecordingWriter w;
    Result<std::string> boundary = makeBoundary();
    ASSERT_TRUE(boundary.ok());
    writeByteRangesBody(w, c.ranges, c.mediaType, c.size, file.fd(), boundary.value());
    EXPECT_EQ(byteRangesBodyLength(c.ranges, c.mediaType, c.size),
              static_cast<std::int64_t>(w.body().size()));
    EXPECT_TRUE(w.body().ends_with("\r\n--" + boundary.value() + "--\r\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, BodyLength,
    ::testing::Values(LayoutCase{10, {{0, 5}, {5, 5}}, "text/plain; charset=utf-8"},
                      LayoutCase{10, {{9, 1}, {0, 1}, {0, 1}}, "image/png"},
                      LayoutCase{100000, {{0, 1}, {99999, 1}, {9, 90}, {12345, 1000}}, ""},
                      LayoutCase{1000001,
                                 {{999999, 2}, {0, 100000}, {500000, 10}},
                                 "application/vnd.openxmlformats-officedocument.spreadsheetml."
                                 "sheet"}));

TEST(BodyLength, OverflowIsReportedNotWrapped) {
    std::vector<ByteRange> ranges = {{0, kMax}, {0, kMax}};
    EXPECT_FALSE(byteRangesBodyLength(ranges, "text/plain", kMax).has_value());
    std::vector<ByteRange> nearMax = {{0, kMax - 200}, {kMax - 1, 1}};
    EXPECT_FALSE(byteRangesBodyLength(nearMax, "text/plain", kMax).has_value());
}

// A writer whose file copies come up short after a budget of bytes.
class ShortFileWriter : public RecordingWriter {
  public:
    std::int64_t sendFile(int fd, std::int64_t offset, std::int64_t length) override {
        if (length > budget) {
            length = budget;
        }
        budget -= length;
        return RecordingWriter::sendFile(fd, offset, length);
    }
    std::int64_t budget = 3;
};

TEST(MultipartBody, StopsAtShortCopyWithoutClosingDelimiter) {
    ContentFile file("0123456789");
    ShortFileWriter w;
    std::vector<ByteRange> ranges = {{0, 2}, {4, 2}, {8, 2}};
    std::int64_t written = writeByteRangesBody(w, ranges, "t", 10, file.fd(), std::string(60, 'x'));
    EXPECT_EQ(written, static_cast<std::int64_t>(w.body().size()));
    EXPECT_TRUE(w.body().ends_with("\r\n\r\n4")) << w.body();
    EXPECT_EQ(w.body().find("8-9"), std::string::npos);
}

TEST(MultipartBody, StopsWhenContentEndsEarly) {
    ContentFile file("0123"); // shorter than the size the plan assumed
    RecordingWriter w;
    std::vector<ByteRange> ranges = {{0, 1}, {2, 5}, {8, 1}};
    writeByteRangesBody(w, ranges, "t", 10, file.fd(), std::string(60, 'x'));
    EXPECT_TRUE(w.body().ends_with("\r\n\r\n23")) << w.body();
    EXPECT_EQ(w.body().find("8-8"), std::string::npos);
}

// A sink that notes, for each pull, the calls it received: 'w' for write,
// 'f' for sendFile. The write numbered failWrite (counting from 1) fails.
class PullLog : public RecordingWriter {
  public:
    bool write(std::string_view bytes) override {
        pulls.back() += 'w';
        return ++writes != failWrite && RecordingWriter::write(bytes);
    }
    std::int64_t sendFile(int fd, std::int64_t offset, std::int64_t length) override {
        pulls.back() += 'f';
        return RecordingWriter::sendFile(fd, offset, length);
    }
    std::vector<std::string> pulls;
    int writes = 0;
    int failWrite = 0;
};

struct PullCase {
    const char* label;
    int cutAfterPull = -1; // the file is truncated to cutTo bytes after this many pulls
    off_t cutTo = 0;
    int failWrite = 0;
    std::vector<std::string> pulls = {}; // the calls of each pull, as PullLog notes them
    std::string tail = {};               // how a body cut short ends; empty when complete
};

void PrintTo(const PullCase& c, std::ostream* os) {
    *os << c.label;
}

class ByteRangesSource : public ::testing::TestWithParam<PullCase> {};

// The source reads from its own descriptor, one part per pull, and ends the
// body at the first failure without the closing delimiter.
TEST_P(ByteRangesSource, OnePartPerPullUntilDoneOrCutShort) {
    const PullCase& c = GetParam();
    const std::vector<ByteRange> ranges = {{0, 2}, {4, 2}, {8, 2}};
    const std::string boundary(60, 'b');
    TempDir dir;
    dir.write("content", "0123456789");
    const std::string path = dir / "content";
    RecordingWriter whole; // the body written in one call from the unchanged file
    UniqueFd original(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(original);
    writeByteRangesBody(whole, ranges, "t", 10, original.get(), boundary);

    ByteRangesBody body(ranges, "t", 10, UniqueFd(::fcntl(original.get(), F_DUPFD_CLOEXEC, 0)),
                        boundary);
    original.reset(); // as the handler does when it returns, before any pull
    PullLog sink;
    sink.failWrite = c.failWrite;
    bool more = true;
    while (more) {
        if (static_cast<int>(sink.pulls.size()) == c.cutAfterPull) {
            ASSERT_EQ(::truncate(path.c_str(), c.cutTo), 0);
        }
        sink.pulls.emplace_back();
        more = body.writeNext(sink);
    }
    EXPECT_EQ(sink.pulls, c.pulls);
    EXPECT_EQ(body.written(), static_cast<std::int64_t>(sink.body().size()));
    if (c.tail.empty()) {
        EXPECT_EQ(sink.body(), whole.body());
    } else {
        EXPECT_TRUE(whole.body().starts_with(sink.body())) << sink.body();
        EXPECT_TRUE(sink.body().ends_with(c.tail)) << sink.body();
    }
    // A finished body stays finished and touches the sink no more.
    sink.pulls.emplace_back();
    EXPECT_FALSE(body.writeNext(sink));
    EXPECT_EQ(sink.pulls.back(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Pulls, ByteRangesSource,
    ::testing::Values(PullCase{.label = "complete, closing delimiter with the last part",
                               .pulls = {"wf", "wf", "wfw"}},
                      PullCase{.label = "file cut inside the second part",
                               .cutAfterPull = 1,
                               .cutTo = 5,
                               .pulls = {"wf", "wf"},
                               .tail = "\r\n\r\n4"},
                      PullCase{.label = "file cut before the last part",
                               .cutAfterPull = 2,
                               .cutTo = 8,
                               .pulls = {"wf", "wf", "wf"},
                               .tail = "bytes 8-9/10\r\nContent-Type: t\r\n\r\n"},
                      PullCase{.label = "second part's head fails",
                               .failWrite = 2,
                               .pulls = {"wf", "w"},
                               .tail = "\r\n\r\n01"},
                      PullCase{.label = "closing delimiter fails",
                               .failWrite = 4,
                               .pulls = {"wf", "wf", "wfw"},
                               .tail = "\r\n\r\n89"}));

TEST(MakeBoundary, SixtyLowercaseHexDigitsFreshEachTime) {
    Result<std::string> a = makeBoundary();
    Result<std::string> b = makeBoundary();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_TRUE(std::regex_match(a.value(), std::regex("[0-9a-f]{60}"))) << a.value();
    EXPECT_NE(a.value(), b.value());
}

class PrepareRangeReply : public ::testing::Test {
  protected:
    std::optional<RangeReplyPlan> prepare(std::string_view range, std::int64_t size = 10) {
        w.headers().set("Content-Type", "text/plain; charset=utf-8");
        w.headers().set("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
        return prepareRangeReply(w, range, size, "text/plain; charset=utf-8", file.fd());
    }
    ContentFile file{"0123456789"};
    RecordingWriter w;
};

TEST_F(PrepareRangeReply, NoOverlapGives416WithContentRange) {
    EXPECT_FALSE(prepare("bytes=10-").has_value());
    EXPECT_EQ(w.status(), 416);
    EXPECT_EQ(w.header("Content-Range"), "bytes */10");
    EXPECT_FALSE(w.hasHeader("Last-Modified"));
    EXPECT_EQ(w.body(), "invalid range: failed to overlap\n");
}

TEST_F(PrepareRangeReply, InvalidGives416WithoutContentRange) {
    EXPECT_FALSE(prepare("bytes=0-4,x").has_value());
    EXPECT_EQ(w.status(), 416);
    EXPECT_FALSE(w.hasHeader("Content-Range"));
    EXPECT_EQ(w.body(), "invalid range\n");
}

TEST_F(PrepareRangeReply, EmptyContentIgnoresRange) {
    std::optional<RangeReplyPlan> plan = prepare("bytes=0-5", 0);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->status, 200);
    EXPECT_EQ(plan->bodyLength, 0);
    EXPECT_EQ(w.status(), 0);
}

TEST_F(PrepareRangeReply, RangesAddingUpBeyondSizeAreIgnored) {
    std::optional<RangeReplyPlan> plan = prepare("bytes=0-9,0-9");
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->status, 200);
    EXPECT_EQ(plan->bodyLength, 10);
    EXPECT_FALSE(plan->multipart());
    EXPECT_FALSE(w.headers().has("Content-Range"));
}

TEST_F(PrepareRangeReply, SingleRangeSetsContentRange) {
    std::optional<RangeReplyPlan> plan = prepare("bytes=-3");
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->status, 206);
    EXPECT_EQ(plan->offset, 7);
    EXPECT_EQ(plan->bodyLength, 3);
    EXPECT_EQ(*w.headers().get("Content-Range"), "bytes 7-9/10");
}

TEST_F(PrepareRangeReply, SeveralRangesMakeMultipartPlan) {
    std::optional<RangeReplyPlan> plan = prepare("bytes=0-0,5-6");
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->status, 206);
    EXPECT_EQ(plan->bodyLength, 345);
    ASSERT_TRUE(plan->multipart());
    EXPECT_EQ(boundaryOf(*w.headers().get("Content-Type")), plan->boundary);
    EXPECT_EQ(plan->boundary.size(), 60u);
    EXPECT_FALSE(w.headers().has("Content-Range"));
}

TEST(PrepareRangeReplyPipe, UnseekableContentGives416WithSeekFailure) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    RecordingWriter w;
    EXPECT_FALSE(prepareRangeReply(w, "bytes=1-2", 10, "t", readEnd.get()).has_value());
    EXPECT_EQ(w.status(), 416);
    EXPECT_EQ(w.body(), "seek: illegal seek\n");
}

} // namespace
} // namespace dirserve::fileservice
