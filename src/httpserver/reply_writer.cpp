/*
 * Turns what a handler writes into bytes on the socket in two stages: body bytes collect in
 * pending_ until commit() fixes the framing and renders the head into out_, then flush() gathers
 * both and hands them to sendNow(). What the socket refuses goes to the OutputQueue, and later
 * output joins it there so that the order holds. Each reply begins with start() and ends with
 * finish(), which sends what is still buffered. After a socket error failed_ stays set until the
 * next start(), and further body bytes are turned away.
 */
#include "httpserver/reply_writer.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "httpserver/reply_head.h"

namespace dirserve::http {

namespace {

// Body bytes held back before the reply's framing is decided.
constexpr std::size_t kHoldBack = 2048;
// Buffered output is sent once it reaches this size; larger writes go out
// directly from the caller's bytes.
constexpr std::size_t kFlushAt = 64 * 1024;
constexpr std::size_t kDirectWrite = 16 * 1024;
// File regions from this size on go out with sendfile(2) (when the reply has a
// Content-Length); smaller ones are read into the output buffer.
constexpr std::int64_t kSendfileMin = 16 * 1024;
constexpr std::size_t kFilePiece = 64 * 1024;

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

// Resets what the previous reply left behind, since a stale committed_ or written_ would spoil the
// next head. output and host are kept as pointers and must outlive the reply.
void ReplyWriter::start(int fd, const RequestHead& head, bool bodyUnread, OutputQueue& output,
                        ConnectionHost& host) {
    host_ = &host;
    fd_ = fd;
    request_ = RequestFacts::of(head);
    bodyUnread_ = bodyUnread;
    output_ = &output;
    sourceQueued_ = false;
    work_.reset();
    headers_.clear();
    frozen_.clear();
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

// The first status wins and later calls do nothing, so a nonzero status_ also means that the
// headers are frozen. A status outside 100 to 999 becomes 500, as a status line carries exactly
// three digits.
void ReplyWriter::writeHeader(int status) {
    if (status_ != 0) {
        return;
    }
    if (status < 100 || status > 999) {
        status = 500;
    }
    status_ = status;
    for (const HeaderMap::Entry& e : headers_) {
        frozen_.add(e.name, e.value);
    }
    bodyAllowed_ = !statusWithoutBody(status);
    if (bodyAllowed_) {
        if (const std::string* cl = frozen_.get("Content-Length")) {
            if (!parseDeclaredLength(*cl, declared_)) {
                // An unusable value also leaves the head, so that the client is not told a length
                // the framing does not follow.
                declared_ = -1;
                frozen_.remove("Content-Length");
            }
        }
    }
}

// Returns false when bytes were dropped or the connection failed. With declared_ at 10 and 8 bytes
// written, a write of 5 keeps 2 and returns false.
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
        // HEAD sends no body but commits at the same count as a GET would, so the framing is
        // decided at the same point.
        if (!committed_ && written_ > kHoldBack) {
            commit(false);
        }
        return !dropped;
    }
    if (!committed_) {
        // A body of up to 2048 bytes reaches finish() whole, where its exact length is known. With
        // 2000 bytes pending, a write of 100 no longer fits and commits first.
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

    std::int64_t done = 0;
    // sendfile puts bare file bytes on the socket, which suits a declared length but leaves no
    // place for chunk size lines. Other regions take the copying loop below.
    if (declared_ >= 0 && length >= kSendfileMin) {
        if (!committed_) {
            commit(false);
        }
        // The head and any buffered body leave corked, so that they start the
        // same segment as the file's first bytes.
        if (!out_.empty() || !pending_.empty()) {
            flush({}, MSG_MORE, false);
        }
        if (failed_) {
            return 0;
        }
        if (!output_->empty()) {
            // Earlier bytes wait for the socket: the region waits behind them.
            if (!queueFile(fd, offset, length)) {
                return 0;
            }
            written_ += static_cast<std::uint64_t>(length);
            return length;
        }
        off_t pos = offset;
        bool fallBack = false;
        while (done < length && !failed_) {
            std::size_t want =
                static_cast<std::size_t>(std::min<std::int64_t>(length - done, 1 << 30));
            ssize_t n = ::sendfile(fd_, fd, &pos, want);
            if (n > 0) {
                done += n;
            } else if (n == 0) {
                break; // the file ended early
            } else if (errno == EINTR) {
                continue;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // The socket is full: the rest goes out from the queue.
                if (queueFile(fd, offset + done, length - done)) {
                    done = length;
                }
                break;
            } else if ((errno == EINVAL || errno == ENOSYS) && done == 0) {
                fallBack = true; // not a file sendfile can read: copy it instead
                break;
            } else if (errno == EINVAL || errno == ENOSYS || errno == EIO) {
                // The file is at fault, not the socket, so failed_ stays clear and the smaller
                // written_ shows the gap in finish().
                break;
            } else {
                failed_ = true;
            }
        }
        written_ += static_cast<std::uint64_t>(done);
        if (!fallBack) {
            return done;
        }
    }

    while (done < length && !failed_) {
        std::size_t want = static_cast<std::size_t>(
            std::min<std::int64_t>(length - done, static_cast<std::int64_t>(kFilePiece)));
        // Reads straight into pending_, behind body bytes already held there. One piece can pass
        // the hold-back limit by far, so the commit is checked after each read.
        char* room = pending_.room(want);
        ssize_t n = ::pread(fd, room, want, offset + done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        pending_.commit(static_cast<std::size_t>(n));
        done += n;
        written_ += static_cast<std::uint64_t>(n);
        if (!committed_ && pending_.size() > kHoldBack) {
            commit(false);
        }
        if (committed_) {
            afterBuffered();
        }
    }
    return done;
}

void ReplyWriter::emit(std::string_view bytes) {
    if (failed_ || bytes.empty()) {
        return;
    }
    if (bytes.size() >= kDirectWrite) {
        flush(bytes, 0, false);
        return;
    }
    pending_.append(bytes);
    afterBuffered();
}

void ReplyWriter::afterBuffered() {
    if (out_.size() + pending_.size() >= kFlushAt) {
        flush({}, 0, false);
    }
}

bool ReplyWriter::queueFile(int fd, std::int64_t offset, std::int64_t length) {
    // The handler closes its own descriptor when it returns; the queue sends
    // from a duplicate.
    UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!own) {
        failed_ = true; // out of descriptors: the reply cannot be completed
        return false;
    }
    output_->appendFile(std::move(own), offset, length);
    return true;
}

// Runs the source here while the socket keeps up and hands it to the queue once output has to
// wait, so the calling thread need not stay for a slow client. The source writes through this same
// writer, which keeps written_ current.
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
    while (output_->empty() && !failed_) {
        if (!source->writeNext(*this)) {
            return;
        }
    }
    if (failed_) {
        return;
    }
    // Buffered bytes precede what the source has yet to produce, so they must enter the queue
    // before it.
    if (!out_.empty() || !pending_.empty()) {
        flush({}, 0, false);
    }
    output_->appendSource(std::move(source), static_cast<std::uint64_t>(declared_) - written_);
    sourceQueued_ = true;
}

// Work is kept in work_ only while no status is set and no other work is held; otherwise it runs
// at once on this writer.
void ReplyWriter::writeElsewhere(std::unique_ptr<ReplyWork> work) {
    if (status_ != 0 || work_) {
        work->run(*this);
        return;
    }
    work_ = std::move(work);
}

// Runs once per reply and leaves the head in out_ for the next flush(). Only finish() passes
// handlerDone as true, when written_ is the whole body; earlier it is just the count so far.
void ReplyWriter::commit(bool handlerDone) {
    committed_ = true;
    ReplyFacts reply;
    reply.bodyUnread = bodyUnread_;
    reply.status = status_;
    reply.declaredLength = declared_;
    if (const std::string* connection = frozen_.get("Connection")) {
        reply.handlerConnection = *connection;
    }
    reply.written = written_;
    reply.handlerDone = handlerDone;
    // Asked here rather than in start(), so that a shutdown begun while the handler runs can still
    // shape this reply.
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

// Needs decision_ from commit(). The six slots hold the head, chunk size line, pending_, extra,
// line end and last chunk, in that order. With 100 bytes pending and 20000 in extra, chunked
// framing makes one chunk of 20100, or 4e84 in hex.
void ReplyWriter::flush(std::string_view extra, int flags, bool last) {
    if (failed_) {
        out_.clear();
        pending_.clear();
        return;
    }
    iovec iov[6];
    int n = 0;
    auto add = [&](const char* p, std::size_t len) {
        if (len > 0) {
            iov[n++] = iovec{const_cast<char*>(p), len};
        }
    };
    add(out_.data(), out_.size());
    std::size_t data = pending_.size() + extra.size();
    char chunkHead[24];
    bool chunked = decision_.framing == Framing::chunked;
    // A chunk of size zero would end the body, so a flush without data writes no size line.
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
    if (n > 0) {
        sendNow(iov, n, flags);
    }
    out_.clear();
    pending_.clear();
}

// Sends what the socket takes at once and queues the rest; once anything is
// queued, later bytes queue behind it.
void ReplyWriter::sendNow(::iovec* iov, int count, int flags) {
    if (!output_->empty()) {
        output_->append(iov, count);
        return;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    ssize_t n;
    do {
        n = ::sendmsg(fd_, &msg, flags | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        failed_ = true;
        return;
    }
    auto sent = static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    // For pieces of 200, 2 and 5000 bytes of which 1202 were sent, the first two are skipped, the
    // third is advanced by 1000, and its last 4000 bytes are queued.
    while (count > 0 && sent >= iov->iov_len) {
        sent -= iov->iov_len;
        ++iov;
        --count;
    }
    if (count > 0) {
        iov->iov_base = static_cast<char*>(iov->iov_base) + sent;
        iov->iov_len -= sent;
        output_->append(iov, count);
    }
}

ReplyWriter::Outcome ReplyWriter::finish() {
    if (status_ == 0) {
        writeHeader(200);
    }
    if (!committed_) {
        commit(true);
    }
    flush({}, 0, true);
    Outcome outcome;
    outcome.failed = failed_;
    outcome.close = decision_.close || failed_;
    outcome.linger = decision_.linger;
    // With a queued source written_ lacks the bytes still to be produced and would look like a
    // mismatch; OutputQueue::shortBody() tells of a shortfall there.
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
