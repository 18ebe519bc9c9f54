/*
 * Gets a request body out of the way and counts how much of it has passed. After start, take
 * claims the part that arrived together with the head, and readOn then drops the rest from the
 * socket over as many calls as it needs. Both go by progress, which derives the state anew from
 * the counters and the decoder, so a body over its limit is given up at the same point in either.
 */
#include "httpserver/transport/body_discard.h"

#include <sys/socket.h>

#include <algorithm>

#include "httpserver/transport/socket_read.h"

namespace dirserve::http {

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;

} // namespace

void BodyDiscard::start(BodyFraming framing, std::uint64_t contentLength, std::uint64_t limit) {
    framing_ = framing;
    remaining_ = framing == BodyFraming::contentLength ? contentLength : 0;
    limit_ = limit;
    data_ = 0;
    clientStopped_ = false;
    decoder_ = ChunkedBodyDecoder();
}

BodyDiscard::Progress BodyDiscard::progress() const {
    switch (framing_) {
    case BodyFraming::none:
        return Progress::done;
    case BodyFraming::contentLength:
        // The declared length is known beforehand, so a body of limit_ bytes or more is given up
        // before any of it is read: with a limit of 262144, a body of 262143 bytes is still
        // dropped.
        if (remaining_ >= limit_ || clientStopped_) {
            return Progress::unread;
        }
        return remaining_ == 0 ? Progress::done : Progress::more;
    case BodyFraming::chunked:
        if (decoder_.done()) {
            // A chunked body shows its size only as it is decoded, so one that ends can still have
            // reached the limit.
            return data_ < limit_ ? Progress::done : Progress::unread;
        }
        if (decoder_.failed() || data_ >= limit_ || clientStopped_) {
            return Progress::unread;
        }
        return Progress::more;
    }
    return Progress::unread;
}

std::size_t BodyDiscard::take(std::string_view buffered) {
    if (progress() != Progress::more) {
        return 0;
    }
    if (framing_ == BodyFraming::contentLength) {
        // With 10 bytes remaining and 14 buffered, 10 are taken and the other 4 are left to the
        // next request.
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, buffered.size()));
        remaining_ -= n;
        return n;
    }
    ChunkedBodyDecoder::Step step = decoder_.feed(buffered);
    data_ += step.dataBytes;
    return step.consumed;
}

BodyDiscard::Progress BodyDiscard::readOn(int fd) {
    char scratch[kReadChunk];
    while (progress() == Progress::more) {
        std::size_t got = 0;
        if (framing_ == BodyFraming::contentLength) {
            // Read no further than the body, so nothing of the next request
            // is taken here.
            std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, sizeof scratch));
            Received r = receiveSome(fd, scratch, want, 0, got);
            // Nothing has arrived for now; the counters keep their place for the next call.
            if (r == Received::none) {
                return Progress::more;
            }
            if (r == Received::ended) {
                clientStopped_ = true;
                break;
            }
            remaining_ -= got;
            continue;
        }
        // Looked at first and then taken only as far as the decoder used it,
        // so that what follows the body stays in the socket.
        Received r = receiveSome(fd, scratch, sizeof scratch, MSG_PEEK, got);
        if (r == Received::none) {
            return Progress::more;
        }
        if (r == Received::ended) {
            clientStopped_ = true;
            break;
        }
        ChunkedBodyDecoder::Step step = decoder_.feed(std::string_view(scratch, got));
        data_ += step.dataBytes;
        std::size_t dropped = 0;
        // The peeked bytes are still in the socket, so this second read removes the part the
        // decoder used. Getting fewer would leave the socket out of step with the decoder, and the
        // body is then treated as broken off.
        if (step.consumed > 0 &&
            (receiveSome(fd, scratch, step.consumed, 0, dropped) != Received::some ||
             dropped != step.consumed)) {
            clientStopped_ = true;
        }
    }
    return progress();
}

} // namespace dirserve::http
