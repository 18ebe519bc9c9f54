// One client connection as a state machine: reading a request head,
// discarding a request body, sending a reply, lingering before the close.
// Each state is resumed when the socket is ready (or a deadline passes), and
// nothing waits on a socket. A connection keeps its own state between
// resumptions; the buffers a request is read and answered with belong to the
// loop that serves it and are shared by all of that loop's connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "base/byte_buffer.h"
#include "httpserver/handler.h"
#include "httpserver/protocol/request_parser.h"
#include "httpserver/transport/body_discard.h"
#include "httpserver/transport/collected_reply.h"
#include "httpserver/transport/connection_host.h"
#include "httpserver/transport/lingering_close.h"
#include "httpserver/transport/output_queue.h"
#include "httpserver/transport/reply_writer.h"

namespace dirserve::http {

// What a connection waits for next.
struct ConnectionWait {
    enum class Interest { none, readable, writable };
    bool closed = false; // the connection is to be closed now
    Interest interest = Interest::readable;
    // More to do at once: serve it again after the other ready connections,
    // without waiting for readiness.
    bool again = false;
    // When the connection is to be closed if nothing else ends it first.
    std::chrono::steady_clock::time_point deadline{};
    bool hasDeadline = false;
};

// Everything one connection keeps between turns.
class ConnectionState {
  private:
    friend class Connection;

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
        bool linger = false;     // stop sending, then close without reading
        bool clientDone = false; // the client asked for the close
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
class Connection {
  public:
    Connection(Handler& handler, const DiagnosticLog& log) : handler_(handler), log_(log) {}

    // A turn of the connection on the non-blocking socket fd. Never returns
    // waiting for input with a whole request head unread in the connection's
    // state. Closing fd is left to the caller.
    ConnectionWait resume(ConnectionState& state, int fd, ConnectionHost& host);

    // The connection's deadline has passed: it is to be closed.
    ConnectionWait expire(ConnectionState& state);

    // The work that produced the connection's reply elsewhere is done: reply
    // is what it collected, or null when it failed.
    ConnectionWait complete(ConnectionState& state, int fd, ConnectionHost& host,
                            const CollectedReply* reply);

    // Gives back buffer storage grown beyond the usual working size.
    void trimBuffers();

  private:
    using Phase = ConnectionState::Phase;

    // What a step leads to: the next phase, entered at once, or a wait that
    // ends the turn.
    struct Next {
        bool waits = false;
        ConnectionWait wait;
    };

    enum class Input { ready, closed, none };

    void beginTurn(ConnectionState& state, int fd, ConnectionHost& host);
    ConnectionWait run();
    void endTurn(const ConnectionWait& wait);

    static Next stop(ConnectionWait wait);
    Next go(Phase phase);
    Next readHead();
    Next discardBody();
    Next answer();
    Next sendReply();
    Next afterReply();
    Next linger();
    Next ownReply(HeadFault fault);
    Next closeGracefully(bool clientDone);
    Next closeSilently();
    Next silentWait();
    Input fill();
    void fillRequest();

    Handler& handler_;
    const DiagnosticLog& log_;
    ConnectionHost* host_ = nullptr;
    ConnectionState* state_ = nullptr;
    int fd_ = -1;

    // The loop's buffer for the turn: the connection's input, taken from its
    // state as the turn begins and given back as it ends.
    ByteBuffer in_;
    int served_ = 0;         // requests answered this turn
    bool headValid_ = false; // head_ describes the request at the start of in_
    const CollectedReply* collected_ = nullptr;
    RequestHead head_;
    RequestFacts facts_; // of head_, worked out once per request
    Request request_;
    ReplyWriter reply_;
};

} // namespace dirserve::http
