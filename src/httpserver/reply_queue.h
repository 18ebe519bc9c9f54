// What a connection still has to send of its reply once the socket would not
// take more: byte blocks, file regions that hold their own duplicate of the
// file's descriptor, and a body source to pull the rest of the body from.
// Sending never blocks; it resumes when the socket is writable again.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/byte_buffer.h"
#include "base/unique_fd.h"
#include "httpserver/handler.h"

namespace dirserve::http {

class OutputQueue {
  public:
    bool empty() const { return front_ == entries_.size() && !source_; }

    // Appends copies of the bytes.
    void append(std::string_view bytes);
    void append(const ::iovec* iov, int count);

    // Appends length bytes of the file fd (this queue's own descriptor) from
    // offset on, sent with sendfile(2).
    void appendFile(UniqueFd fd, std::int64_t offset, std::int64_t length);

    // Makes source the rest of the body once what is queued has gone out.
    // length is how many body bytes it is to produce: what it produces beyond
    // that is dropped, and fewer make the body short.
    void appendSource(std::unique_ptr<BodySource> source, std::uint64_t length);

    enum class Sent {
        all,     // the queue is empty
        blocked, // the socket is full: send again once it is writable
        failed,  // the connection failed; the queue was dropped
    };

    // Sends as much as the socket takes without waiting.
    Sent send(int socket);

    // A file ended early, or the source produced fewer bytes than announced:
    // the body sent is shorter than its declared length. What followed was
    // dropped.
    bool shortBody() const { return short_; }

    // Drops everything and gives back the storage.
    void clear();

  private:
    struct Entry {
        bool isFile = false;
        ByteBuffer bytes;     // bytes to send, or a copied piece of a file
        std::size_t sent = 0; // of bytes
        UniqueFd file;
        std::int64_t offset = 0; // of the file's next byte to send
        std::int64_t left = 0;   // file bytes still to send
        bool copy = false;       // sendfile(2) cannot read the file: pread it
        bool started = false;    // some of the region has gone out
    };
    class SourceSink;

    Entry& tailBytes();
    void pull();
    Sent sendBytes(int socket);
    Sent sendRegion(int socket, Entry& e);
    void dropFront();

    std::vector<Entry> entries_;
    std::size_t front_ = 0;
    std::unique_ptr<BodySource> source_;
    std::uint64_t sourceLeft_ = 0;
    bool short_ = false;
};

} // namespace dirserve::http
