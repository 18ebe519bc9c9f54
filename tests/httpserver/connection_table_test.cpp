// The connection table's view for the shutdown: which connections it cuts,
// on the clock it is given; and where it places new connections.
#include "httpserver/transport/connection_table.h"

#include <sys/socket.h>

#include <atomic>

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
    Connection* fresh = table.add(socketEnd(), -1);
    Connection* idle = table.add(socketEnd(), -1);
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
    Connection* download = table.add(socketEnd(), 3);
    ASSERT_NE(download, nullptr);
    Connection* beside = table.add(socketEnd(), 3);
    ASSERT_NE(beside, nullptr);
    EXPECT_EQ(beside->loop, download->loop);

    download->sendingLong = true;
    table.sendingLong(*download, true);
    Connection* later = table.add(socketEnd(), 3);
    ASSERT_NE(later, nullptr);
    EXPECT_NE(later->loop, download->loop);

    later->sendingLong = true;
    table.sendingLong(*later, true);
    Connection* anywhere = table.add(socketEnd(), 3);
    ASSERT_NE(anywhere, nullptr);
    EXPECT_EQ(anywhere->loop, download->loop) << "every loop is busy: the usual rule";

    // The long body's connection goes: its loop counts as free again.
    std::unique_ptr<Connection> gone = table.remove(*download);
    Connection* after = table.add(socketEnd(), 3);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->loop, gone->loop);
}

} // namespace
} // namespace dirserve::http
