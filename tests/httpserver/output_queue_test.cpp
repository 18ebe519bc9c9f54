// The output queue over a socket pair with room for far more than a turn's
// budget: what one turn sends, and that the rest follows in later turns.
#include "httpserver/transport/output_queue.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/unique_fd.h"

namespace dirserve::http {
namespace {

constexpr std::size_t kBudget = 64 * 1024;
constexpr int kSocketBuffer = 4 * 1024 * 1024;

class OutputQueueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
        server_.reset(pair[0]);
        client_.reset(pair[1]);
        // Forced past the system's cap when allowed (as root), else as large as
        // it gets; either holds several budgets.
        if (::setsockopt(server_.get(), SOL_SOCKET, SO_SNDBUFFORCE, &kSocketBuffer,
                         sizeof kSocketBuffer) != 0) {
            ::setsockopt(server_.get(), SOL_SOCKET, SO_SNDBUF, &kSocketBuffer,
                         sizeof kSocketBuffer);
        }
        char name[] = "/tmp/output_queue_test_XXXXXX";
        file_.reset(::mkstemp(name));
        ASSERT_TRUE(file_.valid());
        handedOver_.reset(::open(name, O_RDONLY | O_CLOEXEC));
        ::unlink(name);
        content_.resize(1024 * 1024);
        for (std::size_t i = 0; i < content_.size(); ++i) {
            content_[i] = static_cast<char>('a' + (i * 7) % 26);
        }
        ASSERT_EQ(::write(file_.get(), content_.data(), content_.size()),
                  static_cast<ssize_t>(content_.size()));
    }

    // Everything the client can read now.
    std::string drain() {
        std::string got;
        char buf[65536];
        ssize_t n;
        while ((n = ::recv(client_.get(), buf, sizeof buf, 0)) > 0) {
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }

    // Sends one budget's turn after another until nothing is kept, adding
    // what the client reads to got and counting the turns; no turn sends more
    // than the budget.
    void sendTurnByTurn(OutputQueue& queue, std::string& got, int& turns) {
        while (!queue.empty()) {
            queue.beginTurn(server_.get(), kBudget);
            ASSERT_NE(queue.send(), OutputQueue::Sent::failed);
            std::string more = drain();
            EXPECT_LE(more.size(), kBudget);
            got += more;
            ASSERT_LT(++turns, 100);
        }
    }

    UniqueFd server_;
    UniqueFd client_;
    UniqueFd file_;
    UniqueFd handedOver_; // the same file, to hand to the queue
    std::string content_;
};

// A reply's last bytes, gathered from pieces, that the turn's budget cuts
// short, at every byte: what the socket did not take is kept from where the
// send stopped, and the next reply, written behind it, follows it in order.
TEST_F(OutputQueueTest, WriteCutShortKeepsTheRestFromWhereTheSendStopped) {
    const std::string pieces[] = {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", "first",
                                  "-second"};
    const std::string next = "HTTP/1.1 404 Not Found\r\n\r\n";
    const std::string reply = pieces[0] + pieces[1] + pieces[2];
    for (std::size_t budget = 1; budget < reply.size(); ++budget) {
        OutputQueue queue;
        queue.beginTurn(server_.get(), budget);
        ReplyBytes last;
        last.last = true;
        for (const std::string& piece : pieces) {
            last.parts[static_cast<std::size_t>(last.count++)] =
                ::iovec{const_cast<char*>(piece.data()), piece.size()};
        }
        ASSERT_TRUE(queue.bytes(last));
        ASSERT_TRUE(queue.write(next));
        std::string got = drain();
        EXPECT_EQ(got.size(), budget);
        int turns = 1;
        sendTurnByTurn(queue, got, turns);
        EXPECT_EQ(got, reply + next) << "cut after " << budget << " bytes";
    }
}

// Borrowed from the caller, whose descriptor may close once the region is
// handed on: read into memory at once, then sent one budget per turn.
TEST_F(OutputQueueTest, BorrowedFileRegionIsReadAtOnceAndSentOneBudgetPerTurn) {
    OutputQueue queue;
    queue.beginTurn(server_.get(), kBudget);
    ASSERT_EQ(queue.region({RegionFile::borrowed(file_.get()), 0,
                            static_cast<std::int64_t>(content_.size())}),
              static_cast<std::int64_t>(content_.size()));
    file_.reset();
    EXPECT_FALSE(queue.longBody());
    std::string got;
    int turns = 0;
    sendTurnByTurn(queue, got, turns);
    EXPECT_EQ(turns, static_cast<int>(content_.size() / kBudget));
    EXPECT_TRUE(got == content_);
}

// Handed over and longer than a turn: kept whole, then sent from the file
// one budget per turn.
TEST_F(OutputQueueTest, HandedOverFileRegionIsALongBodySentOneBudgetPerTurn) {
    OutputQueue queue;
    queue.beginTurn(server_.get(), kBudget);
    ASSERT_EQ(queue.region({RegionFile::handed(std::move(handedOver_)), 0,
                            static_cast<std::int64_t>(content_.size())}),
              static_cast<std::int64_t>(content_.size()));
    EXPECT_TRUE(queue.longBody());
    EXPECT_EQ(drain(), "");
    std::string got;
    int turns = 0;
    sendTurnByTurn(queue, got, turns);
    EXPECT_EQ(turns, static_cast<int>(content_.size() / kBudget));
    EXPECT_TRUE(got == content_);
    EXPECT_FALSE(queue.shortBody());
}

// A body is long by its own length, not by what is left of the turn it is
// written in: one of less than a turn behind a reply that spent most of the
// turn is sent on in the next turn like any other.
TEST_F(OutputQueueTest, ABodyIsLongByItsLengthNotByWhatIsLeftOfTheTurn) {
    OutputQueue queue;
    queue.beginTurn(server_.get(), kBudget);
    const std::string first(kBudget - 1000, 'f');
    ASSERT_TRUE(queue.write(first));
    const auto length = static_cast<std::int64_t>(kBudget / 2);
    ASSERT_EQ(queue.region({RegionFile::handed(std::move(handedOver_)), 0, length}), length);
    EXPECT_FALSE(queue.longBody());
    std::string got = drain();
    int turns = 0;
    sendTurnByTurn(queue, got, turns);
    EXPECT_TRUE(got == first + content_.substr(0, static_cast<std::size_t>(length)));
}

} // namespace
} // namespace dirserve::http
