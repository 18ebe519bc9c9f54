// The end of a connection that may still have unread input: closing a socket
// with unread input makes the kernel send a reset, which can destroy the
// reply in flight. So the server stops sending first and gives the client a
// bounded time to stop too. Nothing here waits: the connection's loop calls
// again when input arrives, and ends the connection at the deadline.
#pragma once

#include <chrono>
#include <cstdint>

namespace dirserve::http {

// How long a closing connection waits for its client at most.
inline constexpr std::chrono::milliseconds kLingerTime{500};

// True when input from the client is waiting in the socket.
bool inputPending(int fd);

class LingeringClose {
  public:
    // Stops sending on fd, so the client sees the end of the reply, and
    // starts the wait.
    void start(int fd);

    std::chrono::steady_clock::time_point deadline() const { return deadline_; }

    // Reads and drops what has arrived, without waiting. False once the
    // connection is to be closed: the client closed, the connection failed,
    // or 1 MiB has been dropped.
    bool drain(int fd);

  private:
    std::chrono::steady_clock::time_point deadline_;
    std::uint64_t dropped_ = 0;
};

} // namespace dirserve::http
