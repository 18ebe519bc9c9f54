#include "httpserver/transport/work_pool.h"

#include <algorithm>

#include "httpserver/transport/server_thread.h"

namespace dirserve::http {

namespace {

constexpr std::size_t kPoolStack = 1024 * 1024;

} // namespace

WorkPool::~WorkPool() {
    std::vector<pthread_t> threads;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        jobs_.clear();
        threads.swap(threads_);
        threads.insert(threads.end(), ended_.begin(), ended_.end());
        ended_.clear();
    }
    ready_.notify_all();
    for (pthread_t t : threads) {
        ::pthread_join(t, nullptr);
    }
}

// Threads that ended have left the lock behind for good: joining them
// waits for nothing but their last instructions (giving back free memory).
void WorkPool::joinEnded(std::vector<pthread_t>& ended) noexcept {
    for (pthread_t t : ended) {
        ::pthread_join(t, nullptr);
    }
    ended.clear();
}

bool WorkPool::submit(std::unique_ptr<PoolJob>& job) noexcept {
    bool taken = false;
    try {
        std::unique_lock lock(mu_);
        if (!stopping_) {
            if (waiting_ <= static_cast<int>(jobs_.size()) &&
                static_cast<int>(threads_.size()) < maxThreads_) {
                // Room for it first, so that a thread once started is kept.
                threads_.reserve(threads_.size() + 1);
                pthread_t thread;
                if (startServerThread(thread, &WorkPool::runThread, this, kPoolStack)) {
                    threads_.push_back(thread);
                }
            }
            if (!threads_.empty()) {
                jobs_.push_back(std::move(job));
                taken = true;
            }
        }
    } catch (...) {
        // Out of memory: the job stays with the caller.
    }
    if (taken) {
        ready_.notify_one();
    }
    return taken;
}

void WorkPool::keepThreads() noexcept {
    std::vector<pthread_t> ended;
    {
        std::lock_guard lock(mu_);
        keep_ = true;
        ended.swap(ended_);
    }
    joinEnded(ended);
}

int WorkPool::threads() {
    std::lock_guard lock(mu_);
    return static_cast<int>(threads_.size());
}

void* WorkPool::runThread(void* arg) {
    static_cast<WorkPool*>(arg)->work();
    return nullptr;
}

void WorkPool::work() {
    std::unique_lock lock(mu_);
    for (;;) {
        ++waiting_;
        bool woken = ready_.wait_for(lock, idle_, [&] { return stopping_ || !jobs_.empty(); });
        --waiting_;
        if (stopping_) {
            return;
        }
        if (!woken && !keep_) {
            // Idle for long enough: this thread ends, and is joined by the
            // next thread to take a job, or as the pool stops.
            // The space for its handle was made when it was started.
            pthread_t self = ::pthread_self();
            auto it = std::find_if(threads_.begin(), threads_.end(),
                                   [&](pthread_t t) { return ::pthread_equal(t, self) != 0; });
            if (it != threads_.end()) {
                threads_.erase(it);
                try {
                    ended_.push_back(self);
                } catch (...) {
                    threads_.push_back(self); // kept, and joined as the pool stops
                    continue;
                }
            }
            // What the jobs of a busy while took is free now, but stays with
            // the process until given back; the lock is not needed for it.
            lock.unlock();
            releaseFreeMemory();
            return;
        }
        if (jobs_.empty()) {
            continue; // kept on, though idle
        }
        std::unique_ptr<PoolJob> job = std::move(jobs_.front());
        jobs_.pop_front();
        // Threads that ended are joined here, where waiting is allowed: a
        // join waits for the thread to be given a CPU once more, which a
        // loop handing work over must not.
        std::vector<pthread_t> ended;
        ended.swap(ended_);
        lock.unlock();
        joinEnded(ended);
        job->run();
        PoolJob* done = job.get();
        done->finished(std::move(job));
        lock.lock();
    }
}

} // namespace dirserve::http
