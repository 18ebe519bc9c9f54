// The short slice is what the kernel then gives the thread, and asking for it
// changes neither the thread's policy nor its nice value.
#include "base/thread_sched.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace dirserve {
namespace {

// The slice the scheduler reports for the calling thread, in ns; -1 where
// the kernel reports none.
long long reportedSlice() {
    std::ifstream in("/proc/thread-self/sched");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("se.slice", 0) == 0) {
            return std::stoll(line.substr(line.find(':') + 1));
        }
    }
    return -1;
}

TEST(ThreadSched, ShortSliceKeepsPolicyAndNice) {
    // On a thread of its own, as the loops ask it, and with a nice value
    // that the request must carry over.
    std::thread([] {
        int tid = static_cast<int>(::gettid());
        ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 5), 0);
        bool granted = askShortSlice(std::chrono::microseconds(100));
        EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);
        errno = 0;
        EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(tid)), 5);
        EXPECT_EQ(errno, 0);
        if (!granted) {
            GTEST_SKIP() << "this kernel has no slice to ask for";
        }
        long long slice = reportedSlice();
        if (slice >= 0) {
            EXPECT_EQ(slice, 100'000);
        }
    }).join();
}

} // namespace
} // namespace dirserve
