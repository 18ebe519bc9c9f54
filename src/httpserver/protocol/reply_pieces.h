// The pieces a reply goes on the wire in, in the order the serializer makes
// them, and where they go: gathered bytes (ReplyBytes), a region of a file
// (ReplyRegion, with the file it is read from, RegionFile) and a body source
// that produces the rest of the body as the connection drains (ReplySource);
// ReplyPieces takes them one by one.
#pragma once

#include <sys/uio.h>

#include <array>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/unique_fd.h"
#include "httpserver/handler.h"

namespace dirserve::http {

// The file a region is sent from: either handed to the reply, which closes
// it once the region is out or dropped, or borrowed from whoever wrote the
// region, for as long as the region is kept.
class RegionFile {
  public:
    RegionFile() = default;
    static RegionFile handed(UniqueFd fd) {
        RegionFile file;
        file.fd_ = fd.get();
        file.own_ = std::move(fd);
        return file;
    }
    static RegionFile borrowed(int fd) {
        RegionFile file;
        file.fd_ = fd;
        return file;
    }

    int get() const { return fd_; }
    // The reply owns the file: it may keep the region as long as it likes.
    bool isHanded() const { return own_.valid(); }

  private:
    UniqueFd own_; // the file, when handed over
    int fd_ = -1;
};

// Bytes to send in one gathered write, in order, as the vector that
// writev(2) and sendmsg(2) take. They point into the serializer's buffers
// (or into the bytes of the handler's write) and are valid only while they
// are handed on.
struct ReplyBytes {
    static constexpr int kMaxParts = 7;
    std::array<::iovec, kMaxParts> parts;
    int count = 0;
    // The reply's last piece: nothing of it follows, so it may leave at once.
    bool last = false;
};

// length bytes of a file from offset on, as part of the body.
struct ReplyRegion {
    RegionFile file;
    std::int64_t offset = 0;
    std::int64_t length = 0;
};

// The rest of the body, length bytes of it, pulled from source as the
// connection drains.
struct ReplySource {
    std::unique_ptr<BodySource> source;
    std::uint64_t length = 0;
};

// Where a reply's pieces go, in order.
class ReplyPieces {
  public:
    // Each is false (the region: -1) once the connection has failed; the
    // piece is dropped then. For a region, how many bytes the body takes of
    // it: its length, or fewer when the file ended early.
    virtual bool bytes(const ReplyBytes& bytes) = 0;
    virtual std::int64_t region(ReplyRegion region) = 0;
    virtual bool source(ReplySource source) = 0;

  protected:
    ~ReplyPieces() = default;
};

} // namespace dirserve::http
