// One client connection's record: its socket, its place in its loop's lists
// and in the server's table, whether it sends a long body from its loop, and
// the state its phases keep between turns (reading a request head,
// discarding a request body, sending a reply, lingering before the close);
// what a turn hands back to the loop (ConnectionWait); and the budget of a
// turn. The turns themselves are TurnRunner's (turn_runner.h): nothing here
// waits on a socket.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "base/byte_buffer.h"
#include "base/unique_fd.h"
#include "httpserver/transport/body_discard.h"
#include "httpserver/transport/connection_host.h"
#include "httpserver/transport/lingering_close.h"
#include "httpserver/transport/output_queue.h"

namespace dirserve::http {

// What one connection may do in one turn of its loop before the loop serves
// its other connections: answer this many requests, and send this many bytes
// (a reader that keeps up would otherwise take a whole download in one go).
// A connection that yielded was once served twice per pass of its loop; with
// one turn per pass, a turn's bytes are what two turns of 512 KiB gave.
inline constexpr int kRequestsPerTurn = 32;
// A long body (more than one turn sends) is sent away from the loop, by the
// body senders, in turns of the same budget.
inline constexpr std::size_t kBytesPerTurn = 1024 * 1024;

// What a connection waits for next. Small enough to be handed back in
// registers: its flags share one byte, the deadline comes last.
struct ConnectionWait {
    enum class Interest : std::uint8_t { none, readable, writable };
    bool closed : 1 = false; // the connection is to be closed now
    // More to do at once: serve it again after the other ready connections,
    // without waiting for readiness.
    bool again : 1 = false;
    // The reply's long body is to be sent away from the loop (see
    // TurnRunner::handOverLongBody); the connection waits for nothing here
    // meanwhile.
    bool sendAway : 1 = false;
    bool hasDeadline : 1 = false;
    // What it waits for on its socket: set from its phase as the turn ends.
    Interest interest : 2 = Interest::none;
    // When the connection is to be closed if nothing else ends it first.
    std::chrono::steady_clock::time_point deadline{};
};
static_assert(sizeof(ConnectionWait) <= 16 && std::is_trivially_copyable_v<ConnectionWait>,
              "a wait is handed back in two registers");

class Connection;

// A connection's place in one of its loop's lists.
struct ListLinks {
    bool linked = false;
    Connection* prev = nullptr;
    Connection* next = nullptr;
};

// A connection's place in the server's table of open connections, under the
// table's lock: each connection owns the one after it.
struct TableLinks {
    std::unique_ptr<Connection> next;
    Connection* prev = nullptr;
};

// One open client connection: its socket, where it stands for the shutdown,
// its loop's links, what it waits for, and its phase with everything the
// phases keep between turns. The server's table holds the record from its
// accept to its close (see ConnectionTable); only its loop's thread serves
// it and decides its close (or, while its long body is sent away from the
// loop, the one body sender that sends it), and other threads only shut its
// socket down, under the table's lock.
class Connection {
  public:
    int loop = 0; // the index of the loop that serves it
    UniqueFd fd;  // closed with the connection, once nobody else can reach it
    // Where it stands for the shutdown. Changed without the table's lock by
    // its loop; the shutdown cuts only by compare-and-swap, so a connection
    // turning active is never cut.
    std::atomic<Lifecycle> lifecycle{Lifecycle::fresh};
    std::int64_t since = 0; // the table's whole second at which it was accepted
    TableLinks table;
    // What it is registered for in its loop's epoll set; 0: not registered.
    std::uint32_t interest = 0;
    // In the loop's deadline list, in deadline order; only its loop.
    ListLinks timer;
    std::chrono::steady_clock::time_point deadline{};
    // In the loop's list of connections to serve again without waiting for
    // readiness, in the order they asked; only its loop.
    ListLinks again;
    std::uint64_t againPass = 0; // the loop's pass in which it asked

    // Sending a long body from its loop, a turn at a time (not away from it,
    // see LongBody): its loop's runner tells the table as this changes,
    // which records it here and counts it for placing new connections (see
    // ConnectionTable::sendingLong). Only its loop's thread.
    bool sendingLong() const { return sendingLong_; }

  private:
    friend class TurnRunner;
    friend class ConnectionTable;

    bool sendingLong_ = false;

    enum class Phase {
        readingHead,
        discardingBody,
        answering,    // the head (and any body) is in: the reply is produced
        awaitingWork, // the reply is being produced away from the loop
        sending,      // the reply waits in the output queue
        replyDone,    // the reply is out: the connection goes on or closes
        lingering,
        closingSilently
    };

    // What happens once the reply is out.
    struct AfterReply {
        bool close = false;
        bool closeSilently = false; // stop sending, then close without reading
        bool clientDone = false;    // the client asked for the close
        bool wasPost = false;
    };

    Phase phase_ = Phase::readingHead;
    // Input received and not yet used, between turns: the start of a head,
    // the requests after the one being answered, or the head of a request
    // whose answer waits (for its body, or for work elsewhere).
    ByteBuffer input_;
    // Of the input: how much the request being answered has used up (its
    // head and the body bytes that came with it), and where the search for
    // the end of a head resumes.
    std::size_t used_ = 0;
    std::size_t resumeAt_ = 0;
    bool afterPost_ = false; // the last request was a POST
    bool bodyUnread_ = false;
    BodyDiscard discard_;
    OutputQueue output_;
    AfterReply after_;
    LingeringClose lingering_;
};

} // namespace dirserve::http
