// A long body's owner away from its loop, driven by hand as a body sender
// and a loop would drive it: the turns it sends, the way it comes back, and
// the connection's "sending a long body from its loop" as the table records
// it meanwhile.
#include "httpserver/transport/long_body.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "httpserver/transport/connection_table.h"
#include "httpserver/transport/turn_runner.h"
#include "support/http_client.h"

namespace dirserve::http {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kFileSize = 4 * 1024 * 1024;

// Serves /file from a file that is all hole, never read and so never in the
// page cache (its body leaves the loop), and anything else as "p".
class SparseFile final : public Handler {
  public:
    SparseFile() {
        char name[] = "/tmp/long_body_test_XXXXXX";
        UniqueFd file(::mkstemp(name));
        path = name;
        EXPECT_TRUE(file.valid());
        EXPECT_EQ(::ftruncate(file.get(), kFileSize), 0);
    }
    ~SparseFile() override { ::unlink(path.c_str()); }
    void serve(Request& request, ResponseWriter& reply) override {
        if (request.path == "/file") {
            reply.headers().set("Content-Length", std::to_string(kFileSize));
            reply.sendFile(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), 0, kFileSize);
            return;
        }
        reply.write("p");
    }
    std::string path;
};

// The loop's side: the table that counts the connection, and the inbox the
// body comes back to.
class Loop final : public ConnectionHost, public JobInbox {
  public:
    Loop() : table(stopping) { table.setLoopCount(1); }
    bool enter(Connection& c, Lifecycle state) override { return table.enter(c, state); }
    void sendingLong(Connection& c, bool on) override { table.sendingLong(c, on); }
    bool shuttingDown() const override { return false; }
    void runElsewhere(Connection&, std::unique_ptr<ReplyWork>, const HeaderMap&) override {
        ADD_FAILURE() << "no reply is produced elsewhere here";
    }
    void post(std::unique_ptr<LoopJob> job) noexcept override { back = std::move(job); }

    std::atomic<bool> stopping{false};
    ConnectionTable table;
    std::unique_ptr<LoopJob> back;
};

// One connection on the loop, through small socket buffers, that has asked
// for the file and one more reply.
struct Download {
    Download() : runner(handler, log) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        client.reset(fds[1]);
        int small = 16 * 1024;
        ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        conn = loop.table.add(UniqueFd(fds[0]), {});
        EXPECT_NE(conn, nullptr);
        EXPECT_TRUE(testing::sendAll(client.get(), "GET /file HTTP/1.1\r\nHost: x\r\n\r\n"
                                                   "GET /p HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    int fd() const { return conn->fd.get(); }

    // Turns on the loop until one hands the body away.
    ConnectionWait untilSentAway() {
        ConnectionWait w;
        for (int turn = 0; turn < 4 && !w.sendAway && !w.closed; ++turn) {
            w = runner.resume(*conn, fd(), loop);
        }
        return w;
    }

    // What the sender does as the socket drains, until the body is over;
    // the client reads meanwhile. Counts the turns that found the socket
    // full.
    int sendUntilOver(AwayBody& body) {
        int full = 0;
        for (auto until = std::chrono::steady_clock::now() + 10s;
             std::chrono::steady_clock::now() < until;) {
            AwayBody::Step step = body.send();
            if (step == AwayBody::Step::over) {
                break;
            }
            full += step == AwayBody::Step::writable ? 1 : 0;
            received += testing::readExactly(client.get(), 65536, 1ms);
        }
        return full;
    }

    // The sender is done with the body: it goes back to the loop, which
    // resumes the connection with it.
    ConnectionWait comeBack(std::unique_ptr<AwayBody> away) {
        AwayBody* done = away.get();
        done->finished(std::move(away));
        ConnectionWait w;
        w.closed = true;
        EXPECT_NE(loop.back, nullptr);
        if (loop.back != nullptr) {
            w = loop.back->resume(runner, loop);
            loop.back.reset();
        }
        return w;
    }

    SparseFile handler;
    DiagnosticLog log;
    TurnRunner runner;
    Loop loop;
    Connection* conn = nullptr;
    UniqueFd client;
    std::string received;
};

// The body goes to its owner, is sent turn by turn away from the loop (which
// does not count it as its own meanwhile), and once it is back the
// connection goes on with the request after it.
TEST(LongBody, IsSentAwayThenTheConnectionGoesOn) {
    Download d;
    ASSERT_TRUE(d.untilSentAway().sendAway);
    EXPECT_FALSE(d.conn->sendingLong()) << "a body sent away is not sent from the loop";
    std::unique_ptr<LongBody> body = d.runner.handOverLongBody(*d.conn, d.fd(), d.loop);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->socket(), d.fd());
    EXPECT_EQ(&body->connection(), d.conn);

    std::unique_ptr<AwayBody> away = std::move(body);
    EXPECT_GT(d.sendUntilOver(*away), 0) << "the small socket never filled";
    EXPECT_EQ(static_cast<LongBody&>(*away).sent(), OutputQueue::Sent::all);
    ConnectionWait w = d.comeBack(std::move(away));
    EXPECT_FALSE(w.closed);
    EXPECT_FALSE(w.sendAway);
    EXPECT_FALSE(d.conn->sendingLong());
    // The next reply may wait behind the body's last bytes, as the loop
    // would, for the client to read them.
    for (auto until = std::chrono::steady_clock::now() + 5s;
         !d.received.ends_with("\r\n\r\np") && std::chrono::steady_clock::now() < until;) {
        d.received += testing::readExactly(d.client.get(), 65536, 10ms);
        if (w.interest == ConnectionWait::Interest::writable) {
            w = d.runner.resume(*d.conn, d.fd(), d.loop);
        }
    }
    std::size_t head = d.received.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    EXPECT_EQ(d.received.find("HTTP/1.1 200", head + 4), head + 4 + kFileSize);
    EXPECT_TRUE(d.received.ends_with("\r\n\r\np"));
}

// A body handed back before any send (its sender had no room for it, or
// could not watch its socket) waits on the loop for the socket to drain,
// counted meanwhile as sending from the loop, and is then handed away
// again.
TEST(LongBody, HandedBackUnsentWaitsOnItsLoopThenGoesAwayAgain) {
    Download d;
    ASSERT_TRUE(d.untilSentAway().sendAway);
    std::unique_ptr<AwayBody> away = d.runner.handOverLongBody(*d.conn, d.fd(), d.loop);
    ASSERT_NE(away, nullptr);
    EXPECT_EQ(static_cast<LongBody&>(*away).sent(), OutputQueue::Sent::blocked);
    ConnectionWait w = d.comeBack(std::move(away));
    EXPECT_FALSE(w.closed);
    EXPECT_FALSE(w.sendAway);
    EXPECT_EQ(w.interest, ConnectionWait::Interest::writable);
    EXPECT_TRUE(d.conn->sendingLong());

    w = d.runner.resume(*d.conn, d.fd(), d.loop);
    EXPECT_TRUE(w.sendAway) << "the body stayed on the loop";
    EXPECT_FALSE(d.conn->sendingLong());
}

} // namespace
} // namespace dirserve::http
