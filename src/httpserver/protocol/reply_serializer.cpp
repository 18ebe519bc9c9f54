#include "httpserver/protocol/reply_serializer.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/read_fully.h"
#include "httpserver/protocol/reply_head.h"

namespace dirserve::http {

namespace {

// Buffered output is handed on once it reaches this size; larger writes are
// handed on directly from the caller's bytes.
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
    stage({}, true);
}

std::int64_t ReplySerializer::sendFile(RegionFile file, std::int64_t offset,
                                       std::int64_t length) {
    if (length <= 0) {
        return 0;
    }
    if (!bodyAllowed_) {
        return length;
    }
    if (failed_ || sourceQueued_) {
        return 0;
    }
    if (declared_ >= 0) {
        length = std::min(length, declared_ - static_cast<std::int64_t>(written_));
    }
    if (request_.isHead) {
        countHeadBody(static_cast<std::uint64_t>(length));
        return length;
    }
    if (length >= kSendfileMin) {
        return sendRegion(std::move(file), offset, length);
    }
    // A small region counts as if the handler had written its bytes.
    auto want = static_cast<std::size_t>(length);
    std::size_t got = readFully(file.get(), pending_.room(want), want, offset);
    readDone(got);
    return static_cast<std::int64_t>(got);
}

std::int64_t ReplySerializer::sendRegion(RegionFile file, std::int64_t offset,
                                         std::int64_t length) {
    if (!committed_) {
        commit(false);
    }
    // The head and any buffered body go first, so that they may start the
    // same segment as the file's first bytes; a chunked body gets the region
    // as one chunk.
    bool chunked = decision_.framing == Framing::chunked;
    std::string_view sizeLine;
    if (chunked) {
        sizeLine = std::string_view(
            regionLine_, formatChunkSizeLine(static_cast<std::size_t>(length), regionLine_));
    }
    stage({}, false, sizeLine);
    if (failed_) {
        return 0;
    }
    std::int64_t taken = out_->region({std::move(file), offset, length});
    if (taken < 0) {
        failed_ = true;
        return 0;
    }
    written_ += static_cast<std::uint64_t>(taken);
    if (chunked) {
        head_.append("\r\n");
    }
    return taken;
}

bool ReplySerializer::source(std::unique_ptr<BodySource>& source) {
    if (!bodyAllowed_ || request_.isHead || failed_ || sourceQueued_) {
        source.reset(); // no body goes out: the source is not pulled
        return true;
    }
    if (declared_ < 0) {
        // Without a declared length the framing goes by what is written, so
        // the body is produced at once.
        return false;
    }
    if (!committed_) {
        commit(false);
    }
    // The head goes first and waits for the source's first pieces, with
    // which it leaves.
    sourceQueued_ = true;
    stage({}, false);
    if (!failed_ &&
        !out_->source({std::move(source), static_cast<std::uint64_t>(declared_) - written_})) {
        failed_ = true;
    }
    source.reset();
    return true;
}

void ReplySerializer::emit(std::string_view bytes) {
    if (failed_ || bytes.empty()) {
        return;
    }
    if (bytes.size() >= kDirectWrite) {
        stage(bytes, false);
        return;
    }
    pending_.append(bytes);
    afterBuffered();
}

void ReplySerializer::afterBuffered() {
    if (head_.size() + pending_.size() >= kFlushAt) {
        stage({}, false);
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

// Hands on what is buffered, then extra, framed as the decision says, the
// last chunk when last is set (the reply's last piece), and tail (the size
// line of a region to follow), as one piece of gathered bytes.
void ReplySerializer::stage(std::string_view extra, bool last, std::string_view tail) {
    if (failed_) {
        head_.clear();
        pending_.clear();
        return;
    }
    ReplyBytes b;
    b.last = last;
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
    if (b.count > 0 && !out_->bytes(b)) {
        failed_ = true;
    }
    head_.clear();
    pending_.clear();
}

} // namespace dirserve::http
