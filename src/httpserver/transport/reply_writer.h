// The reply writer a handler fills: it keeps the handler's headers, hands
// what the handler writes to the reply's serializer, which frames it, and
// forwards the pieces the serializer stages to the connection's output
// queue, which sends them or keeps them; large file regions and body sources
// go to the queue without being read here.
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
    // of the body and the framing's end, kept for sendStaged. A queued body
    // source may still come up short, which closes the connection too (see
    // OutputQueue::shortBody).
    Outcome finish();

    // Hands what finish kept to the output queue, which sends it at once
    // behind whatever it keeps already. False when the connection failed.
    // To be called before the writer serves another reply.
    bool sendStaged() {
        if (serializer_.hasStaged()) {
            forward();
        }
        return !serializer_.failed();
    }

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
    // Forwards what a body write staged; whole: the write was taken whole.
    bool afterWrite(bool whole) {
        if (serializer_.hasStaged()) {
            forward();
        }
        return whole && !serializer_.failed();
    }
    // Hands what the serializer staged to the queue.
    void forward() {
        const ReplySerializer::Bytes& staged = serializer_.staged();
        if (staged.count > 0 && !output_->write(staged.parts.data(), staged.count, staged.more)) {
            serializer_.connectionFailed();
        }
        serializer_.sent();
    }
    // own, when not null, holds fd and is handed on with a large region.
    std::int64_t appendRegion(int fd, UniqueFd* own, std::int64_t offset, std::int64_t length);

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
