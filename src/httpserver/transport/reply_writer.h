// The reply writer a handler fills: it holds back the first body bytes until
// the framing can be decided, renders the head, counts the body against its
// length and frames it (fixed length, chunked, or until the close). Every
// byte and file region it produces goes to the connection's output queue,
// which sends it or keeps it; large file regions and body sources are handed
// over without being read here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/byte_buffer.h"
#include "httpserver/handler.h"
#include "httpserver/protocol/http_date.h"
#include "httpserver/protocol/reply_framing.h"
#include "httpserver/protocol/request_parser.h"
#include "httpserver/transport/connection_host.h"
#include "httpserver/transport/output_queue.h"

namespace dirserve::http {

// Serves one reply at a time; its buffers are reused across replies.
class ReplyWriter final : public ResponseWriter {
  public:
    // Starts the reply to a request, to be sent through output. bodyUnread:
    // the request's body was to be read and was not, which closes the
    // connection.
    void start(const RequestFacts& request, bool bodyUnread, OutputQueue& output,
               ConnectionHost& host);

    struct Outcome {
        bool failed = false; // the connection failed while the reply was sent
        bool close = false;  // the connection closes after the reply
        bool linger = false; // and stops sending first (see FramingDecision)
    };

    // Completes the reply: the head if it has not gone out, the rest of the
    // body and the framing's end, sent or queued. A queued body source may
    // still come up short, which closes the connection too (see
    // OutputQueue::shortBody).
    Outcome finish();

    // Gives back buffer storage grown beyond limit: shrink keeps what is
    // buffered, trim only frees buffers that are empty.
    void shrink(std::size_t limit);
    void trim(std::size_t limit);

    HeaderMap& headers() override {
        if (status_ != 0 && !lateHeaders_) {
            // Asked for after the status: a copy to read, whose changes go nowhere.
            headers_.assign(frozen_);
            lateHeaders_ = true;
        }
        return headers_;
    }
    void writeHeader(int status) override;
    bool write(std::string_view bytes) override;
    std::int64_t sendFile(int fd, std::int64_t offset, std::int64_t length) override;
    std::int64_t sendFile(UniqueFd fd, std::int64_t offset, std::int64_t length) override;
    // Hands the source to the output queue, which pulls it as the socket
    // drains. The source's body ends the reply: what is written after it is
    // dropped.
    void writeFrom(std::unique_ptr<BodySource> source) override;
    // Keeps work for the connection to start elsewhere (see takeWork); runs
    // it here when the reply has already begun.
    void writeElsewhere(std::unique_ptr<ReplyWork> work) override;

    // The work the handler handed on, if any; the reply then continues with
    // what that work collects.
    std::unique_ptr<ReplyWork> takeWork() { return std::move(work_); }

  private:
    void commit(bool handlerDone);
    void emit(std::string_view bytes);
    void afterBuffered();
    void flush(std::string_view extra, bool more, bool last, std::string_view tail = {});
    // own, when not null, holds fd and is handed on with a large region.
    std::int64_t appendRegion(int fd, UniqueFd* own, std::int64_t offset, std::int64_t length);
    std::int64_t readSmallRegion(int fd, std::int64_t offset, std::int64_t length);

    ConnectionHost* host_ = nullptr;
    RequestFacts request_;
    bool bodyUnread_ = false;
    OutputQueue* output_ = nullptr;
    bool sourceQueued_ = false;
    std::unique_ptr<ReplyWork> work_;

    HeaderMap headers_;
    HeaderMap frozen_;         // the headers as they stood when the status was sent
    bool lateHeaders_ = false; // headers_ holds a copy of frozen_ made after the status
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
