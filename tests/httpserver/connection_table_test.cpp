// The connection table's view for the shutdown: which connections it cuts,
// on the clock it is given.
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
    EXPECT_EQ(idle->lifecycle.load(), kCut);
    EXPECT_EQ(fresh->lifecycle.load(), static_cast<int>(Lifecycle::fresh));
    now = 1006;
    EXPECT_FALSE(table.closeIdle());
    EXPECT_EQ(fresh->lifecycle.load(), kCut);
}

TEST(ConnectionTable, DefaultClockIsTheSteadyOne) {
    std::int64_t before = steadySecond();
    timespec ts{};
    ASSERT_EQ(::clock_gettime(CLOCK_MONOTONIC, &ts), 0);
    std::int64_t after = steadySecond();
    EXPECT_LE(before, ts.tv_sec);
    EXPECT_LE(ts.tv_sec, after);
}

} // namespace
} // namespace dirserve::http
