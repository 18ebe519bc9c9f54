#include "stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace dirserve::launcher {

struct StopSignals::Queue {
    std::mutex mutex;
    std::condition_variable filled;
    std::optional<int> slot;
};

namespace {

sigset_t stopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Takes each stop signal as it arrives; one that finds the slot taken is
// dropped, so the watcher never blocks on the consumer.
void watch(const std::shared_ptr<StopSignals::Queue>& queue) {
    sigset_t set = stopSet();
    for (;;) {
        siginfo_t info;
        int sig = ::sigwaitinfo(&set, &info);
        if (sig < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        std::lock_guard lock(queue->mutex);
        if (!queue->slot) {
            queue->slot = sig;
            queue->filled.notify_one();
        }
    }
}

} // namespace

StopSignals StopSignals::start() {
    sigset_t set = stopSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    auto queue = std::make_shared<Queue>();
    // The watcher runs until the process ends; it holds its own share of the queue.
    std::thread([queue] { watch(queue); }).detach();
    return StopSignals(std::move(queue));
}

int StopSignals::wait() {
    std::unique_lock lock(queue_->mutex);
    queue_->filled.wait(lock, [this] { return queue_->slot.has_value(); });
    int sig = *queue_->slot;
    queue_->slot.reset();
    return sig;
}

} // namespace dirserve::launcher
