#include "httpserver/connection.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include "httpserver/lingering_close.h"
#include "httpserver/own_replies.h"
#include "httpserver/socket_io.h"

namespace dirserve::http {

namespace {

// The server-wide OPTIONS reply reads at most this much of a request body.
constexpr std::uint64_t kMaxOptionsBody = 4096;
// A request head is read into a buffer that starts at this size and doubles
// only while a head needs more room.
constexpr std::size_t kHeadStart = 4096;
// Buffers grown beyond this for one request are given back after its reply.
constexpr std::size_t kSteadyBuffer = 16 * 1024;
// Requests served on one connection in a row before it reads again only after
// the other connections of its thread had their turn: a client that keeps its
// pipeline full would otherwise never let the thread go.
constexpr int kRequestsPerTurn = 32;

} // namespace

void Connection::trimBuffers() {
    in_.trim(kSteadyBuffer);
    reply_.trim(kSteadyBuffer);
    if (request_.headers.capacity() > 256) {
        std::vector<HeaderField>().swap(request_.headers);
    }
}

Connection::End Connection::serve(int fd, ConnectionCarry& carry, ConnectionHost& host) {
    fd_ = fd;
    host_ = &host;
    in_.clear();
    readPos_ = 0;
    afterPost_ = carry.afterPost;
    std::size_t resume = 0;
    int served = 0;
    if (!carry.pending.empty()) {
        in_.swap(carry.pending);
        carry.pending.trim(0);
        resume = carry.resumeAt;
    }

    for (;;) {
        HeadParse parse;
        Input got = readHead(parse, resume, served < kRequestsPerTurn);
        if (got == Input::none) {
            // A head that stops partway waits without a thread too, in the
            // storage it arrived in. Input left in the socket at the end of a
            // turn keeps the connection ready.
            carry.afterPost = afterPost_;
            if (!in_.empty()) {
                carry.pending.swap(in_);
                carry.resumeAt = resume;
            }
            return End::waiting;
        }
        if (got == Input::closed) {
            return End::closed; // the client went away: nothing to answer
        }
        if (!host.enter(ConnState::active)) {
            return End::closed;
        }
        if (parse.status == HeadStatus::malformed) {
            writeOwnReply(parse.fault);
            return End::closed;
        }
        readPos_ = parse.consumed;
        fillRequest();

        reply_.start(fd_, head_, in_.view().substr(readPos_), &readPos_, host);
        if (head_.expectOther) {
            reply_.headers().set("Connection", "close");
            reply_.writeHeader(417);
        } else if (head_.method == "OPTIONS" && head_.target == "*") {
            reply_.headers().set("Content-Length", "0");
            reply_.limitBodyDiscard(kMaxOptionsBody + 1);
            reply_.writeHeader(200);
        } else {
            try {
                handler_.serve(request_, reply_);
            } catch (...) {
                // A failing handler ends its connection without a reply.
                return End::closed;
            }
        }
        if (!reply_.finish()) {
            if (reply_.failed()) {
                return End::closed;
            }
            if (reply_.lingerOnClose()) {
                lingerThenClose(fd_, host);
                return End::closed;
            }
            // A client that asked for the close sends nothing more.
            bool clientDone =
                head_.atLeastHttp11() ? head_.connectionClose : !head_.connectionKeepAlive;
            closeGracefully(clientDone);
            return End::closed;
        }
        afterPost_ = head_.method == "POST";
        ++served;
        // Keep what arrived beyond this request: it starts the next one.
        in_.consume(readPos_);
        readPos_ = 0;
        // What one large head or reply needed is not kept for the next.
        in_.shrink(kSteadyBuffer);
        reply_.shrink(kSteadyBuffer);
        if (request_.headers.capacity() > 256) {
            std::vector<HeaderField>().swap(request_.headers);
        }
        if (!host.enter(ConnState::idle)) {
            // Shutting down: the client may already be sending its next request.
            closeGracefully(false);
            return End::closed;
        }
        resume = 0;
        if (in_.empty()) {
            // The client reads this reply before it sends again (a pipelining
            // one has its next request waiting already, which wakes the
            // connection at once).
            carry.afterPost = afterPost_;
            return End::waiting;
        }
    }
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

void Connection::closeGracefully(bool clientDone) {
    http::closeGracefully(fd_, clientDone, readPos_ < in_.size(), *host_, in_);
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
    char* room = in_.room(want);
    for (;;) {
        ssize_t n = ::recv(fd_, room, want, 0);
        if (n > 0) {
            in_.commit(static_cast<std::size_t>(n));
            return Input::ready;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return Input::none;
        }
        return Input::closed;
    }
}

void Connection::writeOwnReply(HeadFault fault) {
    std::string_view bytes = ownReplyBytes(fault);
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    if (!sendAll(fd_, &iov, 1, 0, *host_)) {
        return;
    }
    if (fault == HeadFault::tooLarge) {
        lingerThenClose(fd_, *host_);
        return;
    }
    // The rest of what the client sent is still unread.
    closeGracefully(false);
}

} // namespace dirserve::http
