// The stop signals SIGINT and SIGTERM, taken into a queue with room for one
// instead of ending the process.
#pragma once

#include <memory>

namespace dirserve::launcher {

class StopSignals {
  public:
    // Blocks SIGINT and SIGTERM in the calling thread, so every thread created
    // from it afterwards keeps them blocked too, and starts the watcher that
    // takes them. Call it from the main thread before any other thread exists.
    static StopSignals start();

    // Blocks until a signal is in the queue and takes it; returns its number.
    int wait();

    struct Queue;

  private:
    explicit StopSignals(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
    std::shared_ptr<Queue> queue_;
};

} // namespace dirserve::launcher
