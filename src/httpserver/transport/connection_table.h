// The server's table of open connections: it holds every connection's
// record until its loop closes it (the loop alone serves it, see
// Connection), places each new connection on a loop, counts each
// loop's connections, and keeps the states the shutdown reads to cut the idle
// ones. Its lock is its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/unique_fd.h"
#include "httpserver/transport/connection.h"
#include "httpserver/transport/connection_host.h"
#include "httpserver/transport/loop_activity.h"

namespace dirserve::http {

// Whole seconds of a clock that is never set or stepped (CLOCK_MONOTONIC).
std::int64_t steadySecond();

// Where a new connection comes from.
struct Arrival {
    int cpu = -1; // the CPU that received its packets so far; -1: unknown
    // Its client runs on this machine, on CPUs the server may run on too (as
    // a browser beside it does).
    bool clientBeside = false;
};

class ConnectionTable {
  public:
    // shuttingDown is set once the server's shutdown has begun: no connection
    // is taken after that, and one turning idle is to end. second tells the
    // whole second for the new connections' grace.
    explicit ConnectionTable(const std::atomic<bool>& shuttingDown,
                             std::function<std::int64_t()> second = steadySecond)
        : shuttingDown_(shuttingDown), second_(std::move(second)) {}
    // Frees the records left; nobody else may reach them any more.
    ~ConnectionTable();
    ConnectionTable(const ConnectionTable&) = delete;
    ConnectionTable& operator=(const ConnectionTable&) = delete;

    // The number of loops new connections are placed on, before the first add.
    void setLoopCount(int count);
    // The same, with what each loop publishes of its progress (null: nothing),
    // so that loops held in one pass get no new connections; connections
    // whose clients run beside the server go to the first besideLoops loops
    // (all of them when 0).
    void setLoops(const std::vector<const LoopActivity*>& activities, int besideLoops = 0);

    // Takes the new connection on fd, which arrived as from tells at now,
    // placed on a loop (the record's loop) and counted there. Null when the
    // shutdown has begun, or out of memory; fd is closed then.
    Connection* add(UniqueFd fd, Arrival from,
                    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

    // Takes the record out of the table and out of its loop's count, and
    // hands it to the caller, who frees it once nobody else can reach its
    // descriptor.
    std::unique_ptr<Connection> remove(Connection& c);

    // Records the connection's new state. False when it must end instead:
    // the server has cut it, or it turned idle while the server shuts down.
    bool enter(Connection& c, Lifecycle state) const {
        Lifecycle now = c.lifecycle.load();
        do {
            if (now == Lifecycle::cut) {
                return false;
            }
        } while (!c.lifecycle.compare_exchange_weak(now, state));
        // Pairs with the shutdown, which marks itself before it looks at
        // states: either this sees the mark, or the shutdown sees the
        // connection idle.
        return !(state == Lifecycle::idle && shuttingDown_.load());
    }

    // The connection, served by its loop, has begun (on) or ended sending a
    // long body from its loop: recorded in c (Connection::sendingLong), and
    // while it does, new connections go to other loops where there are any.
    // Its loop's thread calls this; telling what c records already changes
    // nothing, and remove ends it too.
    void sendingLong(Connection& c, bool on);

    // Cuts the idle connections; true while others than closing ones are left.
    bool closeIdle();

  private:
    struct LoopLoad {
        int connections = 0; // open connections placed on the loop
        // One bit per CPU (modulo 64) that the loop's connections arrived on
        // since it last had none.
        std::uint64_t arrivalCpus = 0;
        // Of its connections, those sending a long body from the loop: those
        // whose Connection::sendingLong is set.
        int longBodies = 0;
        const LoopActivity* activity = nullptr;
        // The loop's word as this table last read it, and when it read it
        // first: the loop has been in that pass at least since then.
        std::uint64_t seenWord = 0;
        std::chrono::steady_clock::time_point seenSince{};
        std::chrono::steady_clock::time_point seenLast{};
        bool held = false; // found held by the placement under way
    };

    int pickLoopLocked(Arrival from, std::chrono::steady_clock::time_point now);
    static bool heldLocked(LoopLoad& loop, std::chrono::steady_clock::time_point now);

    const std::atomic<bool>& shuttingDown_;
    const std::function<std::int64_t()> second_;
    std::mutex mu_;
    std::vector<LoopLoad> loops_;      // under mu_
    std::size_t besideLoops_ = 0;      // loops for clients beside the server; under mu_
    std::unique_ptr<Connection> head_; // every connection not yet closed; under mu_
};

} // namespace dirserve::http
