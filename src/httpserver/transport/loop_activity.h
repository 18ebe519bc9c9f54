// What a loop publishes of its progress, for whoever places new connections:
// a word that changes each time the loop wakes, and tells whether it is
// waiting for events. The loop's thread writes it; any thread reads it.
#pragma once

#include <atomic>
#include <cstdint>

namespace dirserve::http {

class LoopActivity {
  public:
    // The loop is about to wait for events after pass number pass.
    void waiting(std::uint64_t pass) { word_.store((pass << 1) | 1, std::memory_order_relaxed); }
    // The loop has woken and begins pass number pass.
    void awake(std::uint64_t pass) { word_.store(pass << 1, std::memory_order_relaxed); }

    // The word as last published: equal readings mean the loop has stayed in
    // the same pass, or in the same wait, in between.
    std::uint64_t word() const { return word_.load(std::memory_order_relaxed); }
    static bool isWaiting(std::uint64_t word) { return (word & 1) != 0; }

  private:
    // A cache line of its own (the alignment pads the object to a whole
    // line): the loop writes it every pass, and a reader's copy of it should
    // cost the loop nothing else.
    alignas(64) std::atomic<std::uint64_t> word_{1};
};

} // namespace dirserve::http
