// The server's table of open connections: it owns every connection's record
// until its loop closes it, places each new connection on a loop, counts each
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

namespace dirserve::http {

// The state of a connection the server has cut.
inline constexpr int kCut = -1;

struct ConnectionRecord;

// A record's place in one of its loop's lists.
struct ListLinks {
    bool linked = false;
    ConnectionRecord* prev = nullptr;
    ConnectionRecord* next = nullptr;
};

// One open connection. Its loop owns it for its whole life: only that loop's
// thread serves it and closes it. Others only shut its socket down, under the
// table's lock.
struct ConnectionRecord {
    int loop = 0; // the index of the loop that serves it
    UniqueFd fd;  // closed with the record, once nobody else can reach it
    // A ConnState, or kCut once the server has shut the socket down and
    // stopped waiting for it. Changed without the table's lock by its loop;
    // the shutdown cuts only by compare-and-swap, so a connection turning
    // active is never cut.
    std::atomic<int> state{static_cast<int>(ConnState::fresh)};
    std::int64_t since = 0; // the table's whole second at which it was accepted
    ConnectionState work;
    std::uint32_t events = 0; // registered in the loop's epoll set; 0: not registered
    // In the table, under its lock; each record owns the one after it.
    std::unique_ptr<ConnectionRecord> next;
    ConnectionRecord* prev = nullptr;
    // In the loop's deadline list, in deadline order; only its loop.
    ListLinks timer;
    std::chrono::steady_clock::time_point deadline{};
    // In the loop's list of connections to serve again without waiting for
    // readiness, in the order they asked; only its loop.
    ListLinks again;
    std::uint64_t againPass = 0; // the loop's pass in which it asked
};

// Whole seconds of a clock that is never set or stepped (CLOCK_MONOTONIC).
std::int64_t steadySecond();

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

    // Takes the new connection on fd, which arrived on CPU arrivalCpu (-1:
    // unknown), placed on a loop (the record's loop) and counted there.
    // Null when the shutdown has begun, or out of memory; fd is closed then.
    ConnectionRecord* add(UniqueFd fd, int arrivalCpu);

    // Takes the record out of the table and out of its loop's count, and
    // hands it to the caller, who frees it once nobody else can reach its
    // descriptor.
    std::unique_ptr<ConnectionRecord> remove(ConnectionRecord& c);

    // Records the connection's new state. False when it must end instead:
    // the server has cut it, or it turned idle while the server shuts down.
    bool enter(ConnectionRecord& c, ConnState state) const;

    // Cuts the idle connections; true while others than closing ones are left.
    bool closeIdle();

  private:
    struct LoopLoad {
        int connections = 0; // open connections placed on the loop
        // One bit per CPU (modulo 64) that the loop's connections arrived on
        // since it last had none.
        std::uint64_t arrivalCpus = 0;
    };

    int pickLoopLocked(int arrivalCpu);

    const std::atomic<bool>& shuttingDown_;
    const std::function<std::int64_t()> second_;
    std::mutex mu_;
    std::vector<LoopLoad> loops_;            // under mu_
    std::unique_ptr<ConnectionRecord> head_; // every connection not yet closed; under mu_
};

} // namespace dirserve::http
