// What a connection needs from the server that tracks it: the states the
// shutdown looks at, and the waits that must not hold up other connections.
#pragma once

#include <chrono>

namespace dirserve::http {

// The connection states the shutdown looks at.
// closing: the reply is out and the connection only waits for the client
// to stop sending before it is closed; the shutdown does not wait for it.
enum class ConnState { fresh, active, idle, closing };

class ConnectionHost {
  public:
    virtual ~ConnectionHost() = default;
    // Records the new state. False when the connection must end instead: the
    // server has cut it, or it turned idle while the server shuts down.
    virtual bool enter(ConnState state) = 0;
    virtual bool shuttingDown() const = 0;
    // Waits for the duration, or less when the server is being torn down.
    virtual void linger(std::chrono::milliseconds duration) = 0;
    // Called before the connection waits for its socket (a reply that does
    // not fit the send buffer, a request body still to come) or before long
    // work for a reply: from then on the thread serves only this connection,
    // and others are taken up elsewhere.
    virtual void aboutToBlock() = 0;
};

} // namespace dirserve::http
