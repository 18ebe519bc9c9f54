#include "httpserver/diagnostic_log.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace dirserve::http {
namespace {

// A log line to a pipe whose reader is gone ends the process by SIGPIPE, even
// when the writing thread blocks that signal (as connection threads do).
TEST(DiagnosticLogDeathTest, ClosedPipeEndsProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            int p[2];
            if (::pipe(p) != 0) {
                ::_exit(3);
            }
            ::close(p[0]);
            // This thread keeps the default action for SIGPIPE.
            std::thread other([] { std::this_thread::sleep_for(std::chrono::seconds(5)); });
            other.detach();
            sigset_t pipeSignal;
            sigemptyset(&pipeSignal);
            sigaddset(&pipeSignal, SIGPIPE);
            ::pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
            DiagnosticLog(p[1]).write("http: something");
            std::this_thread::sleep_for(std::chrono::seconds(2));
            ::_exit(0);
        },
        ::testing::KilledBySignal(SIGPIPE), "");
}

} // namespace
} // namespace dirserve::http
