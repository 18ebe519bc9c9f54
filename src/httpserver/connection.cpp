#include "httpserver/connection.h"

#include <sys/socket.h>

#include <algorithm>

#include "httpserver/own_replies.h"
#include "httpserver/socket_read.h"

namespace dirserve::http {

namespace {

// Remaining request bodies of this size or more are not read; the connection
// is closed instead.
constexpr std::uint64_t kMaxDiscardedBody = 262144;
// The server-wide OPTIONS reply reads at most this much of a request body.
constexpr std::uint64_t kMaxOptionsBody = 4096;
// A request head is read into a buffer that starts at this size and doubles
// only while a head needs more room.
constexpr std::size_t kHeadStart = 4096;
// Buffers grown beyond this for one request are given back after its reply.
constexpr std::size_t kSteadyBuffer = 16 * 1024;
// Requests served on one connection in a row before it reads again only after
// the other connections of its loop had their turn: a client that keeps its
// pipeline full would otherwise never let the loop go.
constexpr int kRequestsPerTurn = 32;

// Moves what the loop's buffer holds into a connection's own storage, and
// back. Small inputs are copied, so that a waiting connection holds no more
// than it received and the loop keeps its buffer; large ones move with their
// storage, so that a head arriving slowly is never copied over and over.
void setAside(ByteBuffer& loopBuffer, ByteBuffer& own) {
    if (loopBuffer.size() <= kSteadyBuffer) {
        own.assignExact(loopBuffer.view());
    } else {
        own.clear();
        own.swap(loopBuffer);
    }
    loopBuffer.clear();
}

void takeBack(ByteBuffer& own, ByteBuffer& loopBuffer) {
    loopBuffer.clear();
    if (own.size() <= kSteadyBuffer) {
        loopBuffer.append(own.view());
    } else {
        loopBuffer.swap(own);
    }
    own.clear();
    own.trim(0);
}

ConnectionWait closeNow() {
    ConnectionWait w;
    w.closed = true;
    return w;
}

ConnectionWait waitFor(ConnectionWait::Interest interest) {
    ConnectionWait w;
    w.interest = interest;
    return w;
}

} // namespace

void Connection::trimBuffers() {
    in_.trim(kSteadyBuffer);
    reply_.trim(kSteadyBuffer);
    if (request_.headers.capacity() > 256) {
        std::vector<HeaderField>().swap(request_.headers);
    }
}

ConnectionWait Connection::resume(ConnectionState& state, int fd, ConnectionHost& host) {
    state_ = &state;
    fd_ = fd;
    host_ = &host;
    switch (state.phase_) {
    case ConnectionState::Phase::readingHead:
        return serveRequests(Start::nextHead);
    case ConnectionState::Phase::discardingBody:
        return continueDiscard();
    case ConnectionState::Phase::sending:
        return continueSending();
    case ConnectionState::Phase::lingering:
        return continueLinger();
    case ConnectionState::Phase::awaitingWork:
        return waitFor(ConnectionWait::Interest::none);
    case ConnectionState::Phase::closingSilently:
        break;
    }
    ConnectionWait w = waitFor(ConnectionWait::Interest::none);
    w.deadline = state.lingering_.deadline();
    w.hasDeadline = true;
    return w;
}

ConnectionWait Connection::expire(ConnectionState&) {
    return closeNow();
}

ConnectionWait Connection::complete(ConnectionState& state, int fd, ConnectionHost& host,
                                    const CollectedReply* reply) {
    if (reply == nullptr) {
        return closeNow();
    }
    state_ = &state;
    fd_ = fd;
    host_ = &host;
    collected_ = reply;
    state.phase_ = ConnectionState::Phase::readingHead;
    ConnectionWait w = serveRequests(Start::workDone);
    collected_ = nullptr;
    return w;
}

// The request waits in the connection's storage, with what of the input it
// has used up.
void Connection::park(ConnectionState::Phase phase, bool bodyUnread) {
    ConnectionState& c = *state_;
    c.replayPos_ = readPos_;
    c.bodyUnread_ = bodyUnread;
    c.afterPost_ = afterPost_;
    setAside(in_, c.input_);
    c.phase_ = phase;
}

ConnectionWait Connection::serveRequests(Start start) {
    ConnectionState& c = *state_;
    in_.clear();
    readPos_ = 0;
    resume_ = 0;
    served_ = 0;
    afterPost_ = c.afterPost_;
    if (!c.input_.empty()) {
        takeBack(c.input_, in_);
        resume_ = c.resumeAt_;
    }

    ConnectionWait w;
    bool keepReading = true;
    if (start == Start::replySent) {
        w = afterReply(keepReading);
    } else if (start != Start::nextHead) {
        // The request waited in the connection's storage; its head parses as
        // it did then.
        parseRequestHead(in_.view(), afterPost_, head_, request_.headers);
        readPos_ = c.replayPos_;
        if (start == Start::workDone) {
            fillRequest();
            reply_.start(fd_, head_, c.bodyUnread_, c.output_, *host_);
            collected_->replayInto(reply_);
            w = finishAnswer(keepReading);
        } else {
            w = answer(start == Start::bodyUnread, keepReading);
        }
    }
    while (keepReading) {
        HeadParse parse;
        Input got = readHead(parse, resume_, served_ < kRequestsPerTurn);
        if (got == Input::none) {
            return waitForInput();
        }
        if (got == Input::closed) {
            return closeNow(); // the client went away: nothing to answer
        }
        if (!host_->enter(ConnState::active)) {
            return closeNow();
        }
        if (parse.status == HeadStatus::malformed) {
            return ownReply(parse.fault);
        }
        readPos_ = parse.consumed;

        BodyHandling handling = bodyHandling(RequestFacts::of(head_));
        bool bodyUnread = handling == BodyHandling::leave;
        if (handling == BodyHandling::discard) {
            bool options = head_.method == "OPTIONS" && head_.target == "*";
            c.discard_.start(head_.body, head_.contentLength,
                             options ? kMaxOptionsBody + 1 : kMaxDiscardedBody);
            readPos_ += c.discard_.take(in_.view().substr(readPos_));
            BodyDiscard::Progress progress = c.discard_.readOn(fd_);
            if (progress == BodyDiscard::Progress::more) {
                // Everything after the head so far was body: the head waits
                // alone for the rest of it.
                in_.truncate(parse.consumed);
                readPos_ = parse.consumed;
                park(ConnectionState::Phase::discardingBody, false);
                return waitFor(ConnectionWait::Interest::readable);
            }
            bodyUnread = progress == BodyDiscard::Progress::unread;
        }
        w = answer(bodyUnread, keepReading);
    }
    return w;
}

ConnectionWait Connection::continueDiscard() {
    BodyDiscard::Progress progress = state_->discard_.readOn(fd_);
    if (progress == BodyDiscard::Progress::more) {
        return waitFor(ConnectionWait::Interest::readable);
    }
    state_->phase_ = ConnectionState::Phase::readingHead;
    return serveRequests(progress == BodyDiscard::Progress::unread ? Start::bodyUnread
                                                                   : Start::bodyRead);
}

ConnectionWait Connection::answer(bool bodyUnread, bool& keepReading) {
    ConnectionState& c = *state_;
    keepReading = false;
    fillRequest();
    reply_.start(fd_, head_, bodyUnread, c.output_, *host_);
    if (head_.expectOther) {
        reply_.headers().set("Connection", "close");
        reply_.writeHeader(417);
    } else if (head_.method == "OPTIONS" && head_.target == "*") {
        reply_.headers().set("Content-Length", "0");
        reply_.writeHeader(200);
    } else {
        try {
            handler_.serve(request_, reply_);
        } catch (...) {
            // A failing handler ends its connection without a reply.
            return closeNow();
        }
        if (std::unique_ptr<ReplyWork> work = reply_.takeWork()) {
            if (host_->runElsewhere(work, reply_.headers())) {
                park(ConnectionState::Phase::awaitingWork, bodyUnread);
                return waitFor(ConnectionWait::Interest::none);
            }
            work->run(reply_);
        }
    }
    return finishAnswer(keepReading);
}

ConnectionWait Connection::finishAnswer(bool& keepReading) {
    ConnectionState& c = *state_;
    keepReading = false;
    ReplyWriter::Outcome outcome = reply_.finish();
    c.after_.close = outcome.close;
    c.after_.linger = outcome.linger;
    // A client that asked for the close sends nothing more.
    c.after_.clientDone =
        head_.atLeastHttp11() ? head_.connectionClose : !head_.connectionKeepAlive;
    c.after_.wasPost = head_.method == "POST";
    if (outcome.failed) {
        return closeNow();
    }
    if (!c.output_.empty()) {
        keepInput();
        c.phase_ = ConnectionState::Phase::sending;
        return waitFor(ConnectionWait::Interest::writable);
    }
    return afterReply(keepReading);
}

ConnectionWait Connection::continueSending() {
    ConnectionState& c = *state_;
    OutputQueue::Sent sent = c.output_.send(fd_);
    if (sent == OutputQueue::Sent::failed) {
        return closeNow();
    }
    if (sent == OutputQueue::Sent::blocked) {
        return waitFor(ConnectionWait::Interest::writable);
    }
    c.phase_ = ConnectionState::Phase::readingHead;
    return serveRequests(Start::replySent);
}

ConnectionWait Connection::afterReply(bool& keepReading) {
    ConnectionState& c = *state_;
    keepReading = false;
    bool close = c.after_.close || c.output_.shortBody();
    c.output_.clear();
    if (close) {
        if (c.after_.linger) {
            return closeSilently();
        }
        return closeGracefully(c.after_.clientDone);
    }
    afterPost_ = c.after_.wasPost;
    ++served_;
    // Keep what arrived beyond this request: it starts the next one.
    in_.consume(readPos_);
    readPos_ = 0;
    // What one large head or reply needed is not kept for the next.
    in_.shrink(kSteadyBuffer);
    reply_.shrink(kSteadyBuffer);
    if (request_.headers.capacity() > 256) {
        std::vector<HeaderField>().swap(request_.headers);
    }
    if (!host_->enter(ConnState::idle)) {
        // Shutting down: the client may already be sending its next request.
        return closeGracefully(false);
    }
    resume_ = 0;
    if (in_.empty()) {
        // The client reads this reply before it sends again (a pipelining
        // one has its next request waiting already, which wakes the
        // connection at once).
        c.afterPost_ = afterPost_;
        return waitFor(ConnectionWait::Interest::readable);
    }
    keepReading = true;
    return {};
}

ConnectionWait Connection::ownReply(HeadFault fault) {
    ConnectionState& c = *state_;
    c.output_.append(ownReplyBytes(fault));
    c.after_ = ConnectionState::AfterReply();
    c.after_.close = true;
    c.after_.linger = fault == HeadFault::tooLarge;
    // The rest of what the client sent is still unread.
    c.after_.clientDone = false;
    OutputQueue::Sent sent = c.output_.send(fd_);
    if (sent == OutputQueue::Sent::failed) {
        return closeNow();
    }
    if (sent == OutputQueue::Sent::blocked) {
        keepInput();
        c.phase_ = ConnectionState::Phase::sending;
        return waitFor(ConnectionWait::Interest::writable);
    }
    bool keepReading = false;
    return afterReply(keepReading);
}

ConnectionWait Connection::closeSilently() {
    ConnectionState& c = *state_;
    c.lingering_.start(fd_);
    c.phase_ = ConnectionState::Phase::closingSilently;
    ConnectionWait w = waitFor(ConnectionWait::Interest::none);
    w.deadline = c.lingering_.deadline();
    w.hasDeadline = true;
    return w;
}

ConnectionWait Connection::closeGracefully(bool clientDone) {
    ConnectionState& c = *state_;
    bool buffered = readPos_ < in_.size();
    if (clientDone && !buffered && !inputPending(fd_)) {
        return closeNow();
    }
    if (!host_->enter(ConnState::closing)) {
        return closeNow(); // cut by the server: it is closed at once
    }
    c.lingering_.start(fd_);
    c.phase_ = ConnectionState::Phase::lingering;
    return continueLinger();
}

ConnectionWait Connection::continueLinger() {
    ConnectionState& c = *state_;
    if (!c.lingering_.drain(fd_)) {
        return closeNow();
    }
    ConnectionWait w = waitFor(ConnectionWait::Interest::readable);
    w.deadline = c.lingering_.deadline();
    w.hasDeadline = true;
    return w;
}

ConnectionWait Connection::waitForInput() {
    // A head that stops partway waits in the connection's own storage. Input
    // left in the socket at the end of a turn keeps the connection ready.
    ConnectionState& c = *state_;
    c.afterPost_ = afterPost_;
    if (!in_.empty()) {
        setAside(in_, c.input_);
        c.resumeAt_ = resume_;
    }
    return waitFor(ConnectionWait::Interest::readable);
}

// While the reply waits in the queue, the input after its request waits in
// the connection's storage.
void Connection::keepInput() {
    ConnectionState& c = *state_;
    in_.consume(readPos_);
    readPos_ = 0;
    if (!in_.empty()) {
        setAside(in_, c.input_);
    }
    c.resumeAt_ = 0;
    c.afterPost_ = afterPost_;
}

void Connection::fillRequest() {
    request_.method = head_.method;
    request_.target = head_.target;
    request_.rawQuery = head_.rawQuery;
    request_.versionMajor = head_.versionMajor;
    request_.versionMinor = head_.versionMinor;
    request_.path.clear();
    if (head_.rawPath == "*") {
        request_.path = "*";
    } else {
        appendDecodedPath(head_.rawPath, request_.path);
    }
    request_.log = &log_;
}

Connection::Input Connection::readHead(HeadParse& parse, std::size_t& resume, bool mayRead) {
    for (;;) {
        parse = parseRequestHead(in_.view(), afterPost_, head_, request_.headers, resume);
        if (parse.status != HeadStatus::incomplete) {
            return Input::ready;
        }
        resume = parse.resumeAt;
        if (!mayRead) {
            return Input::none;
        }
        Input got = fill();
        if (got != Input::ready) {
            return got;
        }
    }
}

Connection::Input Connection::fill() {
    std::size_t want = in_.capacity() - in_.size();
    if (want < kHeadStart / 2) {
        // Doubles the buffer (the first time: allocates kHeadStart bytes).
        in_.room(std::max(kHeadStart, in_.size()));
        want = in_.capacity() - in_.size();
    }
    std::size_t got = 0;
    switch (receiveSome(fd_, in_.room(want), want, 0, got)) {
    case Received::some:
        in_.commit(got);
        return Input::ready;
    case Received::none:
        return Input::none;
    case Received::ended:
        break;
    }
    return Input::closed;
}

} // namespace dirserve::http
