#include "httpserver/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace dirserve::http {

namespace {

using namespace std::chrono_literals;

// Body bytes held back before the reply's framing is decided.
constexpr std::size_t kHoldBack = 2048;
// Remaining request bodies of this size or more are not read; the connection
// is closed instead.
constexpr std::uint64_t kMaxDiscardedBody = 262144;
// The server-wide OPTIONS reply reads at most this much of a request body.
constexpr std::uint64_t kMaxOptionsBody = 4096;
// Buffered output is sent once it reaches this size; larger writes go out
// directly from the caller's bytes.
constexpr std::size_t kFlushAt = 64 * 1024;
constexpr std::size_t kDirectWrite = 16 * 1024;
// File regions from this size on go out with sendfile(2) (when the reply has a
// Content-Length); smaller ones are read into the output buffer.
constexpr std::int64_t kSendfileMin = 16 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
// A request head is read into a buffer that starts at this size and doubles
// only while a head needs more room.
constexpr std::size_t kHeadStart = 4096;
// Buffers grown beyond this for one request are given back after its reply.
constexpr std::size_t kSteadyBuffer = 16 * 1024;
constexpr std::size_t kFilePiece = 64 * 1024;
constexpr auto kLingerTime = 500ms;
// A graceful close reads and drops at most this much input before closing.
constexpr std::uint64_t kMaxLingerInput = 1024 * 1024;
// Requests served on one connection in a row before it reads again only after
// the other connections of its thread had their turn: a client that keeps its
// pipeline full would otherwise never let the thread go.
constexpr int kRequestsPerTurn = 32;

constexpr std::string_view kErrorHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

std::string_view ownReplyBytes(HeadFault fault) {
    static const std::string k431 = std::string("HTTP/1.1 431 Request Header Fields Too Large") +
                                    std::string(kErrorHeaders) +
                                    "431 Request Header Fields Too Large";
    static const std::string k501 = std::string("HTTP/1.1 501 Not Implemented") +
                                    std::string(kErrorHeaders) + "Unsupported transfer encoding";
    static const std::string k400 =
        std::string("HTTP/1.1 400 Bad Request") + std::string(kErrorHeaders) + "400 Bad Request";
    auto withReason = [](const char* status, const char* reason) {
        std::string s = std::string("HTTP/1.1 ") + status + ": " + reason;
        s += kErrorHeaders;
        s += std::string(status) + ": " + reason;
        return s;
    };
    static const std::string k505 =
        withReason("505 HTTP Version Not Supported", "unsupported protocol version");
    static const std::string kNoHost =
        withReason("400 Bad Request", "missing required Host header");
    static const std::string kBadHost = withReason("400 Bad Request", "malformed Host header");
    switch (fault) {
    case HeadFault::tooLarge:
        return k431;
    case HeadFault::unsupportedTransferEncoding:
        return k501;
    case HeadFault::unsupportedVersion:
        return k505;
    case HeadFault::missingHost:
        return kNoHost;
    case HeadFault::malformedHost:
        return kBadHost;
    case HeadFault::badRequest:
    case HeadFault::none:
        break;
    }
    return k400;
}

std::string_view reasonPhrase(int status) {
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Request Entity Too Large";
    case 414:
        return "Request URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Requested Range Not Satisfiable";
    case 417:
        return "Expectation Failed";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return {};
    }
}

void appendDecimal(ByteBuffer& out, std::uint64_t v) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) {
        out.push(digits[--n]);
    }
}

// Header names that could not form a header line are left out.
bool sendableName(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (u <= ' ' || u == ':' || u == 0x7f) {
            return false;
        }
    }
    return true;
}

bool parseDeclaredLength(std::string_view v, std::int64_t& out) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) {
        v.remove_prefix(1);
    }
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) {
        v.remove_suffix(1);
    }
    if (v.empty() || v.size() > 18) {
        return false;
    }
    std::int64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') {
            return false;
        }
        n = n * 10 + (c - '0');
    }
    out = n;
    return true;
}

} // namespace

void Connection::trimBuffers() {
    in_.trim(kSteadyBuffer);
    carry_.trim(0);
    out_.trim(kSteadyBuffer);
    body_.trim(kSteadyBuffer);
    if (request_.headers.capacity() > 256) {
        std::vector<HeaderField>().swap(request_.headers);
    }
}

Connection::End Connection::serve(int fd, ConnectionCarry& carry, ConnectionHost& host) {
    fd_ = fd;
    host_ = &host;
    in_.clear();
    carry_.clear();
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

        startReply();
        if (head_.expectOther) {
            headers_.set("Connection", "close");
            writeHeader(417);
        } else if (head_.method == "OPTIONS" && head_.target == "*") {
            serveOptions();
        } else {
            try {
                handler_.serve(request_, *this);
            } catch (...) {
                // A failing handler ends its connection without a reply.
                return End::closed;
            }
        }
        bool keepOpen = finishReply();
        if (!keepOpen) {
            if (failed_) {
                return End::closed;
            }
            if (lingerOnClose_) {
                ::shutdown(fd_, SHUT_WR);
                host.linger(kLingerTime);
                return End::closed;
            }
            // A client that asked for the close sends nothing more.
            bool clientDone = http11_ ? head_.connectionClose : !head_.connectionKeepAlive;
            closeGracefully(clientDone);
            return End::closed;
        }
        afterPost_ = head_.method == "POST";
        ++served;
        // Keep what arrived beyond this request: it starts the next one.
        in_.consume(readPos_);
        readPos_ = 0;
        if (!carry_.empty()) {
            in_.append(carry_.view());
            carry_.clear();
            carry_.trim(0);
        }
        // What one large head or reply needed is not kept for the next.
        in_.shrink(kSteadyBuffer);
        out_.shrink(kSteadyBuffer);
        body_.shrink(kSteadyBuffer);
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

bool Connection::inputPending() const {
    if (readPos_ < in_.size() || !carry_.empty()) {
        return true;
    }
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

void Connection::closeGracefully(bool clientDone) {
    if (clientDone && !inputPending()) {
        return;
    }
    if (!host_->enter(ConnState::closing)) {
        return; // cut by the server: it is closed at once
    }
    // Closing with unread input would make the kernel send a reset, which can
    // destroy the reply in flight. Stop sending and drop what still comes
    // until the client closes, for a bounded time.
    ::shutdown(fd_, SHUT_WR);
    auto deadline = std::chrono::steady_clock::now() + kLingerTime;
    std::uint64_t dropped = 0;
    in_.clear();
    char* scratch = in_.room(kReadChunk);
    while (dropped < kMaxLingerInput) {
        ssize_t n = ::recv(fd_, scratch, kReadChunk, MSG_DONTWAIT);
        if (n > 0) {
            dropped += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0) {
            return;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return;
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return;
        }
        host_->aboutToBlock();
        pollfd p{fd_, POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc == 0) {
            return;
        }
        if (rc < 0 && errno != EINTR) {
            return;
        }
    }
}

bool Connection::waitFor(short events) {
    host_->aboutToBlock();
    pollfd p{fd_, events, 0};
    for (;;) {
        int rc = ::poll(&p, 1, -1);
        if (rc > 0) {
            return true;
        }
        if (rc < 0 && errno != EINTR) {
            return false;
        }
    }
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
    if (!sendAll(&iov, 1, 0)) {
        return;
    }
    if (fault == HeadFault::tooLarge) {
        ::shutdown(fd_, SHUT_WR);
        host_->linger(kLingerTime);
        return;
    }
    // The rest of what the client sent is still unread.
    closeGracefully(false);
}

void Connection::startReply() {
    headers_.clear();
    frozen_.clear();
    status_ = 0;
    http11_ = head_.atLeastHttp11();
    isHead_ = head_.method == "HEAD";
    bodyAllowed_ = true;
    committed_ = false;
    failed_ = false;
    closeAfter_ = head_.preface || head_.expectOther;
    lingerOnClose_ = false;
    framing_ = Framing::none;
    declared_ = -1;
    written_ = 0;
    drainLimit_ = kMaxDiscardedBody;
    out_.clear();
    body_.clear();
}

void Connection::serveOptions() {
    headers_.set("Content-Length", "0");
    drainLimit_ = kMaxOptionsBody + 1;
    writeHeader(200);
}

void Connection::writeHeader(int status) {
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
    bodyAllowed_ = !((status >= 100 && status < 200) || status == 204 || status == 304);
    if (bodyAllowed_) {
        if (const std::string* cl = frozen_.get("Content-Length")) {
            if (!parseDeclaredLength(*cl, declared_)) {
                declared_ = -1;
                frozen_.remove("Content-Length");
            }
        }
    }
}

bool Connection::write(std::string_view bytes) {
    if (status_ == 0) {
        writeHeader(200);
    }
    if (!bodyAllowed_ || failed_) {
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
    if (isHead_) {
        if (!committed_ && written_ > kHoldBack) {
            commit(false);
        }
        return !dropped;
    }
    if (!committed_) {
        if (body_.size() + bytes.size() <= kHoldBack) {
            body_.append(bytes);
            return !dropped;
        }
        commit(false);
    }
    emit(bytes);
    return !dropped && !failed_;
}

std::int64_t Connection::sendFile(int fd, std::int64_t offset, std::int64_t length) {
    if (status_ == 0) {
        writeHeader(200);
    }
    if (length <= 0) {
        return 0;
    }
    if (!bodyAllowed_) {
        return length;
    }
    if (failed_) {
        return 0;
    }
    if (declared_ >= 0) {
        length = std::min(length, declared_ - static_cast<std::int64_t>(written_));
    }
    if (isHead_) {
        written_ += static_cast<std::uint64_t>(length);
        if (!committed_ && written_ > kHoldBack) {
            commit(false);
        }
        return length;
    }

    std::int64_t done = 0;
    if (declared_ >= 0 && length >= kSendfileMin) {
        if (!committed_) {
            commit(false);
        }
        // The head and any buffered body leave corked, so that they start the
        // same segment as the file's first bytes.
        if (!out_.empty() || !body_.empty()) {
            flush({}, MSG_MORE, false);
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
                if (!waitFor(POLLOUT)) {
                    failed_ = true;
                    closeAfter_ = true;
                }
            } else if ((errno == EINVAL || errno == ENOSYS) && done == 0) {
                fallBack = true; // not a file sendfile can read: copy it instead
                break;
            } else if (errno == EINVAL || errno == ENOSYS || errno == EIO) {
                break;
            } else {
                failed_ = true;
                closeAfter_ = true;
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
        char* room = body_.room(want);
        ssize_t n = ::pread(fd, room, want, offset + done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        body_.commit(static_cast<std::size_t>(n));
        done += n;
        written_ += static_cast<std::uint64_t>(n);
        if (!committed_ && body_.size() > kHoldBack) {
            commit(false);
        }
        if (committed_) {
            afterBuffered();
        }
    }
    return done;
}

void Connection::emit(std::string_view bytes) {
    if (failed_ || bytes.empty()) {
        return;
    }
    if (bytes.size() >= kDirectWrite) {
        flush(bytes, 0, false);
        return;
    }
    body_.append(bytes);
    afterBuffered();
}

void Connection::afterBuffered() {
    if (out_.size() + body_.size() >= kFlushAt) {
        flush({}, 0, false);
    }
}

void Connection::commit(bool handlerDone) {
    committed_ = true;
    if (head_.ambiguousFraming) {
        closeAfter_ = true;
        lingerOnClose_ = true;
    }
    if (head_.body != BodyFraming::none && !closeAfter_) {
        if (head_.expectContinue && http11_) {
            // The client waits for "100 Continue" before sending the body,
            // which is never asked for: what follows on the wire is unknown.
            closeAfter_ = true;
            lingerOnClose_ = true;
        } else if (!drainBody()) {
            closeAfter_ = true;
            lingerOnClose_ = true;
        }
    }

    bool addLength = declared_ < 0 && handlerDone && bodyAllowed_ && (!isHead_ || written_ > 0);
    bool hasLength = declared_ >= 0 || addLength;
    const std::string* handlerConnection = frozen_.get("Connection");
    bool handlerClose = handlerConnection != nullptr && hasToken(*handlerConnection, "close");
    if (!http11_) {
        if (!(head_.connectionKeepAlive && (hasLength || isHead_ || !bodyAllowed_))) {
            closeAfter_ = true;
        }
    } else if (head_.connectionClose) {
        closeAfter_ = true;
    }
    if (handlerClose || host_->shuttingDown()) {
        closeAfter_ = true;
    }

    if (isHead_ || !bodyAllowed_) {
        framing_ = Framing::none;
    } else if (hasLength) {
        framing_ = Framing::fixed;
    } else if (http11_) {
        framing_ = Framing::chunked;
    } else {
        framing_ = Framing::untilClose;
        closeAfter_ = true;
    }

    const char* connection = nullptr;
    bool dropHandlerConnection = closeAfter_ && !handlerClose;
    if (closeAfter_) {
        if (http11_ && !handlerClose) {
            connection = "close";
        }
    } else if (!http11_ && handlerConnection == nullptr) {
        connection = "keep-alive";
    }
    renderHead(addLength, written_, connection, dropHandlerConnection);
}

bool Connection::drainBody() {
    if (head_.body == BodyFraming::contentLength) {
        std::uint64_t remaining = head_.contentLength;
        if (remaining >= drainLimit_) {
            return false;
        }
        std::size_t buffered = in_.size() - readPos_;
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffered));
        readPos_ += take;
        remaining -= take;
        char scratch[kReadChunk];
        while (remaining > 0) {
            // Read no further than the body, so nothing of the next request
            // is taken here.
            std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(remaining, sizeof scratch));
            ssize_t n = ::recv(fd_, scratch, want, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(POLLIN)) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            remaining -= static_cast<std::uint64_t>(n);
        }
        return true;
    }

    ChunkedBodyDecoder decoder;
    std::uint64_t data = 0;
    auto step = decoder.feed(in_.view().substr(readPos_));
    readPos_ += step.consumed;
    data += step.dataBytes;
    char scratch[kReadChunk];
    while (!decoder.done()) {
        if (decoder.failed() || data >= drainLimit_) {
            return false;
        }
        ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(POLLIN)) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        std::string_view got(scratch, static_cast<std::size_t>(n));
        step = decoder.feed(got);
        data += step.dataBytes;
        if (decoder.done()) {
            carry_.append(got.substr(step.consumed));
        }
    }
    return data < drainLimit_;
}

void Connection::renderHead(bool addLength, std::uint64_t length, const char* connection,
                            bool dropHandlerConnection) {
    out_.append(http11_ ? "HTTP/1.1 " : "HTTP/1.0 ");
    appendDecimal(out_, static_cast<std::uint64_t>(status_));
    out_.push(' ');
    std::string_view reason = reasonPhrase(status_);
    if (reason.empty()) {
        out_.append("status code ");
        appendDecimal(out_, static_cast<std::uint64_t>(status_));
    } else {
        out_.append(reason);
    }
    out_.append("\r\n");

    sorted_.clear();
    for (const HeaderMap::Entry& e : frozen_) {
        sorted_.push_back(&e);
    }
    // Entries are contiguous, so the address breaks ties in insertion order.
    std::sort(sorted_.begin(), sorted_.end(),
              [](const HeaderMap::Entry* a, const HeaderMap::Entry* b) {
                  int c = a->name.compare(b->name);
                  return c != 0 ? c < 0 : a < b;
              });
    for (const HeaderMap::Entry* e : sorted_) {
        std::string_view name = e->name;
        if (!sendableName(name) || equalsIgnoreCase(name, "Transfer-Encoding") ||
            (!bodyAllowed_ && equalsIgnoreCase(name, "Content-Length")) ||
            (status_ == 304 && equalsIgnoreCase(name, "Content-Type")) ||
            (dropHandlerConnection && equalsIgnoreCase(name, "Connection"))) {
            continue;
        }
        out_.append(name);
        out_.append(": ");
        std::size_t at = out_.size();
        out_.append(e->value);
        char* v = out_.data() + at;
        for (std::size_t i = 0; i < e->value.size(); ++i) {
            if (v[i] == '\r' || v[i] == '\n') {
                v[i] = ' ';
            }
        }
        out_.append("\r\n");
    }
    if (!frozen_.has("Date")) {
        out_.append("Date: ");
        out_.append(date_.now());
        out_.append("\r\n");
    }
    if (addLength) {
        out_.append("Content-Length: ");
        appendDecimal(out_, length);
        out_.append("\r\n");
    }
    if (connection != nullptr) {
        out_.append("Connection: ");
        out_.append(connection);
        out_.append("\r\n");
    }
    if (framing_ == Framing::chunked) {
        out_.append("Transfer-Encoding: chunked\r\n");
    }
    out_.append("\r\n");
}

void Connection::flush(std::string_view extra, int flags, bool last) {
    if (failed_) {
        out_.clear();
        body_.clear();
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
    std::size_t data = body_.size() + extra.size();
    char chunkHead[24];
    bool chunked = framing_ == Framing::chunked;
    if (chunked && data > 0) {
        static constexpr char kHex[] = "0123456789abcdef";
        char digits[20];
        int d = 0;
        std::size_t v = data;
        do {
            digits[d++] = kHex[v & 15];
            v >>= 4;
        } while (v != 0);
        std::size_t len = 0;
        while (d > 0) {
            chunkHead[len++] = digits[--d];
        }
        chunkHead[len++] = '\r';
        chunkHead[len++] = '\n';
        add(chunkHead, len);
    }
    if (framing_ != Framing::none) {
        add(body_.data(), body_.size());
        add(extra.data(), extra.size());
    }
    if (chunked && data > 0) {
        add("\r\n", 2);
    }
    if (chunked && last) {
        add("0\r\n\r\n", 5);
    }
    if (n > 0) {
        sendAll(iov, n, flags);
    }
    out_.clear();
    body_.clear();
}

bool Connection::sendAll(iovec* iov, int count, int flags) {
    while (count > 0) {
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<std::size_t>(count);
        ssize_t n = ::sendmsg(fd_, &msg, flags | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(POLLOUT)) {
                continue;
            }
            failed_ = true;
            closeAfter_ = true;
            return false;
        }
        auto sent = static_cast<std::size_t>(n);
        while (count > 0 && sent >= iov->iov_len) {
            sent -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + sent;
            iov->iov_len -= sent;
        }
    }
    return true;
}

bool Connection::finishReply() {
    if (status_ == 0) {
        writeHeader(200);
    }
    if (!committed_) {
        commit(true);
    }
    flush({}, 0, true);
    if (!isHead_ && bodyAllowed_ && declared_ >= 0 &&
        written_ != static_cast<std::uint64_t>(declared_)) {
        closeAfter_ = true;
    }
    return !closeAfter_ && !failed_;
}

} // namespace dirserve::http
