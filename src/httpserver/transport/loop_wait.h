// How a loop waits for its events (LoopWait): before it sleeps, it looks
// again for a few microseconds, since the next request of a fast client
// usually arrives within that time, and a loop that is still awake takes it
// without being woken. Where the looks keep finding nothing (clients slower
// than that, such as a browser between its requests), the loop sleeps at
// once, and looks again only now and then to notice when they speed up.
#pragma once

#include <sched.h>
#include <sys/epoll.h>

#include <chrono>

#include "base/system_calls.h"

namespace dirserve::http {

// How long a loop that has run out of work keeps looking before it sleeps.
// With wrk beside the server on all 15 CPUs (1 KiB keep-alive, medians of 3
// rounds), looking for 20 microseconds answered 1.17x the requests of
// sleeping at once on 1 connection, 1.36x on 16 and as many on 128 and
// 1,024, with a tenth of the context switches or less; 50 microseconds did
// no better. Between looks the loop yields its CPU: with the server and its
// client on one CPU, looking without yielding answered 17 per cent fewer
// requests on one connection, yielding as many as sleeping at once. A loop
// with nothing to do sleeps after one such look, so an idle server spends
// nothing on it.
inline constexpr std::chrono::microseconds kLookBeforeSleep{20};

// One loop's waits; its own thread only.
class LoopWait {
  public:
    // Waits as epoll_wait(2) does, for at most timeoutMs (-1: no limit), and
    // returns what epoll_wait returned last. A wait that would block first
    // polls the set without blocking, for up to kLookBeforeSleep, yielding
    // the CPU to any other thread that wants it in between; unless the last
    // looks found nothing.
    int wait(int epollFd, epoll_event* events, int count, int timeoutMs) {
        if (timeoutMs == 0 || resting()) {
            return sys::epollWait(epollFd, events, count, timeoutMs);
        }
        // A busy loop finds events at the first look, which then tells
        // nothing about looking.
        int n = sys::epollWait(epollFd, events, count, 0);
        if (n != 0) {
            return n;
        }
        // The next request mostly comes within a few looks: the clock is
        // read only after them, and the time counted from there.
        std::chrono::steady_clock::time_point until;
        for (int look = 1;; ++look) {
            ::sched_yield();
            n = sys::epollWait(epollFd, events, count, 0);
            if (n != 0) {
                misses_ = 0;
                return n;
            }
            if (look == kLooksBeforeClock) {
                until = std::chrono::steady_clock::now() + kLookBeforeSleep;
            } else if (look > kLooksBeforeClock && std::chrono::steady_clock::now() >= until) {
                break;
            }
        }
        if (misses_ < kMissesBeforeRest) {
            ++misses_;
        }
        return sys::epollWait(epollFd, events, count, timeoutMs);
    }

  private:
    // After this many looks in a row that found nothing, the loop sleeps at
    // once, but for one look in every kLookEvery waits. With a client that
    // sends its next request only after a look has ended (as one reading
    // each reply before it sends again from a slower program does), looking
    // each time cost 220 more instructions per request, and two more
    // system calls or more.
    static constexpr unsigned kMissesBeforeRest = 2;
    static constexpr int kLooksBeforeClock = 3;
    static constexpr unsigned kLookEvery = 16;

    bool resting() {
        if (misses_ < kMissesBeforeRest) {
            return false;
        }
        if (++rested_ < kLookEvery) {
            return true;
        }
        rested_ = 0;
        return false;
    }

    unsigned misses_ = 0; // looks in a row that found nothing, up to kMissesBeforeRest
    unsigned rested_ = 0; // waits without a look since the last one, while resting
};

} // namespace dirserve::http
