// The body senders with bodies that stay: which sending thread each body is
// placed on.
#include "httpserver/transport/body_senders.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"

namespace dirserve::http {
namespace {

using namespace std::chrono_literals;

// The sending thread of each body, as the bodies note it.
struct Placements {
    std::mutex mu;
    std::map<const AwayBody*, std::thread::id> threadOf; // under mu

    std::size_t count() {
        std::lock_guard lock(mu);
        return threadOf.size();
    }
};

// A body that notes the thread sending it and then waits for its socket to
// drain, which it never does: it stays on its sender until the senders go.
class StayingBody final : public AwayBody {
  public:
    StayingBody(int socket, Placements& placements) : socket_(socket), placements_(placements) {}
    int socket() const override { return socket_; }
    Step send() override {
        std::lock_guard lock(placements_.mu);
        placements_.threadOf[this] = std::this_thread::get_id();
        return Step::writable;
    }
    void finished(std::unique_ptr<AwayBody>) override { ADD_FAILURE() << "a body came back"; }

  private:
    int socket_;
    Placements& placements_;
};

// Each body goes to the sender with the fewest: with two threads, six bodies
// that stay are sent three on each.
TEST(BodySenders, PlacesEachBodyOnTheSenderWithTheFewest) {
    constexpr std::size_t kBodies = 6;
    std::vector<UniqueFd> sockets; // outlive the senders, which drop the bodies
    Placements placements;
    {
        BodySenders senders(2);
        for (std::size_t i = 0; i < kBodies; ++i) {
            int pair[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair),
                      0);
            sockets.emplace_back(pair[0]);
            sockets.emplace_back(pair[1]);
            std::unique_ptr<AwayBody> body = std::make_unique<StayingBody>(pair[0], placements);
            ASSERT_TRUE(senders.take(body));
        }
        // Each body's first turn comes on its thread as it is registered.
        for (auto until = std::chrono::steady_clock::now() + 10s;
             placements.count() < kBodies && std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(placements.count(), kBodies);
    }
    std::map<std::thread::id, std::size_t> bodiesOn;
    for (const auto& [body, thread] : placements.threadOf) {
        ++bodiesOn[thread];
    }
    ASSERT_EQ(bodiesOn.size(), 2u);
    for (const auto& [thread, bodies] : bodiesOn) {
        EXPECT_EQ(bodies, kBodies / 2);
    }
}

// A body that is out at its first turn, and notes when it is handed back.
class EndingBody final : public AwayBody {
  public:
    EndingBody(int socket, std::atomic<bool>& back) : socket_(socket), back_(back) {}
    int socket() const override { return socket_; }
    Step send() override { return Step::over; }
    void finished(std::unique_ptr<AwayBody>) override { back_ = true; }

  private:
    int socket_;
    std::atomic<bool>& back_;
};

// The loops look for work before sleeping only while no body is being sent
// away: a body counts from its take until it is handed back.
TEST(BodySenders, TellWhetherABodyIsBeingSent) {
    std::vector<UniqueFd> sockets;
    auto pairEnd = [&sockets]() {
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
        sockets.emplace_back(pair[0]);
        sockets.emplace_back(pair[1]);
        return pair[0];
    };
    Placements placements;
    std::atomic<bool> back{false};
    BodySenders senders(1);
    EXPECT_FALSE(senders.sending());

    std::unique_ptr<AwayBody> ending = std::make_unique<EndingBody>(pairEnd(), back);
    ASSERT_TRUE(senders.take(ending));
    for (auto until = std::chrono::steady_clock::now() + 10s;
         !back && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(back);
    EXPECT_FALSE(senders.sending());

    std::unique_ptr<AwayBody> staying = std::make_unique<StayingBody>(pairEnd(), placements);
    ASSERT_TRUE(senders.take(staying));
    EXPECT_TRUE(senders.sending());
}

} // namespace
} // namespace dirserve::http
