// A one-shot gate between threads of a test: closed until opened, then open
// for good.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace dirserve::testing {

class Gate {
  public:
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    // Waits until it is open, or timeout has passed: whether it is open.
    bool waitOpen(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return open_; });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

} // namespace dirserve::testing
