// Runs a connection's turns: each turn goes through the connection's phases
// as far as it can without waiting, within a budget of requests and bytes,
// and hands back what the connection waits for next. A long body that is to
// leave the loop goes to an owner of its own for the body senders (see
// long_body.h), made here and resumed from here. One runner serves all the
// connections of one loop, and the buffers a request is read and answered
// with are its own, reused across turns and connections.
#pragma once

#include <cstddef>
#include <memory>

#include "base/byte_buffer.h"
#include "httpserver/diagnostic_log.h"
#include "httpserver/handler.h"
#include "httpserver/protocol/request_parser.h"
#include "httpserver/transport/collected_reply.h"
#include "httpserver/transport/connection.h"
#include "httpserver/transport/connection_host.h"
#include "httpserver/transport/long_body.h"
#include "httpserver/transport/loop_job.h"
#include "httpserver/transport/output_queue.h"
#include "httpserver/transport/reply_writer.h"

namespace dirserve::http {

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

    // The turn ended sending the connection's long body away (its wait's
    // sendAway): the body's owner for the body senders, lent the
    // connection's output queue and its socket fd, to be handed back to
    // inbox. Null when memory ran out; never throws. The connection is to be
    // out of its loop's epoll set before the body is sent.
    std::unique_ptr<LongBody> handOverLongBody(Connection& conn, int fd, JobInbox& inbox) noexcept;

    // The long body is back from the body senders, with what its last send
    // came to: the connection goes on on its loop.
    ConnectionWait resumeFromSender(LongBody& body, ConnectionHost& host);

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

    static ConnectionWait settle(Connection& c, ConnectionHost& host, ConnectionWait wait);
    void beginTurn(Connection& conn, int fd, ConnectionHost& host);
    ConnectionWait run();
    Next step();
    void endTurn(const ConnectionWait& wait);

    static Next stop(ConnectionWait wait);
    Next go(Phase phase);
    Next readHead();
    Next discardBody();
    Next answer();
    Next sendAnswered(bool sentAtOnce);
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
