// The reply writer a handler fills: it holds back the first body bytes until
// the framing can be decided, then sends the head and streams the body in the
// chosen framing (fixed length, chunked, or until the close), with sendfile(2)
// for large file regions of a fixed-length reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/byte_buffer.h"
#include "httpserver/body_discard.h"
#include "httpserver/connection_host.h"
#include "httpserver/http_date.h"
#include "httpserver/http_server.h"
#include "httpserver/reply_framing.h"
#include "httpserver/request_parser.h"

namespace dirserve::http {

// Serves one reply at a time; its buffers are reused across replies.
class ReplyWriter final : public ResponseWriter {
  public:
    // Starts the reply to a request on the socket fd. input is what the
    // connection has received after the request's head; *used is advanced by
    // the bytes of it that a discarded request body takes.
    void start(int fd, const RequestHead& head, std::string_view input, std::size_t* used,
               ConnectionHost& host);

    // Reads at most this many bytes of an unread request body before the
    // head goes out (the server-wide OPTIONS reply reads less than others).
    void limitBodyDiscard(std::uint64_t limit) { discardLimit_ = limit; }

    // Completes the reply: sends the head if it has not gone out, the rest of
    // the body and the framing's end. True when the connection stays open.
    bool finish();

    // After finish: the connection failed while the reply was sent.
    bool failed() const { return failed_; }
    // After finish: the close must not read on (see FramingDecision::linger).
    bool lingerOnClose() const { return decision_.linger; }

    // Gives back buffer storage grown beyond limit: shrink keeps what is
    // buffered, trim only frees buffers that are empty.
    void shrink(std::size_t limit);
    void trim(std::size_t limit);

    HeaderMap& headers() override { return headers_; }
    void writeHeader(int status) override;
    bool write(std::string_view bytes) override;
    std::int64_t sendFile(int fd, std::int64_t offset, std::int64_t length) override;
    void beginLongWork() override { host_->aboutToBlock(); }

  private:
    void commit(bool handlerDone);
    void emit(std::string_view bytes);
    void afterBuffered();
    void flush(std::string_view extra, int flags, bool last);

    ConnectionHost* host_ = nullptr;
    int fd_ = -1;
    RequestFacts request_;
    UnreadBody body_;
    std::size_t* used_ = nullptr;
    std::uint64_t discardLimit_ = 0;

    HeaderMap headers_;
    HeaderMap frozen_; // the headers as they stood when the status was sent
    std::vector<const HeaderMap::Entry*> sorted_;
    int status_ = 0;
    bool bodyAllowed_ = true;
    bool committed_ = false;
    bool failed_ = false;
    FramingDecision decision_;
    std::int64_t declared_ = -1; // a Content-Length the handler set
    std::uint64_t written_ = 0;  // body bytes the handler wrote, as counted for framing
    ByteBuffer out_;             // status line, headers and framing not yet sent
    ByteBuffer pending_;         // body bytes not yet sent
    DateCache date_;
};

} // namespace dirserve::http
