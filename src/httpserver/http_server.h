// The HTTP/1.x server with its listen, serve and shutdown operations. The
// handler it serves with, and the reply writer a handler fills, are in
// handler.h.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "httpserver/diagnostic_log.h"
#include "httpserver/handler.h"

namespace dirserve::http {

class ServerImpl;

// An HTTP/1.x server on one TCP listen address.
class Server {
  public:
    // address is ":" followed by the port; the handler must outlive the server.
    Server(std::string address, Handler& handler, DiagnosticLog log = DiagnosticLog());
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens the listening socket ahead of serve, so that connections are
    // queued from now on: call it when a client may connect as soon as it
    // learns the address. Returns the failure of opening the socket, which
    // the next serve returns too, or nullopt: also when a shutdown has begun,
    // in which case nothing is opened. Fails with "http: Server already
    // listening" once it has been called since the last serve, and with
    // "http: Server already serving" during serve.
    std::optional<Error> listen();

    // Serves on the socket listen opened, or opens it itself when listen was
    // not called, until shut down. Returns nullopt once a shutdown has begun
    // (at once when it began before), otherwise the failure that stopped
    // serving: opening the socket ("listen tcp :8000: bind: address already
    // in use") or a lasting accept failure ("accept tcp [::]:8000: accept4:
    // ...").
    std::optional<Error> serve();

    // Stops accepting (closing a socket listen opened that serve has not
    // taken), closes idle connections, and waits for active ones to finish
    // until the deadline. May be called from any thread, before or during
    // listen and serve. Fails with "context deadline exceeded" at the
    // deadline.
    Result<void> shutdown(std::chrono::steady_clock::time_point deadline);

  private:
    std::unique_ptr<ServerImpl> impl_;
};

} // namespace dirserve::http
