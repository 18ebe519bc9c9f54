// One loop and its per-connection driver over socket pairs, without the
// server around them: how often a connection with more to do is served, and
// what a turn that fails leaves behind.
#include "httpserver/transport/event_loop.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "httpserver/transport/collected_reply.h"
#include "support/http_client.h"

namespace dirserve::http {
namespace {

using namespace std::chrono_literals;

struct SocketPair {
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0) {
            server.reset(fds[0]);
            client.reset(fds[1]);
        }
    }
    UniqueFd server;
    UniqueFd client;
};

std::string pipeline(int count) {
    std::string requests;
    for (int i = 0; i < count; ++i) {
        requests += "GET /p HTTP/1.1\r\nHost: x\r\n\r\n";
    }
    return requests;
}

// Notes the loop's pass at each request.
class PassCounter final : public Handler {
  public:
    void serve(Request&, ResponseWriter& reply) override {
        ++perPass[loop->passes()];
        reply.write("p");
    }
    EventLoop* loop = nullptr;
    std::map<std::uint64_t, int> perPass; // only the loop's thread, until it is joined
};

TEST(EventLoop, ConnectionWithMoreToDoIsServedOncePerPass) {
    constexpr int kRequests = 20 * kRequestsPerTurn;
    std::atomic<bool> shuttingDown{false};
    std::atomic<bool> destroying{false};
    ConnectionTable table(shuttingDown);
    table.setLoopCount(1);
    WorkPool pool(1);
    BodySenders senders(1);
    PassCounter handler;
    DiagnosticLog log;
    EventLoop loop(handler, log, table, pool, senders, shuttingDown, destroying);
    handler.loop = &loop;
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    ASSERT_TRUE(loop.open(wake.get()));

    SocketPair pair;
    ASSERT_TRUE(pair.server.valid());
    int big = 1 << 20;
    ::setsockopt(pair.client.get(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ::setsockopt(pair.server.get(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    // All of it is there before the loop first looks.
    ASSERT_TRUE(testing::sendAll(pair.client.get(), pipeline(kRequests)));
    Connection* c = table.add(std::move(pair.server), -1);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(loop.adopt(*c));
    ASSERT_TRUE(loop.start());

    std::string replies;
    const std::string one = "\r\n\r\np";
    std::size_t count = 0;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         count < kRequests && std::chrono::steady_clock::now() < until;) {
        std::string more = testing::readExactly(pair.client.get(), 1, 100ms);
        replies += more;
        for (std::size_t at = replies.find(one); at != std::string::npos; at = replies.find(one)) {
            ++count;
            replies.erase(0, at + one.size());
        }
    }
    destroying = true;
    std::uint64_t one8 = 1;
    ASSERT_EQ(::write(wake.get(), &one8, sizeof one8), 8);
    loop.join();

    EXPECT_EQ(count, static_cast<std::size_t>(kRequests));
    int most = 0;
    for (const auto& [pass, n] : handler.perPass) {
        most = std::max(most, n);
    }
    EXPECT_LE(most, kRequestsPerTurn);
}

// A host whose shutdown query fails once when armed, as an allocation in the
// middle of a turn can.
class FailingHost final : public ConnectionHost {
  public:
    bool enter(Lifecycle) override { return true; }
    bool shuttingDown() const override {
        if (armed) {
            armed = false;
            throw std::bad_alloc();
        }
        return false;
    }
    bool runElsewhere(std::unique_ptr<ReplyWork>& work, const HeaderMap&) override {
        handed = std::move(work);
        return true;
    }
    mutable bool armed = false;
    std::unique_ptr<ReplyWork> handed;
};

class ElsewhereOrHere final : public Handler {
  public:
    void serve(Request& request, ResponseWriter& reply) override {
        if (request.path == "/elsewhere") {
            struct Nothing final : ReplyWork {
                void run(ResponseWriter&) override {}
            };
            reply.writeElsewhere(std::make_unique<Nothing>());
            return;
        }
        reply.write("fresh");
    }
};

TEST(ConnectionTurn, FailedTurnLeavesNothingForTheNextRequest) {
    ElsewhereOrHere handler;
    DiagnosticLog log;
    TurnRunner driver(handler, log);
    FailingHost host;

    SocketPair first;
    Connection firstState;
    ASSERT_TRUE(testing::sendAll(first.client.get(), "GET /elsewhere HTTP/1.1\r\nHost: x\r\n\r\n"));
    ConnectionWait w = driver.resume(firstState, first.server.get(), host);
    ASSERT_FALSE(w.closed);
    ASSERT_NE(host.handed, nullptr);
    {
        HeaderMap none;
        CollectedReply stale(none);
        stale.write("stale");
        host.armed = true;
        EXPECT_THROW(driver.complete(firstState, first.server.get(), host, &stale), std::bad_alloc);
    }

    SocketPair second;
    Connection secondState;
    ASSERT_TRUE(testing::sendAll(second.client.get(), "GET /x HTTP/1.1\r\nHost: x\r\n\r\n"));
    w = driver.resume(secondState, second.server.get(), host);
    EXPECT_FALSE(w.closed);
    std::string reply = testing::readExactly(second.client.get(), 4096, 200ms);
    EXPECT_NE(reply.find("\r\n\r\nfresh"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("stale"), std::string::npos) << reply;
}

} // namespace
} // namespace dirserve::http
