// What a connection needs from the server that tracks it: the states the
// shutdown looks at, whether the server is shutting down, where it sends a
// long body from, and work away from the connection's loop.
#pragma once

#include <memory>

#include "httpserver/handler.h"
#include "httpserver/protocol/reply_serializer.h"

namespace dirserve::http {

// The connection states the shutdown looks at.
// closing: the reply is out and the connection only waits for the client
// to stop sending before it is closed; the shutdown does not wait for it.
// cut: the server has shut the socket down and stopped waiting for it; the
// connection enters no other state, and its loop closes it.
enum class Lifecycle { fresh, active, idle, closing, cut };

class Connection;

// Whether the server is shutting down comes from ReplyContext, which the
// framing of each reply asks.
class ConnectionHost : public ReplyContext {
  public:
    virtual ~ConnectionHost() = default;
    // Records conn's new state. False when the connection must end instead:
    // the server has cut it, or it turned idle while the server shuts down.
    virtual bool enter(Connection& conn, Lifecycle state) = 0;
    // conn has begun (on) or ended sending a long body from its loop, which
    // the server counts for placing new connections; records it in conn
    // (see Connection::sendingLong).
    virtual void sendingLong(Connection& conn, bool on) = 0;
    // Takes work on the rest of conn's reply, with the headers set so far,
    // to be done away from its loop once the turn has ended; the connection
    // is resumed with the collected reply when it is done. Throws only when
    // memory runs out, and the connection then ends.
    virtual void runElsewhere(Connection& conn, std::unique_ptr<ReplyWork> work,
                              const HeaderMap& headers) = 0;
};

} // namespace dirserve::http
