// Blocking waits and complete sends on a connection's non-blocking socket.
// Each wait first tells the host, so that the thread's other connections are
// served elsewhere meanwhile.
#pragma once

#include <sys/uio.h>

#include "httpserver/connection_host.h"

namespace dirserve::http {

// Waits until the socket has one of the poll events; false when polling
// failed.
bool waitFor(int fd, short events, ConnectionHost& host);

// Sends the count buffers of iov in full with sendmsg(2), never raising
// SIGPIPE, waiting whenever the socket is full. iov is used up in place.
// False when the connection failed.
bool sendAll(int fd, ::iovec* iov, int count, int flags, ConnectionHost& host);

} // namespace dirserve::http
