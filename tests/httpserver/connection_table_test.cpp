// The connection table's view for the shutdown: which connections it cuts,
// on the clock it is given; and where it places new connections.
#include "httpserver/transport/connection_table.h"

#include <sys/socket.h>

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

namespace dirserve::http {
namespace {

UniqueFd socketEnd() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return UniqueFd();
    }
    ::close(fds[1]);
    return UniqueFd(fds[0]);
}

// A new connection is spared while its second is within five of the current
// one, whatever the time of day does meanwhile: the table reads only the
// clock it was given (by default the steady one).
TEST(ConnectionTable, NewConnectionIsCutOnlyAfterItsGrace) {
    std::atomic<bool> shuttingDown{true};
    std::int64_t now = 1000;
    ConnectionTable table(shuttingDown, [&now] { return now; });
    table.setLoopCount(1);
    shuttingDown = false;
    Connection* fresh = table.add(socketEnd(), {-1});
    Connection* idle = table.add(socketEnd(), {-1});
    ASSERT_NE(fresh, nullptr);
    ASSERT_NE(idle, nullptr);
    ASSERT_TRUE(table.enter(*idle, Lifecycle::idle));
    shuttingDown = true;

    now = 1005;
    EXPECT_TRUE(table.closeIdle());
    EXPECT_EQ(idle->lifecycle.load(), Lifecycle::cut);
    EXPECT_EQ(fresh->lifecycle.load(), Lifecycle::fresh);
    now = 1006;
    EXPECT_FALSE(table.closeIdle());
    EXPECT_EQ(fresh->lifecycle.load(), Lifecycle::cut);
}

TEST(ConnectionTable, DefaultClockIsTheSteadyOne) {
    std::int64_t before = steadySecond();
    timespec ts{};
    ASSERT_EQ(::clock_gettime(CLOCK_MONOTONIC, &ts), 0);
    std::int64_t after = steadySecond();
    EXPECT_LE(before, ts.tv_sec);
    EXPECT_LE(ts.tv_sec, after);
}

// New connections from one CPU share a loop, unless that loop is sending a
// long body from its thread and another loop is not; once no loop is free
// of long bodies, or the body has ended, placement is as before.
TEST(ConnectionTable, NewConnectionsPassOverLoopsSendingLongBodies) {
    std::atomic<bool> shuttingDown{false};
    ConnectionTable table(shuttingDown);
    table.setLoopCount(2);
    Connection* download = table.add(socketEnd(), {3});
    ASSERT_NE(download, nullptr);
    Connection* beside = table.add(socketEnd(), {3});
    ASSERT_NE(beside, nullptr);
    EXPECT_EQ(beside->loop, download->loop);

    table.sendingLong(*download, true);
    Connection* later = table.add(socketEnd(), {3});
    ASSERT_NE(later, nullptr);
    EXPECT_NE(later->loop, download->loop);

    table.sendingLong(*later, true);
    Connection* anywhere = table.add(socketEnd(), {3});
    ASSERT_NE(anywhere, nullptr);
    EXPECT_EQ(anywhere->loop, download->loop) << "every loop is busy: the usual rule";

    // The long body's connection goes: its loop counts as free again.
    std::unique_ptr<Connection> gone = table.remove(*download);
    Connection* after = table.add(socketEnd(), {3});
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->loop, gone->loop);
}

// Its loop tells the table each turn what the connection does: a long body
// told twice is counted once, and told ended once the loop is free of it.
TEST(ConnectionTable, LongBodyIsCountedOnceHoweverOftenItIsTold) {
    std::atomic<bool> shuttingDown{false};
    ConnectionTable table(shuttingDown);
    table.setLoopCount(2);
    Connection* download = table.add(socketEnd(), {3});
    ASSERT_NE(download, nullptr);
    table.sendingLong(*download, true);
    table.sendingLong(*download, true);
    EXPECT_TRUE(download->sendingLong());
    table.sendingLong(*download, false);
    EXPECT_FALSE(download->sendingLong());
    Connection* beside = table.add(socketEnd(), {3});
    ASSERT_NE(beside, nullptr);
    EXPECT_EQ(beside->loop, download->loop) << "the loop still counts a long body";
}

// A loop awake in one pass for tens of milliseconds gets no new connections
// while another loop is free; a short pass, or a wait for events however
// long, changes nothing; with every loop held the usual rule places them.
TEST(ConnectionTable, NewConnectionsPassOverLoopsHeldInOnePass) {
    using std::chrono::milliseconds;
    std::atomic<bool> shuttingDown{false};
    ConnectionTable table(shuttingDown);
    LoopActivity first;
    LoopActivity second;
    table.setLoops({&first, &second});
    const auto t0 = std::chrono::steady_clock::now();

    Connection* held = table.add(socketEnd(), {3}, t0);
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(held->loop, 0);
    first.awake(1); // serving it, and never coming back
    Connection* soon = table.add(socketEnd(), {3}, t0 + milliseconds(1));
    ASSERT_NE(soon, nullptr);
    EXPECT_EQ(soon->loop, 0) << "a pass of a millisecond is no long call";
    Connection* later = table.add(socketEnd(), {3}, t0 + milliseconds(40));
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(later->loop, 1);

    // The second loop has woken since it was last read, 40 ms ago: it may
    // have been awake all that time, so it counts as held as well.
    second.awake(1);
    Connection* anywhere = table.add(socketEnd(), {3}, t0 + milliseconds(80));
    ASSERT_NE(anywhere, nullptr);
    EXPECT_EQ(anywhere->loop, 0) << "every loop is held: the usual rule";

    // The first loop waits for events again, however long that lasts.
    first.waiting(1);
    Connection* back = table.add(socketEnd(), {3}, t0 + milliseconds(500));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->loop, 0);
    Connection* still = table.add(socketEnd(), {4}, t0 + milliseconds(501));
    ASSERT_NE(still, nullptr);
    EXPECT_EQ(still->loop, 0) << "the second loop is still held";

    // It moves on: free again from the next reading.
    second.awake(2);
    Connection* moved = table.add(socketEnd(), {5}, t0 + milliseconds(502));
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->loop, 1);
}

// Connections whose clients run beside the server fill the first loops
// only, unless all of those are held; the others may go to any loop.
TEST(ConnectionTable, ClientsBesideTheServerGetTheFirstLoops) {
    using std::chrono::milliseconds;
    std::atomic<bool> shuttingDown{false};
    ConnectionTable table(shuttingDown);
    LoopActivity loops[4];
    table.setLoops({&loops[0], &loops[1], &loops[2], &loops[3]}, 2);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<int> beside(4, 0);
    for (int i = 0; i < 32; ++i) {
        Connection* c = table.add(socketEnd(), {i % 8, true}, t0);
        ASSERT_NE(c, nullptr);
        ++beside[static_cast<std::size_t>(c->loop)];
    }
    EXPECT_EQ(beside, (std::vector<int>{16, 16, 0, 0}));
    std::vector<int> away(4, 0);
    for (int i = 0; i < 32; ++i) {
        Connection* c = table.add(socketEnd(), {i % 8, false}, t0);
        ASSERT_NE(c, nullptr);
        ++away[static_cast<std::size_t>(c->loop)];
    }
    EXPECT_EQ(away, (std::vector<int>{0, 0, 16, 16})) << "the emptier loops first";

    loops[0].awake(1);
    loops[1].awake(1);
    (void)table.add(socketEnd(), {0, false}, t0 + milliseconds(1));
    Connection* c = table.add(socketEnd(), {0, true}, t0 + milliseconds(50));
    ASSERT_NE(c, nullptr);
    EXPECT_GE(c->loop, 2) << "the first loops are held";
}

TEST(ConnectionTable, ClientsBesideTheServerPassOverFirstLoopsSendingLongBodies) {
    std::atomic<bool> shuttingDown{false};
    ConnectionTable table(shuttingDown);
    table.setLoops({nullptr, nullptr, nullptr, nullptr}, 2);
    for (int i = 0; i < 2; ++i) {
        Connection* download = table.add(socketEnd(), {3, true});
        ASSERT_NE(download, nullptr);
        EXPECT_EQ(download->loop, i);
        table.sendingLong(*download, true);
    }
    Connection* c = table.add(socketEnd(), {3, true});
    ASSERT_NE(c, nullptr);
    EXPECT_GE(c->loop, 2);
}

} // namespace
} // namespace dirserve::http
