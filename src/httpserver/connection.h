// One client connection's request loop: reads request heads, answers the ones
// the server answers itself, hands the others to the handler with a reply
// writer, and ends or keeps the connection as the reply's framing decided.
#pragma once

#include <cstddef>
#include <vector>

#include "base/byte_buffer.h"
#include "httpserver/connection_host.h"
#include "httpserver/http_server.h"
#include "httpserver/reply_writer.h"
#include "httpserver/request_parser.h"

namespace dirserve::http {

// What a connection keeps from one serve call to the next, while it waits
// for input without a thread.
struct ConnectionCarry {
    bool afterPost = false; // the last request was a POST
    // The start of a request head received so far, and where the search for
    // its end resumes.
    ByteBuffer pending;
    std::size_t resumeAt = 0;
};

// Serves one connection at a time; its buffers are reused across requests and
// connections.
class Connection {
  public:
    Connection(Handler& handler, const DiagnosticLog& log) : handler_(handler), log_(log) {}

    enum class End { closed, waiting };

    // Serves requests on the connected non-blocking socket fd until the
    // connection must be closed (closed; closing fd is left to the caller) or
    // it has no input left to serve, or has served its turn of requests and
    // left the rest in the socket (waiting, in the idle or fresh state: call
    // again with the same carry once the socket is readable). Never returns
    // waiting with a whole request head unread in the carry.
    End serve(int fd, ConnectionCarry& carry, ConnectionHost& host);

    // Gives back buffer storage grown beyond the usual working size.
    void trimBuffers();

  private:
    enum class Input { ready, closed, none };

    // Reads until a whole head is in; none when more input is needed and
    // mayRead is false, or none has arrived yet.
    Input readHead(HeadParse& parse, std::size_t& resume, bool mayRead);
    Input fill();
    void writeOwnReply(HeadFault fault);
    void fillRequest();
    void closeGracefully(bool clientDone);

    Handler& handler_;
    const DiagnosticLog& log_;
    ConnectionHost* host_ = nullptr;
    int fd_ = -1;

    // Reading: the bytes received, of which the first readPos_ are used up.
    ByteBuffer in_;
    std::size_t readPos_ = 0;
    bool afterPost_ = false;
    RequestHead head_;
    Request request_;
    ReplyWriter reply_;
};

} // namespace dirserve::http
