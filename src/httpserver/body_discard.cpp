#include "httpserver/body_discard.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "httpserver/chunked_body.h"
#include "httpserver/socket_io.h"

namespace dirserve::http {

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;

// Receives into buffer, waiting while nothing has arrived; the count, or 0
// when the client closed or the connection failed.
std::size_t receive(int fd, char* buffer, std::size_t size, int flags, ConnectionHost& host) {
    for (;;) {
        ssize_t n = ::recv(fd, buffer, size, flags);
        if (n > 0) {
            return static_cast<std::size_t>(n);
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLIN, host)) {
            continue;
        }
        return 0;
    }
}

bool discardFixedLength(int fd, UnreadBody& body, std::uint64_t limit, ConnectionHost& host) {
    std::uint64_t remaining = body.contentLength;
    if (remaining >= limit) {
        return false;
    }
    std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining, body.buffered.size()));
    body.taken = take;
    remaining -= take;
    char scratch[kReadChunk];
    while (remaining > 0) {
        // Read no further than the body, so nothing of the next request is
        // taken here.
        std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining, sizeof scratch));
        std::size_t n = receive(fd, scratch, want, 0, host);
        if (n == 0) {
            return false;
        }
        remaining -= n;
    }
    return true;
}

bool discardChunked(int fd, UnreadBody& body, std::uint64_t limit, ConnectionHost& host) {
    ChunkedBodyDecoder decoder;
    ChunkedBodyDecoder::Step step = decoder.feed(body.buffered);
    body.taken = step.consumed;
    std::uint64_t data = step.dataBytes;
    char scratch[kReadChunk];
    while (!decoder.done()) {
        if (decoder.failed() || data >= limit) {
            return false;
        }
        // Looked at first and then taken only as far as the decoder used it,
        // so that what follows the body stays in the socket for the next
        // request.
        std::size_t seen = receive(fd, scratch, sizeof scratch, MSG_PEEK, host);
        if (seen == 0) {
            return false;
        }
        step = decoder.feed(std::string_view(scratch, seen));
        data += step.dataBytes;
        if (step.consumed > 0 && receive(fd, scratch, step.consumed, 0, host) != step.consumed) {
            return false;
        }
    }
    return data < limit;
}

} // namespace

bool discardRequestBody(int fd, UnreadBody& body, std::uint64_t limit, ConnectionHost& host) {
    switch (body.framing) {
    case BodyFraming::none:
        return true;
    case BodyFraming::contentLength:
        return discardFixedLength(fd, body, limit, host);
    case BodyFraming::chunked:
        return discardChunked(fd, body, limit, host);
    }
    return false;
}

} // namespace dirserve::http
