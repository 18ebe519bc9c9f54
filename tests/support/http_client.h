// Raw-socket helpers for tests that need the exact bytes on the wire.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

namespace dirserve::testing {

using namespace std::chrono_literals;

// A TCP connection to host:port (IPv4 "127.0.0.1" or IPv6 "::1"); invalid on failure.
UniqueFd connectTo(int port, const char* host = "127.0.0.1");

// A connection to 127.0.0.1:port whose receive buffer (SO_RCVBUF, set before
// connecting so the window is sized by it) is about bytes: a client that reads
// slowly or not at all then holds little kernel memory. maxSegment, when not
// 0, is the largest segment the client takes (TCP_MAXSEG), as over Ethernet
// (1460) rather than loopback (65483): the sender then grows its send buffer
// to some 100 KiB instead of 4 MiB. Invalid on failure.
UniqueFd connectWithReceiveBuffer(int port, int bytes, int maxSegment = 0);

bool sendAll(int fd, std::string_view bytes);

// Everything the peer sends until it closes or the timeout passes.
std::string readUntilClose(int fd, std::chrono::milliseconds timeout = 10s);

// Reads until `bytes` bytes have arrived, the peer closes, or the timeout.
std::string readExactly(int fd, std::size_t bytes, std::chrono::milliseconds timeout = 10s);

// True when the peer closes the connection (reads end of file or a reset)
// within the timeout, after any bytes still pending.
bool closedWithin(int fd, std::chrono::milliseconds timeout);

struct Response {
    std::string statusLine; // without CR LF, e.g. "HTTP/1.1 200 OK"
    int status = 0;
    // Header lines in order as received, names as sent.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string head; // the raw bytes of the head, CR LF CR LF included
    std::string body; // de-chunked
    bool chunked = false;

    // First value of a header, name compared ignoring case.
    std::optional<std::string> header(std::string_view name) const;
};

// A client connection that reads replies one after another, keeping bytes
// that arrived beyond one reply for the next (pipelining).
class Client {
  public:
    explicit Client(int port, const char* host = "127.0.0.1") : fd_(connectTo(port, host)) {}
    // Takes over a connection made some other way.
    explicit Client(UniqueFd fd) : fd_(std::move(fd)) {}
    bool connected() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    bool send(std::string_view bytes) { return sendAll(fd_.get(), bytes); }
    // Reads one reply. expectBody=false for replies to HEAD. A body without a
    // length is read to the close. nullopt when the connection ends or times
    // out before a complete reply arrived.
    std::optional<Response> read(bool expectBody = true, std::chrono::milliseconds timeout = 10s);
    // Bytes received but not yet consumed by read.
    const std::string& pending() const { return pending_; }
    void close() { fd_.reset(); }

  private:
    bool fill(std::chrono::steady_clock::time_point deadline);
    UniqueFd fd_;
    std::string pending_;
    bool eof_ = false;
};

// A reply's head with the value of "Date" replaced by "<date>", for
// comparing heads byte for byte.
std::string headWithoutDate(std::string head);

// Connects, sends the request bytes, reads one reply.
std::optional<Response> roundTrip(int port, std::string_view request, bool expectBody = true);

} // namespace dirserve::testing
