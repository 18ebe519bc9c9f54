// The end of a connection that may still have unread input: closing a socket
// with unread input makes the kernel send a reset, which can destroy the
// reply in flight. So the server stops sending first and gives the client a
// bounded time to stop too.
#pragma once

#include "base/byte_buffer.h"
#include "httpserver/connection_host.h"

namespace dirserve::http {

// How long a closing connection waits for its client at most.
inline constexpr std::chrono::milliseconds kLingerTime{500};

// Stops sending and waits kLingerTime (less when the server is torn down),
// reading nothing: for a connection whose input cannot be trusted.
void lingerThenClose(int fd, ConnectionHost& host);

// Prepares the close of a connection whose reply is out. Returns at once when
// the client is done (it asked for the close) and nothing is pending, neither
// in the connection's buffer (inputBuffered) nor in the socket. Otherwise the
// connection enters the closing state, stops sending, and reads and drops
// input until the client closes, kLingerTime passes or 1 MiB has been
// dropped. scratch is storage to read into. Closing fd is left to the caller.
void closeGracefully(int fd, bool clientDone, bool inputBuffered, ConnectionHost& host,
                     ByteBuffer& scratch);

} // namespace dirserve::http
