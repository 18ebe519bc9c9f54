#include "httpserver/transport/reply_writer.h"

#include <sys/uio.h>

#include <algorithm>

#include "base/read_fully.h"
#include "httpserver/protocol/reply_head.h"

namespace dirserve::http {

namespace {

// Body bytes held back before the reply's framing is decided.
constexpr std::size_t kHoldBack = 2048;
// Buffered output is sent once it reaches this size; larger writes go out
// directly from the caller's bytes.
constexpr std::size_t kFlushAt = 64 * 1024;
constexpr std::size_t kDirectWrite = 16 * 1024;
// File regions from this size on are handed to the output queue, which sends
// them with sendfile(2); smaller ones are read into the buffered body.
constexpr std::int64_t kSendfileMin = 16 * 1024;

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

void ReplyWriter::start(const RequestFacts& request, bool bodyUnread, OutputQueue& output,
                        ConnectionHost& host) {
    host_ = &host;
    request_ = request;
    bodyUnread_ = bodyUnread;
    output_ = &output;
    sourceQueued_ = false;
    work_.reset();
    headers_.clear();
    frozen_.clear();
    lateHeaders_ = false;
    status_ = 0;
    bodyAllowed_ = true;
    committed_ = false;
    failed_ = false;
    decision_ = FramingDecision();
    declared_ = -1;
    written_ = 0;
    out_.clear();
    pending_.clear();
}

void ReplyWriter::shrink(std::size_t limit) {
    out_.shrink(limit);
    pending_.shrink(limit);
}

void ReplyWriter::trim(std::size_t limit) {
    out_.trim(limit);
    pending_.trim(limit);
}

void ReplyWriter::writeHeader(int status) {
    if (status_ != 0) {
        return;
    }
    if (status < 100 || status > 999) {
        status = 500;
    }
    status_ = status;
    // The handler's headers become the frozen ones; headers() gives it a copy
    // should it ask again.
    frozen_.swap(headers_);
    headers_.clear();
    bodyAllowed_ = !statusWithoutBody(status);
    if (bodyAllowed_) {
        if (const std::string* cl = frozen_.get(HeaderId::contentLength)) {
            if (!parseDeclaredLength(*cl, declared_)) {
                declared_ = -1;
                frozen_.remove(HeaderId::contentLength);
            }
        }
    }
}

bool ReplyWriter::write(std::string_view bytes) {
    if (status_ == 0) {
        writeHeader(200);
    }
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
    written_ += bytes.size();
    if (request_.isHead) {
        if (!committed_ && written_ > kHoldBack) {
            commit(false);
        }
        return !dropped;
    }
    if (!committed_) {
        if (pending_.size() + bytes.size() <= kHoldBack) {
            pending_.append(bytes);
            return !dropped;
        }
        commit(false);
    }
    emit(bytes);
    return !dropped && !failed_;
}

std::int64_t ReplyWriter::sendFile(int fd, std::int64_t offset, std::int64_t length) {
    return appendRegion(fd, nullptr, offset, length);
}

std::int64_t ReplyWriter::sendFile(UniqueFd fd, std::int64_t offset, std::int64_t length) {
    return appendRegion(fd.get(), &fd, offset, length);
}

std::int64_t ReplyWriter::appendRegion(int fd, UniqueFd* own, std::int64_t offset,
                                       std::int64_t length) {
    if (status_ == 0) {
        writeHeader(200);
    }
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
        written_ += static_cast<std::uint64_t>(length);
        if (!committed_ && written_ > kHoldBack) {
            commit(false);
        }
        return length;
    }
    if (length < kSendfileMin) {
        return readSmallRegion(fd, offset, length);
    }

    if (!committed_) {
        commit(false);
    }
    // The head and any buffered body leave corked, so that they start the
    // same segment as the file's first bytes; a chunked body gets the region
    // as one chunk.
    bool chunked = decision_.framing == Framing::chunked;
    char chunkHead[24];
    std::string_view sizeLine;
    if (chunked) {
        sizeLine = std::string_view(
            chunkHead, formatChunkSizeLine(static_cast<std::size_t>(length), chunkHead));
    }
    flush({}, true, false, sizeLine);
    if (failed_) {
        return 0;
    }
    std::int64_t taken = own != nullptr ? output_->writeFile(std::move(*own), offset, length)
                                        : output_->writeFile(fd, offset, length);
    if (taken < 0) {
        failed_ = true;
        return 0;
    }
    written_ += static_cast<std::uint64_t>(taken);
    if (chunked) {
        out_.append("\r\n");
    }
    return taken;
}

// A small region is read into the buffered body, as if the handler had
// written its bytes.
std::int64_t ReplyWriter::readSmallRegion(int fd, std::int64_t offset, std::int64_t length) {
    auto want = static_cast<std::size_t>(length);
    std::size_t got = readFully(fd, pending_.room(want), want, offset);
    pending_.commit(got);
    written_ += got;
    if (!committed_ && pending_.size() > kHoldBack) {
        commit(false);
    }
    if (committed_) {
        afterBuffered();
    }
    return static_cast<std::int64_t>(got);
}

void ReplyWriter::emit(std::string_view bytes) {
    if (failed_ || bytes.empty()) {
        return;
    }
    if (bytes.size() >= kDirectWrite) {
        flush(bytes, false, false);
        return;
    }
    pending_.append(bytes);
    afterBuffered();
}

void ReplyWriter::afterBuffered() {
    if (out_.size() + pending_.size() >= kFlushAt) {
        flush({}, false, false);
    }
}

void ReplyWriter::writeFrom(std::unique_ptr<BodySource> source) {
    if (status_ == 0) {
        writeHeader(200);
    }
    if (!bodyAllowed_ || request_.isHead || failed_ || sourceQueued_) {
        return;
    }
    if (declared_ < 0) {
        // Without a declared length the framing goes by what is written, so
        // the body is produced here.
        ResponseWriter::writeFrom(std::move(source));
        return;
    }
    if (!committed_) {
        commit(false);
    }
    if (failed_) {
        return;
    }
    // The head is kept behind the source, so that it leaves together with
    // the source's first pieces.
    output_->writeFrom(std::move(source), static_cast<std::uint64_t>(declared_) - written_);
    sourceQueued_ = true;
    flush({}, false, false);
    if (!failed_ && !output_->longBody() && output_->send() == OutputQueue::Sent::failed) {
        failed_ = true;
    }
}

void ReplyWriter::writeElsewhere(std::unique_ptr<ReplyWork> work) {
    if (status_ != 0 || work_) {
        work->run(*this);
        return;
    }
    work_ = std::move(work);
}

void ReplyWriter::commit(bool handlerDone) {
    committed_ = true;
    ReplyFacts reply;
    reply.bodyUnread = bodyUnread_;
    reply.status = status_;
    reply.declaredLength = declared_;
    if (const std::string* connection = frozen_.get(HeaderId::connection)) {
        reply.handlerConnection = *connection;
    }
    reply.written = written_;
    reply.handlerDone = handlerDone;
    reply.shuttingDown = host_->shuttingDown();
    decision_ = decideFraming(request_, reply);

    ReplyHead head;
    head.http11 = request_.http11;
    head.status = status_;
    head.headers = &frozen_;
    head.framing = &decision_;
    head.length = written_;
    renderReplyHead(out_, head, date_, sorted_);
}

void ReplyWriter::flush(std::string_view extra, bool more, bool last, std::string_view tail) {
    if (failed_) {
        out_.clear();
        pending_.clear();
        return;
    }
    ::iovec iov[7];
    int n = 0;
    auto add = [&](const char* p, std::size_t len) {
        if (len > 0) {
            iov[n++] = ::iovec{const_cast<char*>(p), len};
        }
    };
    add(out_.data(), out_.size());
    std::size_t data = pending_.size() + extra.size();
    char chunkHead[24];
    bool chunked = decision_.framing == Framing::chunked;
    if (chunked && data > 0) {
        add(chunkHead, formatChunkSizeLine(data, chunkHead));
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
    if (n > 0 && !output_->write(iov, n, more)) {
        failed_ = true;
    }
    out_.clear();
    pending_.clear();
}

ReplyWriter::Outcome ReplyWriter::finish() {
    if (status_ == 0) {
        writeHeader(200);
    }
    if (!committed_) {
        commit(true);
    }
    flush({}, false, true);
    Outcome outcome;
    outcome.failed = failed_;
    outcome.close = decision_.close || failed_;
    outcome.linger = decision_.linger;
    if (!sourceQueued_) {
        ReplyFacts final;
        final.status = status_;
        final.declaredLength = declared_;
        final.written = written_;
        outcome.close = outcome.close || lengthMismatch(request_, final);
    }
    return outcome;
}

} // namespace dirserve::http
