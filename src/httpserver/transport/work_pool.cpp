/*
 * Jobs pass through one queue guarded by mu_, which also guards the thread list and the waiting
 * count. submit() adds threads on demand, and each loops in work() until the pool stops.
 */
#include "httpserver/transport/work_pool.h"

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
        // Joining happens outside the lock, because a waiting thread needs mu_ to wake and leave.
        threads.swap(threads_);
    }
    ready_.notify_all();
    for (pthread_t t : threads) {
        ::pthread_join(t, nullptr);
    }
}

bool WorkPool::submit(std::unique_ptr<PoolJob>& job) {
    std::unique_lock lock(mu_);
    if (stopping_) {
        return false;
    }
    // With one thread waiting and one job queued, that thread is spoken for, so another is
    // started; with two waiting, none is. If the start fails, existing threads still get the job.
    if (waiting_ <= static_cast<int>(jobs_.size()) &&
        static_cast<int>(threads_.size()) < maxThreads_) {
        pthread_t thread;
        if (startServerThread(thread, &WorkPool::runThread, this, kPoolStack)) {
            threads_.push_back(thread);
        }
    }
    if (threads_.empty()) {
        return false;
    }
    jobs_.push_back(std::move(job));
    lock.unlock();
    ready_.notify_one();
    return true;
}

void* WorkPool::runThread(void* arg) {
    static_cast<WorkPool*>(arg)->work();
    return nullptr;
}

void WorkPool::work() {
    std::unique_lock lock(mu_);
    for (;;) {
        ++waiting_;
        ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        --waiting_;
        if (stopping_) {
            return;
        }
        std::unique_ptr<PoolJob> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job->run();
        // The raw pointer makes the call while ownership moves into finished().
        PoolJob* done = job.get();
        done->finished(std::move(job));
        lock.lock();
    }
}

} // namespace dirserve::http
