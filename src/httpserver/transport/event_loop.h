// One loop of the server: a thread with its own epoll set that serves its
// connections' ready sockets inline, several per wake-up, their deadlines,
// the replies produced for them on the work pool, the long bodies sent for
// them by the body senders, and those that had more to do at once when last
// served.
#pragma once

#include <pthread.h>
#include <sys/epoll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/unique_fd.h"
#include "httpserver/diagnostic_log.h"
#include "httpserver/handler.h"
#include "httpserver/transport/body_senders.h"
#include "httpserver/transport/connection.h"
#include "httpserver/transport/connection_host.h"
#include "httpserver/transport/connection_table.h"
#include "httpserver/transport/long_body.h"
#include "httpserver/transport/loop_activity.h"
#include "httpserver/transport/loop_job.h"
#include "httpserver/transport/loop_wait.h"
#include "httpserver/transport/turn_runner.h"
#include "httpserver/transport/work_pool.h"

namespace dirserve::http {

// Records linked through their own Links, in the order they were appended.
template <ListLinks Connection::*Links> class ConnectionList {
  public:
    Connection* front() const { return head_; }
    std::size_t size() const { return size_; }

    // Appends c; one already in the list keeps its place.
    void append(Connection* c) {
        ListLinks& l = c->*Links;
        if (l.linked) {
            return;
        }
        l.linked = true;
        l.prev = tail_;
        l.next = nullptr;
        (tail_ != nullptr ? (tail_->*Links).next : head_) = c;
        tail_ = c;
        ++size_;
    }

    // Puts c (not in the list) behind the last record that does not go after
    // it: goesAfter(a, b) says a is to come after b. Walks from the back, so
    // a record that belongs at the end costs one look.
    template <typename GoesAfter> void insertInOrder(Connection* c, GoesAfter goesAfter) {
        Connection* prev = tail_;
        while (prev != nullptr && goesAfter(prev, c)) {
            prev = (prev->*Links).prev;
        }
        ListLinks& l = c->*Links;
        l.linked = true;
        l.prev = prev;
        l.next = prev != nullptr ? (prev->*Links).next : head_;
        (l.next != nullptr ? (l.next->*Links).prev : tail_) = c;
        (prev != nullptr ? (prev->*Links).next : head_) = c;
        ++size_;
    }

    // Takes c out, when it is in the list.
    void remove(Connection* c) {
        ListLinks& l = c->*Links;
        if (!l.linked) {
            return;
        }
        (l.prev != nullptr ? (l.prev->*Links).next : head_) = l.next;
        (l.next != nullptr ? (l.next->*Links).prev : tail_) = l.prev;
        l = ListLinks{};
        --size_;
    }

  private:
    Connection* head_ = nullptr;
    Connection* tail_ = nullptr;
    std::size_t size_ = 0;
};

class EventLoop final : public ConnectionHost, public JobInbox {
  public:
    // The loop serves with handler, closes connections through table, hands
    // long replies to pool and long bodies to senders. shuttingDown is set
    // once the server's shutdown has begun, destroying once the server is
    // being torn down.
    EventLoop(Handler& handler, const DiagnosticLog& log, ConnectionTable& table, WorkPool& pool,
              BodySenders& senders, const std::atomic<bool>& shuttingDown,
              const std::atomic<bool>& destroying);
    ~EventLoop() override;
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Opens the epoll set, watching wakeFd (readable once the server is being
    // torn down) and the loop's own completions. False on failure, with errno
    // set by the call that failed.
    bool open(int wakeFd);
    // Starts the loop's thread; false when it could not be started.
    bool start();
    bool started() const { return started_; }
    // Waits for the thread, which ends once destroying is set and wakeFd is
    // readable.
    void join();

    // Registers a new connection for input, from any thread. When it
    // succeeds the loop serves c from then on, and the caller touches it no
    // more; when it fails no loop knows of c.
    bool adopt(Connection& c);

    // How many passes the loop has made over its ready connections; read on
    // the loop's thread (a handler's), for tests.
    std::uint64_t passes() const { return passes_; }
    // Whether the loop waits for events or how long it has been in one pass,
    // for placing new connections; any thread.
    const LoopActivity& activity() const { return activity_; }

    bool enter(Connection& conn, Lifecycle to) override;
    void sendingLong(Connection& conn, bool on) override;
    bool shuttingDown() const override;
    void runElsewhere(Connection& conn, std::unique_ptr<ReplyWork> work,
                      const HeaderMap& headers) override;

    // Hands a finished job back, from any thread; the loop resumes its
    // connection.
    void post(std::unique_ptr<LoopJob> job) noexcept override;

  private:
    struct ReplyJob;

    // Readiness events taken from the epoll set at once.
    static constexpr int kBatch = 64;

    static void* runThread(void* arg);
    void run();
    void serveReady(Connection* c);
    void serveAgain();
    void startWork(std::unique_ptr<ReplyJob> job);
    void startSending(std::unique_ptr<LongBody> body);
    void completeJobs();
    void apply(Connection* c, const ConnectionWait& wait);
    void change(Connection* c, const ConnectionWait& wait);
    void expireDeadlines();
    int nextTimeout() const;
    void setDeadline(Connection* c, const ConnectionWait& wait);
    void closeConnection(Connection* c);

    ConnectionTable& table_;
    WorkPool& pool_;
    BodySenders& senders_;
    const std::atomic<bool>& shuttingDown_;
    const std::atomic<bool>& destroying_;
    UniqueFd epoll_;
    UniqueFd doneEvent_; // readable while finished jobs wait in done_
    std::mutex doneMu_;
    LoopJob* done_ = nullptr; // under doneMu_: the finished jobs, the last posted first
    pthread_t thread_{};
    bool started_ = false;
    // passes_ and the waits, published by the loop's thread for any other.
    LoopActivity activity_;
    LoopWait wait_;

    // Only the loop's thread uses what follows.
    TurnRunner turns_;
    std::unique_ptr<ReplyJob> pending_; // work its turn asked for elsewhere
    // The batch of readiness events being served, and where in it.
    epoll_event events_[kBatch];
    int batchPos_ = 0;
    int batchEnd_ = 0;
    std::uint64_t passes_ = 0;
    // Its connections sending a long body from here (see run).
    int longBodies_ = 0;
    ConnectionList<&Connection::timer> deadlines_;
    ConnectionList<&Connection::again> again_;
};

} // namespace dirserve::http
