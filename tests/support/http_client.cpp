/*
 * Drives test connections over blocking sockets and turns the received bytes into replies.
 * Functions that take a timeout fix one deadline on entry and give poll only the time left, so
 * many small arrivals cannot stretch it. Client::read takes a reply from the front of pending_ and
 * calls fill when bytes run short; what remains there belongs to the next reply. roundTrip joins
 * connecting, sending and reading into one call.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace dirserve::testing {

namespace {

// Clamped at 0 because poll takes a negative timeout as waiting forever. With 0 it still reports
// input that is already there.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits for input; false on timeout.
bool waitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int rc = ::poll(&p, 1, remainingMs(deadline));
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        // Also true after a hang-up or socket error, which poll reports unasked; the recv that
        // follows then returns at once with 0 or the error.
        return rc > 0;
    }
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

} // namespace

UniqueFd connectTo(int port, const char* host) {
    // An IPv6 literal contains a colon and an IPv4 one does not, so "::1" takes the first branch
    // below. Host names are not resolved.
    bool v6 = std::strchr(host, ':') != nullptr;
    UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return fd;
    }
    int rc;
    if (v6) {
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET6, host, &addr.sin6_addr);
        rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, host, &addr.sin_addr);
        rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    if (rc != 0) {
        // A failed connect thus looks to the caller like a failed socket call: an invalid
        // descriptor.
        fd.reset();
    }
    return fd;
}

UniqueFd connectWithReceiveBuffer(int port, int bytes, int maxSegment) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return fd;
    }
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    // The segment size is announced in the handshake, so it too has to be set before connect.
    if (maxSegment != 0) {
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_MAXSEG, &maxSegment, sizeof maxSegment);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        fd.reset();
    }
    return fd;
}

bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns writing to a closed peer into an EPIPE error; otherwise SIGPIPE would
        // end the test process. After a partial send the loop goes on with the rest.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string readUntilClose(int fd, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string out;
    char buf[65536];
    while (waitReadable(fd, deadline)) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of file and errors such as a reset both end the reading; what arrived earlier is
        // still returned.
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::string readExactly(int fd, std::size_t bytes, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string out;
    char buf[65536];
    while (out.size() < bytes && waitReadable(fd, deadline)) {
        // Asking only for what is missing leaves later bytes in the socket: with 10 wanted and 7
        // read, at most 3 more are taken.
        ssize_t n = ::recv(fd, buf, std::min(sizeof buf, bytes - out.size()), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

bool closedWithin(int fd, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    while (waitReadable(fd, deadline)) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> Response::header(std::string_view name) const {
    std::string want = lower(name);
    for (const auto& [n, v] : headers) {
        if (lower(n) == want) {
            return v;
        }
    }
    return std::nullopt;
}

bool Client::fill(std::chrono::steady_clock::time_point deadline) {
    // After the end was seen no further recv is tried, but read can still use what is in pending_.
    if (eof_ || !waitReadable(fd_.get(), deadline)) {
        return false;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A receive error counts as the end too, so a reset and an orderly close look alike to
            // read.
            eof_ = true;
            return false;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
}

// Takes the head first, then the body by the framing the head announces, all under one deadline.
// The head leaves pending_ before the body is complete, so after a nullopt in the body the
// connection cannot yield further replies.
std::optional<Response> Client::read(bool expectBody, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t headEnd;
    while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(deadline)) {
            return std::nullopt;
        }
    }
    Response r;
    r.head = pending_.substr(0, headEnd + 4);
    pending_.erase(0, headEnd + 4);

    std::size_t lineEnd = r.head.find("\r\n");
    r.statusLine = r.head.substr(0, lineEnd);
    // The code starts at index 9, behind "HTTP/1.1 ", and 12 characters are the least that hold
    // its three digits. A shorter line leaves status at 0.
    if (r.statusLine.size() >= 12) {
        r.status = std::atoi(r.statusLine.c_str() + 9);
    }
    // The last header line ends at headEnd itself, so each search for CR LF succeeds and the loop
    // stops with pos at headEnd + 2. Without headers lineEnd equals headEnd and the loop is
    // skipped.
    std::size_t pos = lineEnd + 2;
    while (pos < headEnd) {
        std::size_t end = r.head.find("\r\n", pos);
        std::string line = r.head.substr(pos, end - pos);
        std::size_t colon = line.find(':');
        std::string name = line.substr(0, colon);
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') {
            value.erase(0, 1);
        }
        r.headers.emplace_back(name, value);
        pos = end + 2;
    }

    // Such replies end with the head whatever length they announce. A reply to HEAD may say
    // Content-Length: 500, and waiting for those bytes would run into the timeout.
    bool noBody =
        !expectBody || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
    if (noBody) {
        return r;
    }
    auto te = r.header("Transfer-Encoding");
    auto cl = r.header("Content-Length");
    // Tested before Content-Length because chunked framing overrides a length when both are
    // present.
    if (te && lower(*te) == "chunked") {
        r.chunked = true;
        for (;;) {
            std::size_t eol;
            while ((eol = pending_.find("\r\n")) == std::string::npos) {
                if (!fill(deadline)) {
                    return std::nullopt;
                }
            }
            std::size_t size = std::stoul(pending_.substr(0, eol), nullptr, 16);
            // Waits for the size line, the data and both line ends. "5\r\nhello\r\n" has eol 1 and
            // needs 1 + 2 + 5 + 2 = 10 bytes. For the last chunk, "0\r\n\r\n", the same sum gives
            // 5 and so covers the closing empty line.
            while (pending_.size() < eol + 2 + size + 2) {
                if (!fill(deadline)) {
                    return std::nullopt;
                }
            }
            r.body.append(pending_, eol + 2, size);
            pending_.erase(0, eol + 2 + size + 2);
            if (size == 0) {
                break; // no trailers are sent by the server
            }
        }
    } else if (cl) {
        std::size_t size = std::stoul(*cl);
        while (pending_.size() < size) {
            if (!fill(deadline)) {
                return std::nullopt;
            }
        }
        r.body = pending_.substr(0, size);
        pending_.erase(0, size);
    } else {
        // Here only the close marks the end of the body. fill returns false for a close and for a
        // timeout alike, and eof_ tells them apart.
        while (fill(deadline)) {
        }
        if (!eof_) {
            return std::nullopt;
        }
        r.body = std::move(pending_);
        // A moved-from string has an unspecified value, so it is emptied explicitly.
        pending_.clear();
    }
    return r;
}

std::optional<Response> roundTrip(int port, std::string_view request, bool expectBody) {
    Client c(port);
    if (!c.connected() || !c.send(request)) {
        return std::nullopt;
    }
    return c.read(expectBody);
}

std::string headWithoutDate(std::string head) {
    std::size_t at = head.find("\r\nDate: ");
    if (at != std::string::npos) {
        // Steps over the 8 characters of CR LF and "Date: ", so that only the value up to the next
        // CR LF is replaced.
        at += 8;
        head.replace(at, head.find("\r\n", at) - at, "<date>");
    }
    return head;
}

} // namespace dirserve::testing
