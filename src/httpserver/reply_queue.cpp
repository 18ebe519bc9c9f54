/*
 * Works through entries_ from front_ on, handing byte blocks to sendmsg and file regions to
 * sendfile, or to pread and send where sendfile cannot read the file. Progress is kept in the
 * entry itself, so a later send() resumes at the exact byte where the last one stopped. When the
 * entries run out, pull() lets the body source write into SourceSink, which adds to the same list
 * and charges the bytes against sourceLeft_. A file or source that ends early sets short_, which
 * the caller can still read after send() returns.
 */
#include "httpserver/reply_queue.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/read_fully.h"

namespace dirserve::http {

namespace {

// File regions below this size that a source writes are read into the queue
// at once; larger ones are sent from a duplicate of the descriptor.
constexpr std::int64_t kCopyBelow = 16 * 1024;
// A source is pulled until about this much of its body is queued.
constexpr std::size_t kPullAhead = 64 * 1024;
// Pieces of a file that sendfile(2) cannot read are copied this large.
constexpr std::size_t kCopyPiece = 64 * 1024;
constexpr int kMaxIov = 16;

// These errors are blamed on the file, not the socket, so the body ends short but the connection
// does not count as failed. sendRegion() tries its copy fallback for EINVAL and ENOSYS before it
// asks here.
bool fileErrorEndsBody(int e) {
    return e == EINVAL || e == ENOSYS || e == EIO;
}

} // namespace

// Where a source writes: its bytes and file regions join the queue, no more
// than the body's announced length.
class OutputQueue::SourceSink final : public ResponseWriter {
  public:
    explicit SourceSink(OutputQueue& queue) : queue_(queue) {}

    std::size_t produced = 0;

    HeaderMap& headers() override { return unused_; }
    void writeHeader(int) override {}

    // With sourceLeft_ at 10, a write of 15 bytes queues the first 10, leaves sourceLeft_ at 0 and
    // returns false. Bytes past the announced length would be taken by the client for the start of
    // the next reply.
    bool write(std::string_view bytes) override {
        bool whole = bytes.size() <= queue_.sourceLeft_;
        bytes = bytes.substr(
            0, static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), queue_.sourceLeft_)));
        queue_.append(bytes);
        queue_.sourceLeft_ -= bytes.size();
        produced += bytes.size();
        return whole;
    }

    // A region of 10000 bytes is read into the tail block now. One of 20000 only gets a queue
    // entry and counts as done before any of it is sent, so a file that proves shorter is noticed
    // later, in sendRegion().
    std::int64_t sendFile(int fd, std::int64_t offset, std::int64_t length) override {
        length = std::min<std::int64_t>(length, static_cast<std::int64_t>(queue_.sourceLeft_));
        if (length <= 0) {
            return 0;
        }
        std::int64_t done = 0;
        if (length < kCopyBelow) {
            Entry& tail = queue_.tailBytes();
            auto want = static_cast<std::size_t>(length);
            std::size_t got = readFully(fd, tail.bytes.room(want), want, offset);
            tail.bytes.commit(got);
            done = static_cast<std::int64_t>(got);
        } else {
            // The entry may wait for the socket long after the source has closed fd, hence a
            // descriptor of its own.
            UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
            if (!own) {
                return 0; // out of descriptors: the body ends short
            }
            queue_.appendFile(std::move(own), offset, length);
            done = length;
        }
        queue_.sourceLeft_ -= static_cast<std::uint64_t>(done);
        produced += static_cast<std::size_t>(done);
        return done;
    }

  private:
    OutputQueue& queue_;
    HeaderMap unused_;
};

// Joins consecutive writes into one block. A file entry at the back forces a new block, since
// bytes added before it would leave out of order.
OutputQueue::Entry& OutputQueue::tailBytes() {
    if (entries_.size() > front_ && !entries_.back().isFile) {
        return entries_.back();
    }
    return entries_.emplace_back();
}

void OutputQueue::append(std::string_view bytes) {
    if (!bytes.empty()) {
        tailBytes().bytes.append(bytes);
    }
}

void OutputQueue::append(const ::iovec* iov, int count) {
    for (int i = 0; i < count; ++i) {
        append(std::string_view(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len));
    }
}

void OutputQueue::appendFile(UniqueFd fd, std::int64_t offset, std::int64_t length) {
    if (length <= 0) {
        return;
    }
    Entry& e = entries_.emplace_back();
    e.isFile = true;
    e.file = std::move(fd);
    e.offset = offset;
    e.left = length;
}

// send() turns to the source once the entries are drained, so bytes appended before it is pulled
// go out ahead of it.
void OutputQueue::appendSource(std::unique_ptr<BodySource> source, std::uint64_t length) {
    source_ = std::move(source);
    sourceLeft_ = length;
}

void OutputQueue::clear() {
    std::vector<Entry>().swap(entries_);
    front_ = 0;
    source_.reset();
    sourceLeft_ = 0;
    short_ = false;
}

void OutputQueue::dropFront() {
    // Overwriting the entry releases its buffer and descriptor now without shifting the entries
    // behind it. The empty slot stays until the last entry goes, when the list and front_ start
    // over.
    entries_[front_] = Entry();
    if (++front_ == entries_.size()) {
        entries_.clear();
        front_ = 0;
    }
}

// Pieces of the source's body until about kPullAhead bytes are queued or it
// ends; an end before its announced length makes the body short.
void OutputQueue::pull() {
    SourceSink sink(*this);
    while (source_ && sink.produced < kPullAhead) {
        if (!source_->writeNext(sink)) {
            source_.reset();
            if (sourceLeft_ > 0) {
                short_ = true;
            }
        }
    }
}

OutputQueue::Sent OutputQueue::send(int socket) {
    for (;;) {
        if (front_ == entries_.size()) {
            if (!source_) {
                entries_.clear();
                front_ = 0;
                return Sent::all;
            }
            pull();
            continue;
        }
        Sent sent =
            entries_[front_].isFile ? sendRegion(socket, entries_[front_]) : sendBytes(socket);
        if (sent == Sent::failed) {
            // clear() resets short_, so the flag is carried across it for shortBody().
            bool wasShort = short_;
            clear();
            short_ = wasShort;
            return sent;
        }
        if (sent == Sent::blocked) {
            return sent;
        }
        if (short_ && front_ < entries_.size() && entries_[front_].isFile &&
            entries_[front_].left > 0) {
            // The file ended early: nothing after it can be sent in its place.
            clear();
            short_ = true;
            return Sent::all;
        }
    }
}

// Sends the run of byte blocks at the front.
OutputQueue::Sent OutputQueue::sendBytes(int socket) {
    ::iovec iov[kMaxIov];
    int count = 0;
    for (std::size_t i = front_; i < entries_.size() && count < kMaxIov && !entries_[i].isFile;
         ++i) {
        Entry& e = entries_[i];
        iov[count++] = ::iovec{e.bytes.data() + e.sent, e.bytes.size() - e.sent};
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    ssize_t n;
    do {
        n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK ? Sent::blocked : Sent::failed;
    }
    auto done = static_cast<std::size_t>(n);
    // If a block has 500 unsent bytes and the socket took 400, its sent grows by 400 and it stays
    // at the front; a block taken whole is dropped.
    while (front_ < entries_.size() && !entries_[front_].isFile) {
        Entry& e = entries_[front_];
        std::size_t rest = e.bytes.size() - e.sent;
        if (done < rest) {
            e.sent += done;
            return Sent::blocked; // the socket took only part
        }
        done -= rest;
        dropFront();
    }
    return Sent::all;
}

// Sent::all has two meanings here: the region is finished and dropped, or the file ended early.
// send() tells the second case by short_ together with a left above zero.
OutputQueue::Sent OutputQueue::sendRegion(int socket, Entry& e) {
    while (e.left > 0) {
        if (e.copy) {
            if (e.sent == e.bytes.size()) {
                e.bytes.clear();
                e.sent = 0;
                std::size_t want = static_cast<std::size_t>(
                    std::min<std::int64_t>(e.left, static_cast<std::int64_t>(kCopyPiece)));
                ssize_t n = ::pread(e.file.get(), e.bytes.room(want), want, e.offset);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    short_ = true;
                    return Sent::all;
                }
                e.bytes.commit(static_cast<std::size_t>(n));
                e.offset += n;
                // In copy mode left falls when a piece is read, not when it is sent. A region of
                // 150000 bytes is read as 65536, 65536 and 18928; after the third read left is 0
                // with that piece unsent, and the code after the loop sends it.
                e.left -= n;
            }
            ssize_t n =
                ::send(socket, e.bytes.data() + e.sent, e.bytes.size() - e.sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return errno == EAGAIN || errno == EWOULDBLOCK ? Sent::blocked : Sent::failed;
            }
            e.sent += static_cast<std::size_t>(n);
            continue;
        }
        // Given an explicit position, sendfile leaves the descriptor's own file offset alone,
        // which a duplicate shares with the descriptor it was made from.
        off_t pos = e.offset;
        std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(e.left, 1 << 30));
        ssize_t n = ::sendfile(socket, e.file.get(), &pos, want);
        if (n > 0) {
            e.offset += n;
            e.left -= n;
            e.started = true;
            continue;
        }
        if (n == 0) {
            short_ = true; // the file ended early
            return Sent::all;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return Sent::blocked;
        }
        if ((errno == EINVAL || errno == ENOSYS) && !e.started) {
            e.copy = true; // not a file sendfile can read: copy it instead
            continue;
        }
        if (fileErrorEndsBody(errno)) {
            short_ = true;
            return Sent::all;
        }
        return Sent::failed;
    }
    if (e.copy && e.sent < e.bytes.size()) {
        // The last copied piece is still going out.
        ssize_t n;
        do {
            n = ::send(socket, e.bytes.data() + e.sent, e.bytes.size() - e.sent, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK ? Sent::blocked : Sent::failed;
        }
        e.sent += static_cast<std::size_t>(n);
        // After a partial send the next call finds left at 0, skips the loop and comes straight
        // back to this last piece.
        if (e.sent < e.bytes.size()) {
            return Sent::blocked;
        }
    }
    dropFront();
    return Sent::all;
}

} // namespace dirserve::http
