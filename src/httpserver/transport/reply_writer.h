// The reply writer a handler fills: it keeps the handler's headers and
// forwards what the handler writes to the reply's serializer, which frames
// it and hands the reply's pieces (bytes, file regions, a body source) to
// the connection's output queue, which keeps them until the reply is
// finished; large file regions and body sources go to the queue without
// being read here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "httpserver/handler.h"
#include "httpserver/protocol/reply_framing.h"
#include "httpserver/protocol/reply_serializer.h"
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

    using Outcome = ReplySerializer::Outcome;

    // Completes the reply: the head if it has not been handed on, the rest
    // of the body and the framing's end, which the output queue sends at
    // once when it keeps nothing before them. A queued body source may still
    // come up short, which closes the connection too (see
    // OutputQueue::shortBody).
    Outcome finish();

    // Gives back buffer storage grown beyond limit: shrink keeps what is
    // buffered, trim only frees buffers that are empty.
    void shrink(std::size_t limit) { serializer_.shrink(limit); }
    void trim(std::size_t limit) { serializer_.trim(limit); }

    HeaderMap& headers() override {
        if (!serializer_.begun()) {
            return headers_;
        }
        // Asked for after the status: a copy to read, whose changes go nowhere.
        if (!lateHeaders_) {
            late_.assign(headers_);
            lateHeaders_ = true;
        }
        return late_;
    }
    std::int64_t replySecond() override { return serializer_.second(); }
    void writeHeader(int status) override;
    bool write(std::string_view bytes) override;
    char* bodyRoom(std::size_t length) override {
        return serializer_.begun() ? nullptr : serializer_.firstBodyRoom(length);
    }
    bool writeRoom(std::size_t count) override;
    std::int64_t sendFile(int fd, std::int64_t offset, std::int64_t length) override;
    std::int64_t sendFile(UniqueFd fd, std::int64_t offset, std::int64_t length) override;
    // Hands the source to the output queue, which pulls it as the socket
    // drains. The source's body ends the reply: what is written after it is
    // dropped.
    void writeFrom(std::unique_ptr<BodySource> source) override;
    bool onLoop() const override { return true; }
    // The files handed to this reply are on storage that may make a loop
    // wait: their regions and sources are sent from a thread that may (see
    // OutputQueue::storageMayWait).
    void storageMayWait() { output_->storageMayWait(); }
    // Keeps work for the connection to start elsewhere (see takeWork); runs
    // it here when the reply has already begun.
    void writeElsewhere(std::unique_ptr<ReplyWork> work) override;

    // The work the handler handed on, if any; the reply then continues with
    // what that work collects.
    std::unique_ptr<ReplyWork> takeWork() { return std::move(work_); }

  private:
    // The status the handler did not send: 200.
    void begin() {
        if (!serializer_.begun()) {
            writeHeader(200);
        }
    }

    OutputQueue* output_ = nullptr;
    std::unique_ptr<ReplyWork> work_;
    // The handler's headers; from the status on, the ones the reply is sent
    // with, unchanged.
    HeaderMap headers_;
    HeaderMap late_;           // a copy of headers_ handed out after the status
    bool lateHeaders_ = false; // late_ holds that copy for this reply
    ReplySerializer serializer_;
};

} // namespace dirserve::http
