// A small bounded pool of threads for work too long to do on a connection's
// loop: producing a long reply (long bodies have threads of their own, see
// BodySenders). A job hands its result back to the loop it came from.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace dirserve::http {

class PoolJob {
  public:
    virtual ~PoolJob() = default;
    // Does the work, on a pool thread; never throws.
    virtual void run() = 0;
    // Hands the job, done, back to where it came from; self is this job.
    virtual void finished(std::unique_ptr<PoolJob> self) = 0;
};

class WorkPool {
  public:
    // At most maxThreads threads, started as jobs arrive.
    explicit WorkPool(int maxThreads) : maxThreads_(maxThreads) {}
    // Waits for the jobs being run; jobs not yet started are dropped.
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // Runs job on a pool thread. False when no thread could take it (none
    // could be started); the job is then given back in job.
    bool submit(std::unique_ptr<PoolJob>& job);

  private:
    static void* runThread(void* arg);
    void work();

    const int maxThreads_;
    std::mutex mu_;
    std::condition_variable ready_;
    std::deque<std::unique_ptr<PoolJob>> jobs_;
    std::vector<pthread_t> threads_;
    int waiting_ = 0; // threads waiting for a job
    bool stopping_ = false;
};

} // namespace dirserve::http
