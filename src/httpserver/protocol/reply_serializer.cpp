#include "httpserver/protocol/reply_serializer.h"

#include <algorithm>

#include "base/ascii.h"
#include "httpserver/protocol/reply_head.h"

namespace dirserve::http {

namespace {

// Buffered output is staged once it reaches this size; larger writes are
// staged directly from the caller's bytes.
constexpr std::size_t kFlushAt = 64 * 1024;
constexpr std::size_t kDirectWrite = 16 * 1024;

// A Content-Length value a handler set: blanks around digits, at most 18 of
// them so that it fits a signed length.
bool parseDeclaredLength(std::string_view v, std::int64_t& out) {
    std::optional<std::uint64_t> n = parseDecimalLength(trimBlanks(v), 18);
    if (!n) {
        return false;
    }
    out = static_cast<std::int64_t>(*n);
    return true;
}

} // namespace

void ReplySerializer::declareFromText(HeaderMap& headers) {
    if (std::optional<std::string_view> cl = headers.get(HeaderId::contentLength)) {
        if (!parseDeclaredLength(*cl, declared_)) {
            declared_ = -1;
            headers.remove(HeaderId::contentLength);
        }
    }
}

bool ReplySerializer::writeOn(std::string_view bytes) {
    if (!bodyAllowed_ || failed_ || sourceQueued_) {
        return false;
    }
    bool dropped = false;
    if (declared_ >= 0) {
        auto room = static_cast<std::uint64_t>(declared_) - written_;
        if (bytes.size() > room) {
            bytes = bytes.substr(0, static_cast<std::size_t>(room));
            dropped = true;
        }
    }
    if (request_.isHead) {
        countHeadBody(bytes.size());
        return !dropped;
    }
    written_ += bytes.size();
    if (!committed_) {
        if (pending_.size() + bytes.size() <= kHoldBack) {
            pending_.append(bytes);
            return !dropped;
        }
        commit(false);
    }
    emit(bytes);
    return !dropped;
}

// A HEAD reply's body is counted, not kept: its head is rendered once the
// count passes the hold-back, as a GET's would be.
void ReplySerializer::countHeadBody(std::uint64_t length) {
    written_ += length;
    if (!committed_ && written_ > kHoldBack) {
        commit(false);
    }
}

void ReplySerializer::finish() {
    if (!committed_) {
        commit(true);
    }
    stage({}, false, true);
}

ReplySerializer::Region ReplySerializer::regionFromFile(std::int64_t length) {
    if (!committed_) {
        commit(false);
    }
    // The head and any buffered body are staged to wait for the region, so
    // that they start the same segment as the file's first bytes; a chunked
    // body gets the region as one chunk.
    std::string_view sizeLine;
    if (decision_.framing == Framing::chunked) {
        sizeLine = std::string_view(
            regionLine_, formatChunkSizeLine(static_cast<std::size_t>(length), regionLine_));
    }
    stage({}, true, false, sizeLine);
    return {Region::Way::sendFile, length};
}

void ReplySerializer::fileTaken(std::int64_t taken) {
    written_ += static_cast<std::uint64_t>(taken);
    if (decision_.framing == Framing::chunked) {
        head_.append("\r\n");
    }
}

ReplySerializer::Source ReplySerializer::source() {
    if (!bodyAllowed_ || request_.isHead || failed_ || sourceQueued_) {
        return {Source::Way::dropped, 0};
    }
    if (declared_ < 0) {
        // Without a declared length the framing goes by what is written, so
        // the body is produced at once.
        return {Source::Way::pulledNow, 0};
    }
    if (!committed_) {
        commit(false);
    }
    // The head is staged behind the source, so that it leaves together with
    // the source's first pieces.
    sourceQueued_ = true;
    stage({}, false, false);
    return {Source::Way::queued, static_cast<std::uint64_t>(declared_) - written_};
}

void ReplySerializer::emit(std::string_view bytes) {
    if (failed_ || bytes.empty()) {
        return;
    }
    if (bytes.size() >= kDirectWrite) {
        stage(bytes, false, false);
        return;
    }
    pending_.append(bytes);
    afterBuffered();
}

void ReplySerializer::afterBuffered() {
    if (head_.size() + pending_.size() >= kFlushAt) {
        stage({}, false, false);
    }
}

void ReplySerializer::commit(bool handlerDone) {
    committed_ = true;
    ReplyFacts reply;
    reply.bodyUnread = bodyUnread_;
    reply.status = status_;
    reply.declaredLength = declared_;
    reply.handlerConnection = headers_->get(HeaderId::connection);
    reply.written = written_;
    reply.handlerDone = handlerDone;
    reply.shuttingDown = context_->shuttingDown();
    decision_ = decideFraming(request_, reply);

    ReplyHead head;
    head.http11 = request_.http11;
    head.status = status_;
    head.headers = headers_;
    head.framing = &decision_;
    head.length = written_;
    head.second = second_;
    renderReplyHead(head_, head, date_, sorted_);
}

// Stages what is buffered, then extra, framed as the decision says, the last
// chunk when last is set, and tail (the size line of a region to follow).
void ReplySerializer::stage(std::string_view extra, bool more, bool last, std::string_view tail) {
    if (failed_) {
        head_.clear();
        pending_.clear();
        return;
    }
    Bytes& b = staged_;
    b.count = 0;
    b.more = more;
    auto add = [&b](const char* p, std::size_t len) {
        if (len > 0) {
            b.parts[static_cast<std::size_t>(b.count++)] = ::iovec{const_cast<char*>(p), len};
        }
    };
    add(head_.data(), head_.size());
    std::size_t data = pending_.size() + extra.size();
    bool chunked = decision_.framing == Framing::chunked;
    if (chunked && data > 0) {
        add(chunkLine_, formatChunkSizeLine(data, chunkLine_));
    }
    if (decision_.framing != Framing::none) {
        add(pending_.data(), pending_.size());
        add(extra.data(), extra.size());
    }
    if (chunked && data > 0) {
        add("\r\n", 2);
    }
    if (chunked && last) {
        add("0\r\n\r\n", 5);
    }
    add(tail.data(), tail.size());
    stagedAny_ = true;
}

} // namespace dirserve::http
