// A pool of threads for work that may take long or wait, away from the
// connections' loops: producing a long reply, and serving a request whose
// file system calls may wait on storage (a disk, a network share, a
// user-space file system); long bodies have threads of their own, see
// BodySenders. Threads are started as jobs arrive, up to a high bound, so
// that calls hung on one share leave threads for every other request; they
// end after a while without work, giving the heap's free memory back to the
// system as they do. A job hands its result back to the loop it came from.
#pragma once

#include <pthread.h>

#include <chrono>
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
    // At most maxThreads threads, started as jobs arrive; one that has had
    // no job for idle ends. With every thread busy and no more allowed, jobs
    // wait in arrival order for the first thread free.
    explicit WorkPool(int maxThreads, std::chrono::milliseconds idle = std::chrono::seconds(1))
        : maxThreads_(maxThreads), idle_(idle) {}
    // Waits for the jobs being run; jobs not yet started are dropped.
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // Runs job on a pool thread. False when no thread could take it (none
    // runs and none could be started); the job is then given back in job.
    // Never throws.
    bool submit(std::unique_ptr<PoolJob>& job) noexcept;

    // The threads running now, for tests.
    int threads();

    // Joins the threads that have ended, and ends none for want of work
    // from now on (as the server stops). Never throws.
    void keepThreads() noexcept;

  private:
    static void* runThread(void* arg);
    void work();
    static void joinEnded(std::vector<pthread_t>& ended) noexcept;

    const int maxThreads_;
    const std::chrono::milliseconds idle_;
    std::mutex mu_;
    std::condition_variable ready_;
    std::deque<std::unique_ptr<PoolJob>> jobs_;
    std::vector<pthread_t> threads_; // running
    std::vector<pthread_t> ended_;   // ended for want of work, to be joined by a pool thread
    int waiting_ = 0;                // threads waiting for a job
    bool stopping_ = false;
    bool keep_ = false; // no thread ends for want of work
};

} // namespace dirserve::http
