#include "httpserver/transport/turn_runner.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <utility>

#include "httpserver/protocol/close_verdict.h"
#include "httpserver/protocol/own_replies.h"
#include "httpserver/transport/socket_read.h"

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

// Out of the turn's usual way: most turns begin with nothing kept.
[[gnu::noinline]] void takeBack(ByteBuffer& own, ByteBuffer& loopBuffer) {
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

// The turn ends waiting for what the phase waits for (see settle).
ConnectionWait waitHere() {
    return ConnectionWait();
}

// The long body goes on away from the loop.
ConnectionWait sendElsewhere() {
    ConnectionWait w;
    w.sendAway = true;
    return w;
}

// The turn ends with more to do at once.
ConnectionWait yieldTurn() {
    ConnectionWait w;
    w.again = true;
    return w;
}

} // namespace

void TurnRunner::trimBuffers() {
    in_.trim(kSteadyBuffer);
    reply_.trim(kSteadyBuffer);
    if (request_.headers.capacity() > 256) {
        std::vector<HeaderField>().swap(request_.headers);
    }
}

inline void TurnRunner::beginTurn(Connection& conn, int fd, ConnectionHost& host) {
    conn_ = &conn;
    fd_ = fd;
    host_ = &host;
    served_ = 0;
    headValid_ = false;
    in_.clear();
    if (!conn.input_.empty()) {
        takeBack(conn.input_, in_);
    }
    conn.output_.beginTurn(fd, kBytesPerTurn);
}

void TurnRunner::endTurn(const ConnectionWait& wait) {
    if (!wait.closed && !in_.empty()) {
        setAside(in_, conn_->input_);
    }
    in_.clear();
}

ConnectionWait TurnRunner::resume(Connection& conn, int fd, ConnectionHost& host) {
    beginTurn(conn, fd, host);
    ConnectionWait w = run();
    endTurn(w);
    return w;
}

std::unique_ptr<LongBody> TurnRunner::handOverLongBody(Connection& conn, int fd,
                                                       JobInbox& inbox) noexcept {
    return std::unique_ptr<LongBody>(new (std::nothrow) LongBody(inbox, conn, conn.output_, fd));
}

ConnectionWait TurnRunner::resumeFromSender(LongBody& body, ConnectionHost& host) {
    Connection& conn = body.connection();
    switch (body.sent()) {
    case OutputQueue::Sent::all:
        break;
    case OutputQueue::Sent::blocked:
        // The senders could not watch the socket: the loop waits for it to
        // drain and hands the body on again.
        return settle(conn, host, waitHere());
    case OutputQueue::Sent::paused:
        return settle(conn, host, yieldTurn());
    case OutputQueue::Sent::failed:
        return closeNow();
    }
    beginTurn(conn, body.socket(), host);
    conn.phase_ = Phase::replyDone;
    ConnectionWait w = run();
    endTurn(w);
    return w;
}

ConnectionWait TurnRunner::expire(Connection&) {
    return closeNow();
}

ConnectionWait TurnRunner::complete(Connection& conn, int fd, ConnectionHost& host,
                                    CollectedReply* reply) {
    if (reply == nullptr) {
        return closeNow();
    }
    beginTurn(conn, fd, host);
    // The reply belongs to the job that collected it, which ends with this
    // turn however the turn ends.
    struct Forget {
        CollectedReply*& reply;
        ~Forget() { reply = nullptr; }
    } forget{collected_};
    collected_ = reply;
    conn.phase_ = Phase::answering;
    ConnectionWait w = run();
    endTurn(w);
    return w;
}

// What the connection waits for on its socket follows from its phase, and
// so does whether it sends a long body from its loop: a body sent away is
// sent by a body sender, and a connection that is to be closed goes out of
// its loop's count with its record.
ConnectionWait TurnRunner::settle(Connection& c, ConnectionHost& host, ConnectionWait wait) {
    using Interest = ConnectionWait::Interest;
    wait.interest = Interest::none;
    if (wait.closed) {
        return wait;
    }
    bool sendingLong = false;
    if (!wait.sendAway) {
        switch (c.phase_) {
        case Phase::readingHead:
        case Phase::discardingBody:
        case Phase::lingering:
            wait.interest = Interest::readable;
            break;
        case Phase::sending:
            wait.interest = Interest::writable;
            sendingLong = c.output_.longBody();
            break;
        case Phase::answering:
        case Phase::awaitingWork:
        case Phase::replyDone:
        case Phase::closingSilently:
            break;
        }
    }
    if (sendingLong != c.sendingLong()) [[unlikely]] {
        host.sendingLong(c, sendingLong);
    }
    return wait;
}

// The connection's steps, each leading to the next phase or to a wait.
ConnectionWait TurnRunner::run() {
    for (;;) {
        Next next = step();
        if (next.waits) {
            return settle(*conn_, *host_, next.wait);
        }
    }
}

// The step of the connection's phase; what it leads to is handed back as the
// step made it, without a copy.
TurnRunner::Next TurnRunner::step() {
    switch (conn_->phase_) {
    case Phase::readingHead:
        return readHead();
    case Phase::discardingBody:
        return discardBody();
    case Phase::answering:
        return answer();
    case Phase::awaitingWork:
        return stop(waitHere());
    case Phase::sending:
        return sendReply();
    case Phase::replyDone:
        return afterReply();
    case Phase::lingering:
        return linger();
    case Phase::closingSilently:
        return silentWait();
    }
    return stop(closeNow());
}

TurnRunner::Next TurnRunner::stop(ConnectionWait wait) {
    Next next;
    next.waits = true;
    next.wait = wait;
    return next;
}

TurnRunner::Next TurnRunner::go(Phase phase) {
    conn_->phase_ = phase;
    return Next();
}

inline TurnRunner::Next TurnRunner::readHead() {
    Connection& c = *conn_;
    if (served_ >= kRequestsPerTurn || c.output_.budgetSpent()) {
        // The turn is used up. Input already here keeps the connection on
        // the loop's list; input still in the socket keeps it readable.
        return stop(in_.empty() ? waitHere() : yieldTurn());
    }
    HeadParse parse;
    for (;;) {
        // Most turns start with nothing received yet: there is no head to look at.
        if (!in_.empty()) {
            parse =
                parseRequestHead(in_.view(), c.afterPost_, head_, request_.headers, c.resumeAt_);
            if (parse.status != HeadStatus::incomplete) {
                break;
            }
            c.resumeAt_ = parse.resumeAt;
        }
        Input got = fill();
        if (got == Input::none) {
            return stop(waitHere());
        }
        if (got == Input::closed) {
            return stop(closeNow()); // the client went away: nothing to answer
        }
    }
    headValid_ = true;
    if (!host_->enter(*conn_, Lifecycle::active)) {
        return stop(closeNow());
    }
    if (parse.status == HeadStatus::malformed) {
        return ownReply(parse.fault);
    }
    c.used_ = parse.consumed;
    c.bodyUnread_ = false;
    facts_ = RequestFacts::of(head_);
    switch (bodyHandling(facts_)) {
    case BodyHandling::none:
        break;
    case BodyHandling::leave:
        c.bodyUnread_ = true;
        break;
    case BodyHandling::discard: {
        bool options = head_.method == "OPTIONS" && head_.target == "*";
        c.discard_.start(head_.body, head_.contentLength,
                         options ? kMaxOptionsBody + 1 : kMaxDiscardedBody);
        c.used_ += c.discard_.take(in_.view().substr(c.used_));
        if (c.used_ == in_.size()) {
            // Everything after the head so far was body: the head waits
            // alone for the rest of it, if it must wait.
            in_.truncate(parse.consumed);
            c.used_ = parse.consumed;
        }
        return go(Phase::discardingBody);
    }
    }
    // Answered at once, without going back through the phases.
    conn_->phase_ = Phase::answering;
    return answer();
}

TurnRunner::Next TurnRunner::discardBody() {
    Connection& c = *conn_;
    BodyDiscard::Progress progress = c.discard_.readOn(fd_);
    if (progress == BodyDiscard::Progress::more) {
        return stop(waitHere());
    }
    c.bodyUnread_ = progress == BodyDiscard::Progress::unread;
    return go(Phase::answering);
}

// The sending phase begins in the turn the reply was answered in. A reply
// the queue kept nothing of before its last bytes went out as they were
// handed on; the rest of one kept before that is sent now.
inline TurnRunner::Next TurnRunner::sendAnswered(bool sentAtOnce) {
    OutputQueue& output = conn_->output_;
    if (!sentAtOnce) {
        return sendReply();
    }
    if (output.empty()) {
        return go(Phase::replyDone);
    }
    // The socket took less than it was given: it is full, or the turn's
    // budget is used up.
    return stop(output.budgetSpent() ? yieldTurn() : waitHere());
}

TurnRunner::Next TurnRunner::answer() {
    Connection& c = *conn_;
    if (!headValid_) {
        // The request waited in the connection's state; its head parses as
        // it did then.
        parseRequestHead(in_.view(), c.afterPost_, head_, request_.headers);
        facts_ = RequestFacts::of(head_);
        headValid_ = true;
    }
    fillRequest();
    // Nothing leaves while the handler writes (the queue keeps every piece
    // but a reply's last bytes): it goes out in the sending phase.
    reply_.start(facts_, c.bodyUnread_, c.output_, *host_);
    // The reply collected elsewhere answers this request alone: one
    // pipelined behind it in the same turn is served as any other.
    if (CollectedReply* collected = std::exchange(collected_, nullptr)) {
        // Its files were opened where waiting is allowed: they may be on
        // storage that makes a loop wait.
        reply_.storageMayWait();
        collected->replayInto(reply_);
    } else if (head_.expectOther) {
        reply_.headers().set(HeaderId::connection, "close");
        reply_.writeHeader(417);
    } else if (head_.method == "OPTIONS" && head_.target == "*") {
        reply_.headers().set(HeaderId::contentLength, "0");
        reply_.writeHeader(200);
    } else {
        try {
            handler_.serve(request_, reply_);
        } catch (...) {
            // A failing handler ends its connection without a reply.
            return stop(closeNow());
        }
        if (std::unique_ptr<ReplyWork> work = reply_.takeWork()) {
            host_->runElsewhere(c, std::move(work), reply_.headers());
            c.phase_ = Phase::awaitingWork;
            return stop(waitHere());
        }
    }

    // The reply's last bytes leave at once when nothing was kept before
    // them.
    bool sentAtOnce = c.output_.empty();
    ReplyWriter::Outcome outcome = reply_.finish();
    c.after_.close = outcome.close;
    c.after_.closeSilently = outcome.closeSilently;
    // A client that asked for the close sends nothing more.
    c.after_.clientDone =
        head_.atLeastHttp11() ? head_.connectionClose : !head_.connectionKeepAlive;
    c.after_.wasPost = head_.method == "POST";
    if (outcome.failed) {
        return stop(closeNow());
    }
    // The request is answered: what follows it starts the next one.
    in_.consume(c.used_);
    c.used_ = 0;
    c.resumeAt_ = 0;
    headValid_ = false;
    // A long body goes to its sender from there.
    c.phase_ = Phase::sending;
    return sendAnswered(sentAtOnce);
}

TurnRunner::Next TurnRunner::sendReply() {
    OutputQueue& output = conn_->output_;
    // A long body leaves the loop when its next turn would read what is not
    // in the page cache (holes, a slow disk, a network file system): each
    // such read would hold up every other connection here. A cached one is
    // only copied, and costs the loop no more than any other turn.
    if (output.longBody() && !output.nextTurnCached()) {
        return stop(sendElsewhere());
    }
    switch (output.send()) {
    case OutputQueue::Sent::all:
        break;
    case OutputQueue::Sent::blocked:
        return stop(waitHere());
    case OutputQueue::Sent::paused:
        return stop(yieldTurn());
    case OutputQueue::Sent::failed:
        return stop(closeNow());
    }
    return go(Phase::replyDone);
}

TurnRunner::Next TurnRunner::afterReply() {
    Connection& c = *conn_;
    AfterReplyFacts facts;
    facts.close = c.after_.close;
    facts.closeSilently = c.after_.closeSilently;
    facts.lengthWrong = c.output_.shortBody();
    facts.clientDone = c.after_.clientDone;
    // Only a client that asked for the close is looked at: one that sent
    // nothing more is closed at once.
    facts.inputLeft = facts.clientDone && (c.used_ < in_.size() || inputPending(fd_));
    c.output_.clear();
    switch (closeVerdict(facts)) {
    case CloseVerdict::keepAlive:
        break;
    case CloseVerdict::closeNow:
        return stop(closeNow());
    case CloseVerdict::lingerDraining:
        return lingerDraining();
    case CloseVerdict::closeSilently:
        return closeSilently();
    }
    c.afterPost_ = c.after_.wasPost;
    ++served_;
    // What one large head or reply needed is not kept for the next.
    in_.shrink(kSteadyBuffer);
    reply_.shrink(kSteadyBuffer);
    if (request_.headers.capacity() > 256) {
        std::vector<HeaderField>().swap(request_.headers);
    }
    if (!host_->enter(*conn_, Lifecycle::idle)) {
        // Shutting down: the client may already be sending its next request.
        return lingerDraining();
    }
    c.phase_ = Phase::readingHead;
    if (in_.empty()) {
        // The client reads this reply before it sends again (a pipelining
        // one has its next request waiting already, which wakes the
        // connection at once).
        return stop(waitHere());
    }
    return Next();
}

TurnRunner::Next TurnRunner::ownReply(HeadFault fault) {
    Connection& c = *conn_;
    c.after_ = Connection::AfterReply();
    c.after_.close = true;
    c.after_.closeSilently = fault == HeadFault::tooLarge;
    // The rest of what the client sent is still unread.
    c.after_.clientDone = false;
    c.used_ = 0;
    if (!c.output_.write(ownReplyBytes(fault))) {
        return stop(closeNow());
    }
    return go(c.output_.empty() ? Phase::replyDone : Phase::sending);
}

TurnRunner::Next TurnRunner::closeSilently() {
    Connection& c = *conn_;
    if (!host_->enter(*conn_, Lifecycle::closing)) {
        return stop(closeNow()); // cut by the server: it is closed at once
    }
    c.lingering_.start(fd_);
    in_.clear(); // nothing more is read
    c.used_ = 0;
    return go(Phase::closingSilently);
}

// Waits out the silent close's time without reading.
TurnRunner::Next TurnRunner::silentWait() {
    ConnectionWait w = waitHere();
    w.deadline = conn_->lingering_.deadline();
    w.hasDeadline = true;
    return stop(w);
}

TurnRunner::Next TurnRunner::lingerDraining() {
    Connection& c = *conn_;
    if (!host_->enter(*conn_, Lifecycle::closing)) {
        return stop(closeNow()); // cut by the server: it is closed at once
    }
    c.lingering_.start(fd_);
    // What was received is dropped unread.
    in_.clear();
    c.used_ = 0;
    return go(Phase::lingering);
}

TurnRunner::Next TurnRunner::linger() {
    Connection& c = *conn_;
    if (!c.lingering_.drain(fd_)) {
        return stop(closeNow());
    }
    ConnectionWait w = waitHere();
    w.deadline = c.lingering_.deadline();
    w.hasDeadline = true;
    return stop(w);
}

inline void TurnRunner::fillRequest() {
    request_.method = head_.method;
    request_.target = head_.target;
    request_.rawQuery = head_.rawQuery;
    request_.versionMajor = head_.versionMajor;
    request_.versionMinor = head_.versionMinor;
    request_.known = head_.known;
    request_.indexed = true;
    if (!head_.pathEscaped) {
        request_.path.assign(head_.rawPath);
    } else if (head_.rawPath == "*") {
        request_.path = "*";
    } else {
        request_.path.clear();
        appendDecodedPath(head_.rawPath, request_.path);
    }
    request_.log = &log_;
}

TurnRunner::Input TurnRunner::fill() {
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
