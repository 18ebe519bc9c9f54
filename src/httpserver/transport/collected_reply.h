// A reply written away from its connection (see ResponseWriter::
// writeElsewhere): collected on the thread that produced it, then written
// into the connection's own reply writer by its loop. Bytes and short file
// regions are collected in memory; longer regions keep their file, and a
// body source is kept as it is, to be sent (and pulled) by a thread that may
// wait on their storage.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/byte_buffer.h"
#include "base/unique_fd.h"
#include "httpserver/handler.h"

namespace dirserve::http {

class CollectedReply final : public ResponseWriter {
  public:
    // Starts with the headers the handler had set when it handed the reply on.
    explicit CollectedReply(const HeaderMap& headers);

    HeaderMap& headers() override { return headers_; }
    void writeHeader(int status) override;
    bool write(std::string_view bytes) override;
    // Reads a short region's bytes into the collected body; a longer one
    // keeps a descriptor of the file of its own.
    std::int64_t sendFile(int fd, std::int64_t offset, std::int64_t length) override;
    std::int64_t sendFile(UniqueFd fd, std::int64_t offset, std::int64_t length) override;
    // Keeps the source, which ends the body: what is written after it is
    // dropped when the reply is replayed.
    void writeFrom(std::unique_ptr<BodySource> source) override;

    // Writes the collected reply into out: the headers as they stood when the
    // status was set, the status, and the body in the pieces it was written
    // in (so a chunked reply is cut as it would have been), its long regions
    // with their files and its source handed over. Once only: the files go
    // with it.
    void replayInto(ResponseWriter& out);

  private:
    // A piece of the body: bytes of body_, or a region of files_[file].
    struct Piece {
        std::size_t length = 0;
        int file = -1;
        std::int64_t offset = 0;
    };

    std::int64_t keepRegion(UniqueFd fd, std::int64_t offset, std::int64_t length);

    HeaderMap headers_;
    HeaderMap frozen_;
    int status_ = 0;
    ByteBuffer body_;
    std::vector<Piece> pieces_; // in the order they were written
    std::vector<UniqueFd> files_;
    std::unique_ptr<BodySource> source_; // the rest of the body, when one was given
};

} // namespace dirserve::http
