/*
 * Checks that StopSignals, once started, hands SIGTERM and SIGINT sent to this process to wait()
 * instead of letting them end it.
 */
#include "stop_signals.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace dirserve::launcher {
namespace {

TEST(StopSignals, SignalsAreQueuedInsteadOfEndingTheProcess) {
    StopSignals signals = StopSignals::start();
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    EXPECT_EQ(signals.wait(), SIGTERM);
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    EXPECT_EQ(signals.wait(), SIGINT);
}

} // namespace
} // namespace dirserve::launcher
