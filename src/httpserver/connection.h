// One client connection: reads request heads, answers the ones the server
// answers itself, hands the others to the handler, frames the replies and
// decides whether the connection stays open. Also the reply writer the
// handler fills.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/byte_buffer.h"
#include "httpserver/http_date.h"
#include "httpserver/http_server.h"
#include "httpserver/chunked_body.h"
#include "httpserver/request_parser.h"

namespace dirserve::http {

// The connection states the shutdown looks at.
// closing: the reply is out and the connection only waits for the client
// to stop sending before it is closed; the shutdown does not wait for it.
enum class ConnState { fresh, active, idle, closing };

// What a connection needs from the server that tracks it.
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
class Connection final : public ResponseWriter {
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

    HeaderMap& headers() override { return headers_; }
    void writeHeader(int status) override;
    bool write(std::string_view bytes) override;
    std::int64_t sendFile(int fd, std::int64_t offset, std::int64_t length) override;
    void beginLongWork() override { host_->aboutToBlock(); }

  private:
    enum class Framing { none, fixed, chunked, untilClose };

    enum class Input { ready, closed, none };

    // Reads until a whole head is in; none when more input is needed and
    // mayRead is false, or none has arrived yet.
    Input readHead(HeadParse& parse, std::size_t& resume, bool mayRead);
    Input fill();
    bool waitFor(short events);
    void writeOwnReply(HeadFault fault);
    void closeGracefully(bool clientDone);
    bool inputPending() const;
    void startReply();
    void serveOptions();
    void commit(bool handlerDone);
    bool drainBody();
    void renderHead(bool addLength, std::uint64_t length, const char* connection,
                    bool dropHandlerConnection);
    void emit(std::string_view bytes);
    void afterBuffered();
    void flush(std::string_view extra, int flags, bool last);
    bool sendAll(::iovec* iov, int count, int flags);
    bool finishReply();

    Handler& handler_;
    const DiagnosticLog& log_;
    ConnectionHost* host_ = nullptr;
    int fd_ = -1;

    // Reading: the bytes received, of which the first readPos_ are used up.
    ByteBuffer in_;
    std::size_t readPos_ = 0;
    // Bytes that arrived beyond a chunked body while it was discarded; they
    // start the next request.
    ByteBuffer carry_;
    bool afterPost_ = false;
    RequestHead head_;
    Request request_;

    // The reply being written.
    HeaderMap headers_;
    HeaderMap frozen_; // the headers as they stood when the status was sent
    std::vector<const HeaderMap::Entry*> sorted_;
    int status_ = 0;
    bool http11_ = true;
    bool isHead_ = false;
    bool bodyAllowed_ = true;
    bool committed_ = false;
    bool failed_ = false;
    bool closeAfter_ = false;
    bool lingerOnClose_ = false;
    Framing framing_ = Framing::none;
    std::int64_t declared_ = -1; // a Content-Length the handler set
    std::uint64_t written_ = 0;  // body bytes the handler wrote, as counted for framing
    std::uint64_t drainLimit_ = 0;
    ByteBuffer out_;  // status line, headers and framing not yet sent
    ByteBuffer body_; // body bytes not yet sent
    DateCache date_;
};

} // namespace dirserve::http
