// Files that sendfile(2) cannot read (the server's sendfile calls are made to
// fail with EINVAL): they are read and sent in pieces as the socket drains,
// byte for byte, and never read whole into memory for a slow reader.
//
// The short form reads a 64 MiB file; DIRSERVE_LOAD_LONG=1 reads 1 GiB.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "support/http_client.h"
#include "support/load_driver.h"
#include "support/load_proc.h"
#include "support/server_process.h"

namespace dirserve::testing {
namespace {

class SendFallbackTest : public ::testing::Test {
  protected:
    void start() {
        ServerOptions options;
        options.refuseSendfile = true;
        server_.emplace(dir_.path(), options);
        port_ = server_->waitForPort();
        ASSERT_NE(port_, 0) << server_->stdoutText();
    }

    TempDir dir_;
    std::optional<ServerProcess> server_;
    int port_ = 0;
};

std::string headOf(std::string_view reply) {
    return std::string(reply.substr(0, reply.find("\r\n\r\n") + 4));
}

TEST_F(SendFallbackTest, FilesAndRangesArriveWhole) {
    const std::string content = patternContent(3 * 1024 * 1024 + 17, 7);
    dir_.write("data.bin", content);
    start();
    struct Case {
        const char* range;
        std::size_t from, length;
    } cases[] = {
        {nullptr, 0, content.size()},
        {"bytes=100000-2100000", 100000, 2000001},
        {"bytes=-70000", content.size() - 70000, 70000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range != nullptr ? c.range : "whole");
        std::string request = "GET /data.bin HTTP/1.1\r\nHost: x\r\n";
        if (c.range != nullptr) {
            request += std::string("Range: ") + c.range + "\r\n";
        }
        request += "Connection: close\r\n\r\n";
        UniqueFd fd = connectTo(port_);
        ASSERT_TRUE(sendAll(fd.get(), request));
        std::string reply = readUntilClose(fd.get(), 20s);
        std::string head = headOf(reply);
        ASSERT_NE(head.find(c.range != nullptr ? " 206 " : " 200 "), std::string::npos) << head;
        ASSERT_EQ(reply.size() - head.size(), c.length) << head;
        EXPECT_TRUE(reply.compare(head.size(), c.length, content, c.from, c.length) == 0);
    }
}

TEST_F(SendFallbackTest, SlowReaderOfALargeFileCostsTheServerLittleMemory) {
    const std::int64_t size = longLoadRun() ? std::int64_t{1} << 30 : std::int64_t{64} << 20;
    {
        // Sparse: reading it costs no disk, but every byte read into the
        // server's memory counts in its resident size.
        UniqueFd file(::open((dir_ / "big.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        ASSERT_TRUE(file.valid());
        ASSERT_EQ(::ftruncate(file.get(), size), 0);
    }
    dir_.write("small.txt", "small");
    start();
    // Whatever the first request brings in (the media-type tables) is in
    // before the measurement starts.
    ASSERT_TRUE(roundTrip(port_, "GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::int64_t before = readUsage(server_->pid()).vmHwmKiB;

    UniqueFd fd = connectWithReceiveBuffer(port_, 16 * 1024);
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(sendAll(fd.get(), "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Slow at first, so the server could read far ahead if it would.
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
        std::string more = readExactly(fd.get(), 1, 5s);
        ASSERT_FALSE(more.empty());
        head += more;
    }
    std::int64_t got = 0;
    for (int i = 0; i < 20; ++i) {
        got += static_cast<std::int64_t>(readExactly(fd.get(), 4096, 1s).size());
        std::this_thread::sleep_for(20ms);
    }
    std::int64_t slowPeak = readUsage(server_->pid()).vmHwmKiB;
    // Then as fast as it goes, checking every byte.
    std::string piece;
    bool zeros = true;
    while (got < size) {
        piece = readExactly(
            fd.get(), static_cast<std::size_t>(std::min<std::int64_t>(size - got, 1 << 20)), 10s);
        if (piece.empty()) {
            break;
        }
        zeros = zeros && piece.find_first_not_of('\0') == std::string::npos;
        got += static_cast<std::int64_t>(piece.size());
    }
    std::int64_t after = readUsage(server_->pid()).vmHwmKiB;
    EXPECT_EQ(got, size);
    EXPECT_TRUE(zeros);
    std::printf("[figures] peak resident before %lld KiB, while slow %lld KiB, after %lld KiB\n",
                static_cast<long long>(before), static_cast<long long>(slowPeak),
                static_cast<long long>(after));
    EXPECT_LT(after - before, 2048)
        << "the server's peak resident size grew by " << (after - before) << " KiB";
}

// The file shrinks while it is read piece by piece: the body ends short, the
// connection is closed, and the loop goes on serving.
TEST_F(SendFallbackTest, FileTruncatedDuringItsDownloadEndsTheBodyShort) {
    const std::string content = patternContent(32 * 1024 * 1024, 5);
    dir_.write("shrinks.bin", content);
    dir_.write("small.txt", "small");
    start();
    UniqueFd fd = connectWithReceiveBuffer(port_, 16 * 1024);
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(sendAll(fd.get(), "GET /shrinks.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got = readExactly(fd.get(), 1 << 20, 5s);
    ASSERT_EQ(got.size(), std::size_t{1} << 20);
    ASSERT_EQ(::truncate((dir_ / "shrinks.bin").c_str(), 1 << 20), 0);
    std::string rest = readUntilClose(fd.get(), 5s);
    EXPECT_LT(got.size() + rest.size(), content.size());
    EXPECT_TRUE(closedWithin(fd.get(), 1s)) << "the connection is still open";
    std::optional<Response> r = roundTrip(port_, "GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "small");
}

} // namespace
} // namespace dirserve::testing
