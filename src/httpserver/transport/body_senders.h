// Threads of their own for sending long bodies, away from the connections'
// loops: a long body's file reads can take long (holes the kernel fills
// with zeros, a slow disk or network file system), and sent from a loop
// they would hold up every short request beside it (bodies whose bytes are
// in the page cache are only copied, and stay on their loop as long as
// they are). Each thread has its own
// epoll set and serves its bodies as their sockets drain, a turn's budget at
// a time in turn; a body stays on its thread until it is out (or its
// connection fails) and is then handed back to its loop. Nothing here runs
// on the work pool, so long bodies and long replies never wait for each
// other.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "base/unique_fd.h"

namespace dirserve::http {

// A long body being sent away from its loop (a connection's is a LongBody,
// see long_body.h).
class AwayBody {
  public:
    virtual ~AwayBody() = default;
    // The connection's socket.
    virtual int socket() const = 0;
    enum class Step {
        writable, // the socket is full: send again once it drains
        again,    // the turn's budget is used up: send again after the others
        over,     // the body is out, or the connection failed
    };
    // Sends one turn's worth, on the sending thread.
    virtual Step send() = 0;
    // Hands the body, over or not, back to its loop; self is this body.
    virtual void finished(std::unique_ptr<AwayBody> self) = 0;
};

class BodySenders {
  public:
    // At most maxThreads threads, started as bodies arrive.
    explicit BodySenders(int maxThreads);
    // Stops the threads; bodies still being sent are dropped unfinished.
    ~BodySenders();
    BodySenders(const BodySenders&) = delete;
    BodySenders& operator=(const BodySenders&) = delete;

    // Sends body on the thread with the fewest bodies (a new one when each
    // has one already and fewer than maxThreads run). False when no thread
    // could take it (none could be started, or memory ran out); body is then
    // given back as it was. Never throws.
    bool take(std::unique_ptr<AwayBody>& body) noexcept;

    // Joins the senders that have ended for want of bodies, and lets none
    // end so from now on (as the server stops).
    void keepThreads();

    // Whether some body is being sent by a sender now. Any thread; a body
    // counts from its take until it is handed back.
    bool sending() const { return sending_.load(std::memory_order_relaxed) > 0; }

  private:
    class Sender;

    bool takeOrThrow(std::unique_ptr<AwayBody>& body);
    void setRetiredAsideLocked();
    void joinRetired();

    const int maxThreads_;
    std::mutex mu_;
    bool keep_ = false;                            // under mu_: no sender ends for want of bodies
    std::vector<std::unique_ptr<Sender>> senders_; // under mu_
    std::vector<std::unique_ptr<Sender>> retired_; // under mu_: ended, to be joined
    std::atomic<int> sending_{0};                  // bodies taken and not yet handed back
};

} // namespace dirserve::http
