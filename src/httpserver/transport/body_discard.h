// Reading and dropping the body of a request before it is answered, so that
// the next request on the connection can be read after it. Reads never wait:
// a body still to come is resumed when the socket is readable again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "httpserver/protocol/chunked_body.h"
#include "httpserver/protocol/request_parser.h"

namespace dirserve::http {

class BodyDiscard {
  public:
    enum class Progress {
        done,   // the body ended, with less than the limit of data
        unread, // too large, malformed, or the client stopped sending it:
                // nothing more on the connection can be read
        more,   // the rest has not arrived yet
    };

    // Starts on a body of this framing; limit is the amount of data from
    // which on the body is left unread.
    void start(BodyFraming framing, std::uint64_t contentLength, std::uint64_t limit);

    // Takes what of buffered, the input received after the head, belongs to
    // the body; returns how many bytes that is.
    std::size_t take(std::string_view buffered);

    // Reads on from the socket without waiting, never beyond the body's end:
    // what follows it stays in the socket.
    Progress readOn(int fd);

    Progress progress() const;

  private:
    BodyFraming framing_ = BodyFraming::none;
    std::uint64_t remaining_ = 0; // of a fixed-length body
    std::uint64_t limit_ = 0;
    std::uint64_t data_ = 0; // of a chunked body
    bool clientStopped_ = false;
    ChunkedBodyDecoder decoder_;
};

} // namespace dirserve::http
