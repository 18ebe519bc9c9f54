// How a loop waits for its events (LoopWait): before it sleeps, it looks
// again for a few tens of microseconds, since the next request of a fast
// client usually arrives within that time, and a loop that is still awake
// takes it without being woken. Where most looks find nothing (clients slower
// than that, such as a browser between its requests), the loop sleeps at
// once, and looks again only now and then to notice when they speed up.
#pragma once

#include <sched.h>
#include <sys/epoll.h>

#include <chrono>

#include "base/system_calls.h"

namespace dirserve::http {

// How long a loop that has run out of work keeps looking before it sleeps.
// With the server on 10 CPUs and wrk on 5 others (1 KiB keep-alive), this
// look and the rest rule below answered 1.17 to 1.24x the requests of a
// 20-microsecond look that rested after 2 misses in a row, at 128 and 1,024
// connections: each of the loops waited about 20 microseconds for its next
// request, so they slept between most of them, and every request woke one.
// With wrk beside the server on all 15 CPUs, and on 3 CPUs with wrk on 2
// others, they answered as many (within 4 per cent) at 1 to 1,024
// connections. 100 microseconds did no better than 60.
// Between looks the loop yields its CPU: with the server and its client on
// one CPU, looking without yielding answered 17 per cent fewer requests on one
// connection, yielding as many as sleeping at once. A loop with nothing to do
// sleeps after one such look, so an idle server spends nothing on it.
inline constexpr std::chrono::microseconds kLookBeforeSleep{60};

// One loop's waits; its own thread only.
class LoopWait {
  public:
    // Waits as epoll_wait(2) does, for at most timeoutMs (-1: no limit), and
    // returns what epoll_wait returned last. A wait that would block first
    // polls the set without blocking, for up to kLookBeforeSleep, yielding
    // the CPU to any other thread that wants it in between; unless mayLook
    // is false, or most recent looks found nothing.
    int wait(int epollFd, epoll_event* events, int count, int timeoutMs, bool mayLook) {
        if (timeoutMs == 0 || !mayLook || resting()) {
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
                found_ += (kWhole - found_) / kWeight;
                return n;
            }
            if (look == kLooksBeforeClock) {
                until = std::chrono::steady_clock::now() + kLookBeforeSleep;
            } else if (look > kLooksBeforeClock && std::chrono::steady_clock::now() >= until) {
                break;
            }
        }
        found_ -= found_ / kWeight;
        return sys::epollWait(epollFd, events, count, timeoutMs);
    }

  private:
    // How many of the recent looks found work, out of kWhole: each look
    // counts for a kWeight-th, the ones before it for the rest. Below
    // kRestBelow (a quarter) the loop sleeps at once, but for one look in
    // every kLookEvery waits.
    // - A miss here and there leaves the loop looking: with the server on 10
    //   CPUs and wrk on 5 others, resting after 2 misses in a row answered
    //   about 3 per cent fewer requests (measured in separate runs).
    // - A client that keeps sending its next request only after a look has
    //   ended (one reading each reply before it sends again from a slower
    //   program) sends the loop to rest after at most 11 looks; looking each
    //   time cost it 220 more instructions per request, and two more system
    //   calls or more. Over 400 such requests, a loop starting from a full
    //   share and looking once in 16 waits while resting made 6,779 system
    //   calls; starting at the edge and looking once in 64, 3,521 (resting
    //   after 2 misses in a row and looking once in 16: 3,965).
    static constexpr int kWhole = 256;
    static constexpr int kWeight = 8;
    static constexpr int kRestBelow = kWhole / 4;
    static constexpr int kLooksBeforeClock = 3;
    static constexpr unsigned kLookEvery = 64;

    bool resting() {
        if (found_ >= kRestBelow) {
            return false;
        }
        if (++rested_ < kLookEvery) {
            return true;
        }
        rested_ = 0;
        return false;
    }

    // A new loop starts at the edge: its first miss sends it to rest.
    int found_ = kRestBelow; // recent looks that found work, out of kWhole
    unsigned rested_ = 0; // waits without a look since the last one, while resting
};

} // namespace dirserve::http
