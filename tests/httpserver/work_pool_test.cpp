// The work pool: it grows past any small number of jobs that wait, keeps
// to its bound, and its idle threads end and are joined.
#include "httpserver/transport/work_pool.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/gate.h"

namespace dirserve::http {
namespace {

using namespace std::chrono_literals;
using testing::Gate;

// Jobs that wait until the gate opens, as calls hung on a share do.
class GatedJob final : public PoolJob {
  public:
    GatedJob(Gate& gate, std::atomic<int>& started, std::atomic<int>& done)
        : gate_(gate), started_(started), done_(done) {}
    void run() override {
        ++started_;
        gate_.waitOpen(10s);
    }
    void finished(std::unique_ptr<PoolJob> self) override {
        std::atomic<int>& done = done_;
        self.reset(); // this job is gone from here on
        ++done;
    }

  private:
    Gate& gate_;
    std::atomic<int>& started_;
    std::atomic<int>& done_;
};

template <typename Predicate> bool eventually(Predicate p) {
    for (auto until = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < until;) {
        if (p()) {
            return true;
        }
        std::this_thread::sleep_for(2ms);
    }
    return p();
}

TEST(WorkPool, WaitingJobsGetAThreadEachUpToTheBoundThenWaitTheirTurn) {
    Gate gate;
    std::atomic<int> started{0};
    std::atomic<int> done{0};
    WorkPool pool(12, 50ms);
    for (int i = 0; i < 16; ++i) {
        std::unique_ptr<PoolJob> job = std::make_unique<GatedJob>(gate, started, done);
        ASSERT_TRUE(pool.submit(job));
    }
    // Twelve run at once, though each of them waits; four wait for a thread.
    EXPECT_TRUE(eventually([&] { return started == 12; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(started, 12);
    EXPECT_EQ(pool.threads(), 12);
    gate.open();
    EXPECT_TRUE(eventually([&] { return done == 16; }));
    // Idle threads end; the next submit joins them.
    EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
    std::unique_ptr<PoolJob> job = std::make_unique<GatedJob>(gate, started, done);
    ASSERT_TRUE(pool.submit(job));
    EXPECT_TRUE(eventually([&] { return done == 17; }));
}

TEST(WorkPool, StoppingWaitsForRunningJobsAndDropsTheRest) {
    Gate gate;
    std::atomic<int> started{0};
    std::atomic<int> done{0};
    {
        auto pool = std::make_unique<WorkPool>(1);
        for (int i = 0; i < 3; ++i) {
            std::unique_ptr<PoolJob> job = std::make_unique<GatedJob>(gate, started, done);
            ASSERT_TRUE(pool->submit(job));
        }
        ASSERT_TRUE(eventually([&] { return started == 1; }));
        std::thread opener([&] {
            std::this_thread::sleep_for(20ms);
            gate.open();
        });
        pool.reset();
        opener.join();
    }
    EXPECT_EQ(started, 1);
    EXPECT_EQ(done, 1);
}

} // namespace
} // namespace dirserve::http
