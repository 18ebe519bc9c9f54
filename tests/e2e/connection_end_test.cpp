// How the real binary ends a connection whose exchange went wrong partway: a
// file that shrinks while its reply is being sent, and a request whose large
// body is never read.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/server_process.h"

namespace dirserve::testing {
namespace {

using Clock = std::chrono::steady_clock;

class ConnectionEndE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        dir.write("note", "hello\n");
        server.emplace(dir.path());
        port = server->waitForPort();
        ASSERT_GT(port, 0) << server->stderrText();
    }

    TempDir dir;
    std::optional<ServerProcess> server;
    int port = 0;
};

// The file is cut down while most of its reply still waits in the server for
// a client that has stopped reading. The body then comes out shorter than its
// Content-Length, so the connection must end right after it: a client that
// waits for the rest would otherwise wait for ever on an open connection.
TEST_F(ConnectionEndE2E, FileShrinkingDuringItsReplyEndsTheConnection) {
    constexpr off_t kSize = 64 << 20;
    constexpr off_t kCut = 4 << 20;
    const std::string path = dir / "big";
    {
        UniqueFd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(f.valid());
        ASSERT_EQ(::ftruncate(f.get(), kSize), 0); // sparse
    }
    // A small window and Ethernet-sized segments: the server's send buffer
    // stays small, so that far less than kCut has left the server when the
    // file is cut.
    UniqueFd fd = connectWithReceiveBuffer(port, 8192, 1460);
    ASSERT_TRUE(fd.valid());
    // Kept alive: only the short body may end the connection.
    ASSERT_TRUE(sendAll(fd.get(), "GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got = readExactly(fd.get(), 4096, 5s);
    std::size_t headEnd = got.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << got.substr(0, 200);
    ASSERT_NE(got.find("\r\nContent-Length: " + std::to_string(kSize) + "\r\n"), std::string::npos)
        << got.substr(0, headEnd);
    std::this_thread::sleep_for(100ms); // the socket is full, the rest waits
    ASSERT_EQ(::truncate(path.c_str(), kCut), 0);

    got += readUntilClose(fd.get(), 5s);
    // The read stopped at the end of the stream, not at its limit with the
    // connection still open.
    EXPECT_TRUE(closedWithin(fd.get(), 0ms)) << "the connection stayed open after the short body";
    EXPECT_EQ(got.size() - headEnd - 4, static_cast<std::size_t>(kCut));
}

// A request announcing a large body and waiting for "100 Continue" gets its
// reply at once, without the body being read; the server then stops sending
// and must leave the client's input unread until it closes. A server that
// read and dropped it instead would close once it had dropped its fill, with
// input arriving still: the client's sends then fail with a reset, which can
// also destroy the reply before the client has read it.
TEST_F(ConnectionEndE2E, UnreadBodyIsLeftUnreadUntilTheClose) {
    Client client(port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("POST /note HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                            "Content-Length: 1000000000\r\n\r\n"));
    std::optional<Response> r = client.read(true, 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_EQ(r->body, "hello\n");
    EXPECT_TRUE(closedWithin(client.fd(), 2s)); // the server stopped sending

    // The body after all, for 200 ms: well within the time the server waits
    // before it closes (500 ms), and long enough to send far more than the
    // socket buffers and what a draining close reads (1 MiB).
    const std::string piece(64 * 1024, 'b');
    std::size_t sent = 0;
    int error = 0;
    auto until = Clock::now() + 200ms;
    while (error == 0 && Clock::now() < until) {
        ssize_t n = ::send(client.fd(), piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            pollfd p{client.fd(), POLLOUT, 0};
            ::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0)));
        } else if (errno != EINTR) {
            error = errno;
        }
    }
    EXPECT_EQ(error, 0) << std::strerror(error) << " after " << sent << " bytes";
    EXPECT_GT(sent, 0u);
}

} // namespace
} // namespace dirserve::testing
