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
#include "httpserver/body_discard.h"
#include "httpserver/collected_reply.h"
#include "httpserver/connection_host.h"
#include "httpserver/handler.h"
#include "httpserver/lingering_close.h"
#include "httpserver/reply_queue.h"
#include "httpserver/reply_writer.h"
#include "httpserver/request_parser.h"

namespace dirserve::http {

// What a connection waits for next.
struct ConnectionWait {
    enum class Interest { none, readable, writable };
    bool closed = false; // the connection is to be closed now
    Interest interest = Interest::readable;
    // When the connection is to be closed if nothing else ends it first.
    std::chrono::steady_clock::time_point deadline{};
    bool hasDeadline = false;
    bool again = false; // more to do at once: serve it again after the other ready connections,
                        // without waiting for readiness
};

// Everything one connection keeps between resumptions.
class ConnectionState {
  private:
    friend class Connection;

    enum class Phase {
        readingHead,
        discardingBody,
        awaitingWork, // the reply is being produced away from the loop
        sending,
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
    // Input received and not yet used: the start of a head, the requests
    // after the one being answered, or (discarding) the head whose body is
    // being read.
    ByteBuffer input_;
    std::size_t resumeAt_ = 0; // where the search for the end of a head resumes
    bool afterPost_ = false;   // the last request was a POST
    // A request whose answer waits (for its body, or for work elsewhere):
    // input_ holds it, and the bytes of it used up so far, head and body.
    std::size_t replayPos_ = 0;
    bool bodyUnread_ = false;
    BodyDiscard discard_;
    OutputQueue output_;
    AfterReply after_;
    LingeringClose lingering_;
};

// Serves the connections of one loop, one at a time; its buffers are reused
// across requests and connections.
class Connection {
  public:
    Connection(Handler& handler, const DiagnosticLog& log) : handler_(handler), log_(log) {}

    // Goes on with the connection on the non-blocking socket fd as far as it
    // can without waiting. Never returns waiting for input with a whole
    // request head unread in the connection's state. Closing fd is left to
    // the caller.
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
    enum class Input { ready, closed, none };

    // Where serving requests starts: with the next head, after a reply that
    // went out from the queue, or with a head whose body has been read (or
    // left unread).
    enum class Start { nextHead, replySent, bodyRead, bodyUnread, workDone };

    ConnectionWait serveRequests(Start start);
    ConnectionWait continueDiscard();
    ConnectionWait continueSending();
    ConnectionWait continueLinger();
    ConnectionWait answer(bool bodyUnread, bool& keepReading);
    ConnectionWait finishAnswer(bool& keepReading);
    void park(ConnectionState::Phase phase, bool bodyUnread);
    ConnectionWait afterReply(bool& keepReading);
    ConnectionWait ownReply(HeadFault fault);
    ConnectionWait closeGracefully(bool clientDone);
    ConnectionWait closeSilently();
    ConnectionWait waitForInput();
    // Reads until a whole head is in; none when more input is needed and
    // mayRead is false, or none has arrived yet.
    Input readHead(HeadParse& parse, std::size_t& resume, bool mayRead);
    Input fill();
    void fillRequest();
    void keepInput();

    Handler& handler_;
    const DiagnosticLog& log_;
    ConnectionHost* host_ = nullptr;
    ConnectionState* state_ = nullptr;
    int fd_ = -1;

    // Reading: the bytes received, of which the first readPos_ are used up.
    ByteBuffer in_;
    std::size_t readPos_ = 0;
    std::size_t resume_ = 0;
    int served_ = 0;
    const CollectedReply* collected_ = nullptr;
    bool afterPost_ = false;
    RequestHead head_;
    Request request_;
    ReplyWriter reply_;
};

} // namespace dirserve::http
