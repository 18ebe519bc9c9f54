// One client connection as a state machine: reading a request head,
// discarding a request body, sending a reply, lingering before the close.
// Each state is resumed when the socket is ready (or a deadline passes), and
// nothing waits on a socket. A connection keeps its own state between
// resumptions; the buffers a request is read and answered with belong to the
// loop that serves it and are shared by all of that loop's connections.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "base/byte_buffer.h"
#include "base/unique_fd.h"
#include "httpserver/handler.h"
#include "httpserver/protocol/request_parser.h"
#include "httpserver/transport/body_discard.h"
#include "httpserver/transport/collected_reply.h"
#include "httpserver/transport/connection_host.h"
#include "httpserver/transport/lingering_close.h"
#include "httpserver/transport/output_queue.h"
#include "httpserver/transport/reply_writer.h"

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
    // TurnRunner::sendLongBodyTurn); the connection waits for nothing here
    // meanwhile.
    bool sendAway : 1 = false;
    // The reply's long body is being sent from the loop, a turn at a time.
    bool sendingLong : 1 = false;
    bool hasDeadline : 1 = false;
    // What it waits for on its socket: set from its phase as the turn ends.
    Interest interest : 2 = Interest::none;
    // When the connection is to be closed if nothing else ends it first.
    std::chrono::steady_clock::time_point deadline{};
};
static_assert(sizeof(ConnectionWait) <= 16 && std::is_trivially_copyable_v<ConnectionWait>,
              "a wait is handed back in two registers");

// The state of a connection the server has cut.
inline constexpr int kCut = -1;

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
// phases keep between turns. Its loop owns it for its whole life: only that
// loop's thread serves it and closes it (or, while it sends a long body away
// from the loop, the one body sender that does), and others only shut its
// socket down, under the table's lock.
class Connection {
  public:
    int loop = 0; // the index of the loop that serves it
    UniqueFd fd;  // closed with the connection, once nobody else can reach it
    // A Lifecycle, or kCut once the server has shut the socket down and
    // stopped waiting for it. Changed without the table's lock by its loop;
    // the shutdown cuts only by compare-and-swap, so a connection turning
    // active is never cut.
    std::atomic<int> lifecycle{static_cast<int>(Lifecycle::fresh)};
    std::int64_t since = 0; // the table's whole second at which it was accepted
    TableLinks table;
    // What it is registered for in its loop's epoll set; 0: not registered.
    std::uint32_t interest = 0;
    // Sending a long body from its loop, and counted so in the table (see
    // ConnectionTable::sendingLong); only its loop.
    bool sendingLong = false;
    // In the loop's deadline list, in deadline order; only its loop.
    ListLinks timer;
    std::chrono::steady_clock::time_point deadline{};
    // In the loop's list of connections to serve again without waiting for
    // readiness, in the order they asked; only its loop.
    ListLinks again;
    std::uint64_t againPass = 0; // the loop's pass in which it asked

  private:
    friend class TurnRunner;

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

// Serves the connections of one loop, one turn at a time: each turn goes
// through the connection's phases as far as it can without waiting, within
// a budget of requests and bytes. Its buffers are reused across turns and
// connections.
class TurnRunner {
  public:
    TurnRunner(Handler& handler, const DiagnosticLog& log) : handler_(handler), log_(log) {}

    // A turn of the connection on the non-blocking socket fd. Never returns
    // waiting for input with a whole request head unread in the connection's
    // state. Closing fd is left to the caller.
    ConnectionWait resume(Connection& conn, int fd, ConnectionHost& host);

    // The connection's deadline has passed: it is to be closed.
    ConnectionWait expire(Connection& conn);

    // The work that produced the connection's reply elsewhere is done: reply
    // is what it collected, or null when it failed.
    ConnectionWait complete(Connection& conn, int fd, ConnectionHost& host, CollectedReply* reply);

    // Sends on the connection's long body, on a body sender's thread, while
    // its loop leaves it alone: one turn's budget, without waiting.
    static OutputQueue::Sent sendLongBodyTurn(Connection& conn, int fd);

    // The body sender has handed the connection back with what its last
    // send came to.
    ConnectionWait resumeFromSender(Connection& conn, int fd, ConnectionHost& host,
                                    OutputQueue::Sent sent);

    // Gives back buffer storage grown beyond the usual working size.
    void trimBuffers();

  private:
    using Phase = Connection::Phase;

    // What a step leads to: the next phase, entered at once, or a wait that
    // ends the turn.
    struct Next {
        bool waits = false;
        ConnectionWait wait;
    };

    enum class Input { ready, closed, none };

    static ConnectionWait settle(const Connection& c, ConnectionWait wait);
    void beginTurn(Connection& conn, int fd, ConnectionHost& host);
    ConnectionWait run();
    Next step();
    void endTurn(const ConnectionWait& wait);

    static Next stop(ConnectionWait wait);
    Next go(Phase phase);
    Next readHead();
    Next discardBody();
    Next answer();
    Next sendStaged();
    Next sendReply();
    Next afterReply();
    Next linger();
    Next ownReply(HeadFault fault);
    Next lingerDraining();
    Next closeSilently();
    Next silentWait();
    Input fill();
    void fillRequest();

    Handler& handler_;
    const DiagnosticLog& log_;
    ConnectionHost* host_ = nullptr;
    Connection* conn_ = nullptr;
    int fd_ = -1;

    // The loop's buffer for the turn: the connection's input, taken from its
    // state as the turn begins and given back as it ends.
    ByteBuffer in_;
    int served_ = 0;         // requests answered this turn
    bool headValid_ = false; // head_ describes the request at the start of in_
    CollectedReply* collected_ = nullptr;
    RequestHead head_;
    RequestFacts facts_; // of head_, worked out once per request
    Request request_;
    ReplyWriter reply_;
};

} // namespace dirserve::http
