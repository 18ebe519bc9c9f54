// A reply collected away from its connection: short regions are read, long
// ones keep their file and are handed over as regions when it is replayed,
// and so is a body source, which ends the body.
#include "httpserver/transport/collected_reply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/recording_writer.h"
#include "support/server_process.h"

namespace dirserve::http {
namespace {

using testing::TempDir;

// Records how the body arrives: bytes written, and regions handed over with
// their file (whose identity is noted).
class PieceWriter final : public testing::RecordingWriter {
  public:
    struct Region {
        ino_t inode;
        std::int64_t offset;
        std::int64_t length;
    };
    using RecordingWriter::sendFile;
    bool write(std::string_view bytes) override {
        written.append(bytes);
        return RecordingWriter::write(bytes);
    }
    std::int64_t sendFile(UniqueFd fd, std::int64_t offset, std::int64_t length) override {
        struct stat st {};
        EXPECT_EQ(::fstat(fd.get(), &st), 0);
        regions.push_back({st.st_ino, offset, length});
        return RecordingWriter::sendFile(fd.get(), offset, length);
    }
    std::string written;
    std::vector<Region> regions;
};

// A body source of two parts of one file, the way a multipart reply writes
// them: bytes, then a region, for each.
class TwoParts final : public BodySource {
  public:
    explicit TwoParts(UniqueFd fd) : fd_(std::move(fd)) {}
    bool writeNext(ResponseWriter& sink) override {
        if (next_ == 2) {
            return false;
        }
        sink.write(next_ == 0 ? "--a\r\n" : "--b\r\n");
        sink.sendFile(fd_.get(), next_ == 0 ? 0 : 150000, 100000);
        return ++next_ < 2;
    }

  private:
    UniqueFd fd_;
    int next_ = 0;
};

TEST(CollectedReply, LongRegionsKeepTheirFileShortOnesAreRead) {
    TempDir dir;
    std::string content;
    for (int i = 0; i < 300000; ++i) {
        content.push_back(static_cast<char>('a' + i % 26));
    }
    dir.write("f.bin", content);
    auto open = [&] { return UniqueFd(::open((dir / "f.bin").c_str(), O_RDONLY | O_CLOEXEC)); };
    struct stat st {};
    ASSERT_EQ(::stat((dir / "f.bin").c_str(), &st), 0);

    HeaderMap none;
    CollectedReply collected(none);
    collected.headers().set("Content-Type", "application/octet-stream");
    collected.writeHeader(206);
    collected.write("head:");
    EXPECT_EQ(collected.sendFile(open(), 10, 1000), 1000);    // short: read now
    EXPECT_EQ(collected.sendFile(open(), 0, 200000), 200000); // long: kept
    collected.writeFrom(std::make_unique<TwoParts>(open()));  // kept whole
    EXPECT_FALSE(collected.write(":dropped"));

    PieceWriter out;
    collected.replayInto(out);
    EXPECT_EQ(out.status(), 206);
    EXPECT_EQ(out.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(out.written, "head:" + content.substr(10, 1000) + "--a\r\n--b\r\n");
    ASSERT_EQ(out.regions.size(), 1U);
    EXPECT_EQ(out.regions[0].inode, st.st_ino);
    EXPECT_EQ(out.regions[0].offset, 0);
    EXPECT_EQ(out.regions[0].length, 200000);
    EXPECT_EQ(out.body(), "head:" + content.substr(10, 1000) + content.substr(0, 200000) +
                              "--a\r\n" + content.substr(0, 100000) + "--b\r\n" +
                              content.substr(150000, 100000));
}

} // namespace
} // namespace dirserve::http
