// One loop and its per-connection driver over socket pairs, without the
// server around them: how often a connection with more to do is served, that
// a long body is sent without its loop, and what a turn that fails leaves
// behind.
#include "httpserver/transport/event_loop.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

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

// One loop with what it needs around it, serving connections added to it;
// stopped and joined when it goes. Its long bodies go to at most
// senderThreads body senders.
struct OneLoop {
    explicit OneLoop(Handler& handler, int senderThreads = 1)
        : table(shuttingDown), senders(senderThreads),
          loop(handler, log, table, pool, senders, shuttingDown, destroying),
          wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        table.setLoopCount(1);
    }
    ~OneLoop() { stop(); }
    bool add(UniqueFd fd) {
        Connection* c = table.add(std::move(fd), {});
        return c != nullptr && loop.adopt(*c);
    }
    void stop() {
        if (stopped) {
            return;
        }
        stopped = true;
        destroying = true;
        std::uint64_t one = 1;
        (void)!::write(wake.get(), &one, sizeof one);
        loop.join();
    }

    std::atomic<bool> shuttingDown{false};
    std::atomic<bool> destroying{false};
    ConnectionTable table;
    WorkPool pool{1};
    BodySenders senders;
    DiagnosticLog log;
    EventLoop loop;
    UniqueFd wake;
    bool stopped = false;
};

// Notes the loop's pass at each request.
class PassCounter final : public Handler {
  public:
    void serve(Request& request, ResponseWriter& reply) override {
        ++perPass[loop->passes()];
        passAt.push_back(loop->passes());
        if (request.path == "/file") {
            reply.headers().set("Content-Length", std::to_string(fileSize));
            reply.sendFile(UniqueFd(::open(filePath.c_str(), O_RDONLY | O_CLOEXEC)), 0, fileSize);
            return;
        }
        reply.write("p");
    }
    EventLoop* loop = nullptr;
    std::map<std::uint64_t, int> perPass; // only the loop's thread, until it is joined
    std::vector<std::uint64_t> passAt;    // the same, in the order of the requests
    std::string filePath;
    std::int64_t fileSize = 0;
};

// Deadlines come in any order: the list stays in deadline order.
TEST(EventLoop, DeadlineListKeepsDeadlineOrder) {
    ConnectionList<&Connection::timer> list;
    std::vector<std::unique_ptr<Connection>> records;
    auto start = std::chrono::steady_clock::now();
    for (int ms : {30, 10, 50, 20, 20, 60, 0}) {
        records.push_back(std::make_unique<Connection>());
        records.back()->deadline = start + std::chrono::milliseconds(ms);
        records.back()->loop = ms;
        list.insertInOrder(records.back().get(), [](const Connection* a, const Connection* b) {
            return a->deadline > b->deadline;
        });
    }
    std::vector<int> order;
    for (Connection* c = list.front(); c != nullptr; c = c->timer.next) {
        order.push_back(c->loop);
    }
    EXPECT_EQ(order, (std::vector<int>{0, 10, 20, 20, 30, 50, 60}));
    EXPECT_EQ(list.size(), 7U);
    for (auto& r : records) {
        list.remove(r.get());
    }
    EXPECT_EQ(list.front(), nullptr);
}

TEST(EventLoop, ConnectionWithMoreToDoIsServedOncePerPass) {
    constexpr int kRequests = 20 * kRequestsPerTurn;
    PassCounter handler;
    OneLoop rig(handler);
    handler.loop = &rig.loop;
    ASSERT_TRUE(rig.loop.open(rig.wake.get()));

    SocketPair pair;
    ASSERT_TRUE(pair.server.valid());
    int big = 1 << 20;
    ::setsockopt(pair.client.get(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ::setsockopt(pair.server.get(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    // All of it is there before the loop first looks.
    ASSERT_TRUE(testing::sendAll(pair.client.get(), pipeline(kRequests)));
    ASSERT_TRUE(rig.add(std::move(pair.server)));
    ASSERT_TRUE(rig.loop.start());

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
    rig.stop();

    EXPECT_EQ(count, static_cast<std::size_t>(kRequests));
    int most = 0;
    for (const auto& [pass, n] : handler.perPass) {
        most = std::max(most, n);
    }
    EXPECT_LE(most, kRequestsPerTurn);
}

// Downloads a 4 MiB file, then one more request, through small socket
// buffers, and gives the loop's passes between the two requests: a body sent
// by a body sender wakes the loop only when it is out; one sent from the loop
// takes a pass for each buffer the client drains. sparse: the file is all
// hole, never read, so not in the page cache; else it is written (cached).
std::uint64_t passesDuringDownload(bool sparse, int senderThreads = 1) {
    constexpr std::int64_t kSize = 4 * 1024 * 1024;
    char name[] = "/tmp/event_loop_test_body_XXXXXX";
    UniqueFd file(::mkstemp(name));
    EXPECT_TRUE(file.valid());
    if (sparse) {
        EXPECT_EQ(::ftruncate(file.get(), kSize), 0);
    } else {
        std::string bytes(kSize, 'b');
        EXPECT_EQ(::write(file.get(), bytes.data(), bytes.size()), kSize);
    }
    file.reset();
    PassCounter handler;
    handler.filePath = name;
    handler.fileSize = kSize;
    OneLoop rig(handler, senderThreads);
    handler.loop = &rig.loop;
    EXPECT_TRUE(rig.loop.open(rig.wake.get()));

    SocketPair pair;
    EXPECT_TRUE(pair.server.valid());
    // Small buffers: the socket fills a hundred times and more.
    int small = 16 * 1024;
    ::setsockopt(pair.server.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(pair.client.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    EXPECT_TRUE(testing::sendAll(pair.client.get(), "GET /file HTTP/1.1\r\nHost: x\r\n\r\n"
                                                    "GET /p HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(rig.add(std::move(pair.server)));
    EXPECT_TRUE(rig.loop.start());

    // A reader slower than the loop, so that the socket fills between reads
    // however quickly the loop comes back to it.
    std::string replies;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         !replies.ends_with("\r\n\r\np") && std::chrono::steady_clock::now() < until;) {
        replies += testing::readExactly(pair.client.get(), 65536, 50ms);
        std::this_thread::sleep_for(1ms);
    }
    rig.stop();
    ::unlink(name);

    EXPECT_TRUE(replies.ends_with("\r\n\r\np")) << replies.size();
    std::size_t head = replies.find("\r\n\r\n");
    EXPECT_NE(head, std::string::npos);
    std::size_t second = replies.find("HTTP/1.1 200", head + 4 + kSize);
    EXPECT_EQ(second, head + 4 + kSize);
    EXPECT_EQ(handler.passAt.size(), 2u);
    return handler.passAt.size() == 2 ? handler.passAt[1] - handler.passAt[0] : 0;
}

// A long body whose reads are not cached (they could be slow) is sent by a
// body sender: the loop is not woken for each buffer, and serves the next
// request once the body is out.
TEST(EventLoop, LongBodyIsSentWithoutItsLoop) {
    EXPECT_LE(passesDuringDownload(true), 3u) << "the loop was woken while the body was being sent";
}

// One whose bytes are in the page cache costs the loop no more than any
// other turn, and is sent from it.
TEST(EventLoop, CachedLongBodyIsSentFromItsLoop) {
    EXPECT_GT(passesDuringDownload(false), 10u) << "the body was sent away from its loop";
}

// With no sender thread to take it, a long body not cached is sent from its
// loop, a turn at a time, and the next request is served once it is out.
TEST(EventLoop, LongBodyWithoutASenderIsSentFromItsLoop) {
    EXPECT_GT(passesDuringDownload(true, 0), 10u) << "the body was not sent from its loop";
}

// A host whose shutdown query fails once when armed, as an allocation in the
// middle of a turn can.
class FailingHost final : public ConnectionHost {
  public:
    bool enter(Connection&, Lifecycle) override { return true; }
    void sendingLong(Connection&, bool) override {}
    bool shuttingDown() const override {
        if (armed) {
            armed = false;
            throw std::bad_alloc();
        }
        return false;
    }
    void runElsewhere(Connection&, std::unique_ptr<ReplyWork> work, const HeaderMap&) override {
        handed = std::move(work);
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
