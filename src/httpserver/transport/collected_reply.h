// A reply written away from its connection (see ResponseWriter::
// writeElsewhere): collected whole in memory, then written into the
// connection's own reply writer by its loop.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/byte_buffer.h"
#include "httpserver/handler.h"

namespace dirserve::http {

class CollectedReply final : public ResponseWriter {
  public:
    // Starts with the headers the handler had set when it handed the reply on.
    explicit CollectedReply(const HeaderMap& headers);

    HeaderMap& headers() override { return headers_; }
    void writeHeader(int status) override;
    bool write(std::string_view bytes) override;
    // Reads the file's bytes into the collected body.
    std::int64_t sendFile(int fd, std::int64_t offset, std::int64_t length) override;
    using ResponseWriter::sendFile;

    // Writes the collected reply into out: the headers as they stood when the
    // status was set, the status, and the body in the pieces it was written
    // in (so a chunked reply is cut as it would have been).
    void replayInto(ResponseWriter& out) const;

  private:
    HeaderMap headers_;
    HeaderMap frozen_;
    int status_ = 0;
    ByteBuffer body_;
    std::vector<std::size_t> pieces_; // the lengths of the writes, in order
};

} // namespace dirserve::http
