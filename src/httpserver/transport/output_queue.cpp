#include "httpserver/transport/output_queue.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/page_cache.h"
#include "base/read_fully.h"
#include "base/system_calls.h"

namespace dirserve::http {

namespace {

// File regions below this size that a source writes are read at once;
// larger ones are sent from the file as the socket drains.
constexpr std::int64_t kCopyBelow = 16 * 1024;
// A source is pulled until about this much of its body is kept.
constexpr std::size_t kPullAhead = 64 * 1024;
// A file that sendfile(2) cannot read is read and sent in pieces this large.
constexpr std::size_t kCopyPiece = 64 * 1024;
// One sendfile(2) call moves at most this much.
constexpr std::int64_t kMaxSendfile = 1 << 30;
constexpr int kMaxIov = 16;

// What a failed send or sendfile(2) means for the reply.
enum class Failure {
    retry,          // interrupted: call again
    full,           // the socket takes nothing more now
    fileUnreadable, // sendfile(2) cannot read this file: read and send it instead
    fileFailed,     // reading the file failed: the body ends short
    connection,     // the connection is broken
};

Failure classify(int e, bool fromFile) {
    if (e == EINTR) {
        return Failure::retry;
    }
    if (e == EAGAIN || e == EWOULDBLOCK) {
        return Failure::full;
    }
    if (fromFile && (e == EINVAL || e == ENOSYS)) {
        return Failure::fileUnreadable;
    }
    if (fromFile && e == EIO) {
        return Failure::fileFailed;
    }
    return Failure::connection;
}

// Sends the first limit bytes of iov with one sendmsg(2): how many went, or
// -1 with errno set.
ssize_t sendGathered(int socket, const ::iovec* iov, int count, std::size_t limit, int flags) {
    ::iovec part[kMaxIov];
    int n = 0;
    for (int i = 0; i < count && n < kMaxIov && limit > 0; ++i) {
        std::size_t len = std::min(iov[i].iov_len, limit);
        part[n++] = ::iovec{iov[i].iov_base, len};
        limit -= len;
    }
    msghdr msg{};
    msg.msg_iov = part;
    msg.msg_iovlen = static_cast<std::size_t>(n);
    return sys::sendmsg(socket, &msg, flags | MSG_NOSIGNAL);
}

} // namespace

// Where a source writes: its bytes and file regions are kept behind what is
// kept already, no more than the body's announced length.
class OutputQueue::SourceSink final : public ResponseWriter {
  public:
    explicit SourceSink(OutputQueue& queue) : queue_(queue) {}

    std::size_t produced = 0;

    HeaderMap& headers() override { return unused_; }
    void writeHeader(int) override {}

    bool write(std::string_view bytes) override {
        bool whole = bytes.size() <= queue_.sourceLeft_;
        bytes = bytes.substr(
            0, static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), queue_.sourceLeft_)));
        if (!bytes.empty()) {
            queue_.tailBytes().bytes.append(bytes);
        }
        queue_.sourceLeft_ -= bytes.size();
        produced += bytes.size();
        return whole;
    }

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
            // The source is kept until the queue is cleared: its descriptor
            // outlives the region.
            queue_.appendFile(UniqueFd(), fd, offset, length);
            done = length;
        }
        queue_.sourceLeft_ -= static_cast<std::uint64_t>(done);
        produced += static_cast<std::size_t>(done);
        return done;
    }

    std::int64_t sendFile(UniqueFd fd, std::int64_t offset, std::int64_t length) override {
        length = std::min<std::int64_t>(length, static_cast<std::int64_t>(queue_.sourceLeft_));
        if (length < kCopyBelow) {
            return sendFile(fd.get(), offset, length);
        }
        queue_.appendFile(std::move(fd), -1, offset, length);
        queue_.sourceLeft_ -= static_cast<std::uint64_t>(length);
        produced += static_cast<std::size_t>(length);
        return length;
    }

  private:
    OutputQueue& queue_;
    HeaderMap unused_;
};

void OutputQueue::beginTurn(int socket, std::size_t budget) {
    socket_ = socket;
    budget_ = budget;
    spent_ = 0;
}

// A reply keeps few entries (its head, a file region, what follows it): room
// for them is made at once rather than grown one by one.
OutputQueue::Entry& OutputQueue::addEntry() {
    if (entries_.capacity() == 0) {
        entries_.reserve(4);
    }
    return entries_.emplace_back();
}

OutputQueue::Entry& OutputQueue::tailBytes() {
    if (entries_.size() > front_ && !entries_.back().isFile) {
        return entries_.back();
    }
    return addEntry();
}

void OutputQueue::appendFile(UniqueFd own, int fd, std::int64_t offset, std::int64_t length) {
    Entry& e = addEntry();
    e.isFile = true;
    e.fd = own ? own.get() : fd;
    e.own = std::move(own);
    e.offset = offset;
    e.left = length;
}

bool OutputQueue::write(std::string_view bytes) {
    ::iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    return write(&iov, 1, false);
}

bool OutputQueue::write(const ::iovec* iov, int count, bool more) {
    if (failed_) {
        return false;
    }
    if (short_) {
        return true; // the body has ended short: nothing after it goes out
    }
    std::size_t sent = 0;
    if (!keepAll_ && empty() && !budgetSpent()) {
        ssize_t n;
        do {
            n = sendGathered(socket_, iov, count, room(), more ? MSG_MORE : 0);
        } while (n < 0 && classify(errno, false) == Failure::retry);
        if (n < 0 && classify(errno, false) != Failure::full) {
            fail();
            return false;
        }
        sent = static_cast<std::size_t>(std::max<ssize_t>(n, 0));
        spent_ += sent;
    }
    for (int i = 0; i < count; ++i) {
        std::size_t len = iov[i].iov_len;
        if (sent >= len) {
            sent -= len;
            continue;
        }
        tailBytes().bytes.append(
            std::string_view(static_cast<const char*>(iov[i].iov_base) + sent, len - sent));
        sent = 0;
    }
    return true;
}

std::int64_t OutputQueue::writeFile(int fd, std::int64_t offset, std::int64_t length) {
    if (failed_) {
        return -1;
    }
    if (short_ || length <= 0) {
        return 0;
    }
    // With nothing kept before it, the region is sent as far as the socket
    // and the budget allow; what is left is read into memory, since fd may
    // be closed once this returns.
    bool sendNow = !keepAll_ && empty();
    appendFile(UniqueFd(), fd, offset, length);
    if (sendNow && send() == Sent::failed) {
        return -1;
    }
    if (!short_ && front_ < entries_.size()) {
        keepInMemory(); // the region, still kept, is the last entry
    }
    return short_ ? length - missing_ : length;
}

std::int64_t OutputQueue::writeFile(UniqueFd fd, std::int64_t offset, std::int64_t length) {
    if (failed_) {
        return -1;
    }
    if (short_ || length <= 0) {
        return 0;
    }
    bool sendNow =
        !mayWait_ && !keepAll_ && empty() && static_cast<std::uint64_t>(length) <= room();
    long_ = long_ || mayWait_ || static_cast<std::uint64_t>(length) > budget_;
    appendFile(std::move(fd), -1, offset, length);
    if (sendNow && send() == Sent::failed) {
        return -1;
    }
    return short_ ? length - missing_ : length;
}

// The borrowed file region at the back, read into memory in its place. A
// file that ends early makes the body short.
void OutputQueue::keepInMemory() {
    Entry& e = entries_.back();
    auto want = static_cast<std::size_t>(e.left);
    ByteBuffer bytes;
    std::size_t got = readFully(e.fd, bytes.room(want), want, e.offset);
    bytes.commit(got);
    std::size_t sent = e.sent;
    ByteBuffer piece;
    piece.swap(e.bytes);
    e = Entry();
    // A piece read for copying and partly sent goes first.
    if (sent < piece.size()) {
        e.bytes.append(piece.view().substr(sent));
    }
    e.bytes.append(bytes.view());
    if (got < want) {
        // What was read still goes out; nothing written after it does.
        short_ = true;
        missing_ = static_cast<std::int64_t>(want - got);
    }
}

void OutputQueue::writeFrom(std::unique_ptr<BodySource> source, std::uint64_t length) {
    source_ = std::move(source);
    sourceLeft_ = length;
    long_ = long_ || mayWait_ || length > budget_;
}

void OutputQueue::clear() {
    // Most replies went out whole as they were written: nothing was kept.
    if (entries_.capacity() != 0) {
        std::vector<Entry>().swap(entries_);
    }
    front_ = 0;
    source_.reset();
    spentSource_.reset();
    sourceLeft_ = 0;
    long_ = false;
    mayWait_ = false;
    keepAll_ = false;
    short_ = false;
    failed_ = false;
    truncated_ = false;
    missing_ = 0;
}

void OutputQueue::fail() {
    bool wasShort = short_;
    clear();
    short_ = wasShort;
    failed_ = true;
}

void OutputQueue::dropFront() {
    entries_[front_] = Entry();
    if (++front_ == entries_.size()) {
        entries_.clear();
        front_ = 0;
    }
}

// A file region ended before its length: nothing after it can be sent in its
// place.
void OutputQueue::endShort(std::int64_t missing) {
    short_ = true;
    truncated_ = true;
    missing_ = missing;
}

// Pieces of the source's body until about kPullAhead bytes are kept or it
// ends; an end before its announced length makes the body short, and so does
// a piece that produces nothing.
void OutputQueue::pull() {
    SourceSink sink(*this);
    while (source_ && sink.produced < kPullAhead) {
        std::size_t before = sink.produced;
        if (!source_->writeNext(sink) || sink.produced == before) {
            spentSource_ = std::move(source_);
            if (sourceLeft_ > 0) {
                short_ = true;
            }
        }
    }
}

bool OutputQueue::nextTurnCached() const {
    if (mayWait_) {
        return false;
    }
    for (std::size_t i = front_; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        if (e.isFile && e.left > 0) {
            return pageCacheHolds(e.fd, e.offset,
                                  std::min(e.left, static_cast<std::int64_t>(budget_))) ==
                   Residency::cached;
        }
    }
    return !source_;
}

OutputQueue::Sent OutputQueue::send() {
    if (failed_) {
        return Sent::failed;
    }
    for (;;) {
        if (truncated_) {
            std::vector<Entry>().swap(entries_);
            front_ = 0;
            source_.reset();
            truncated_ = false;
        }
        if (front_ == entries_.size()) {
            if (!source_) {
                entries_.clear();
                front_ = 0;
                return Sent::all;
            }
            if (budgetSpent()) {
                return Sent::paused;
            }
            pull();
            continue;
        }
        if (budgetSpent()) {
            return Sent::paused;
        }
        if (source_ && front_ + 1 == entries_.size() && !entries_[front_].isFile &&
            entries_[front_].bytes.size() - entries_[front_].sent < kPullAhead) {
            // A few bytes before the source's body (a reply's head) go out
            // with its first pieces.
            pull();
        }
        Entry& e = entries_[front_];
        Step step = e.isFile ? sendRegion(e) : sendBytes();
        if (step == Step::failed) {
            fail();
            return Sent::failed;
        }
        if (step == Step::blocked) {
            return Sent::blocked;
        }
    }
}

// Sends the run of byte blocks at the front, within the budget.
OutputQueue::Step OutputQueue::sendBytes() {
    ::iovec iov[kMaxIov];
    int count = 0;
    std::size_t total = 0;
    std::size_t limit = room();
    std::size_t i = front_;
    bool lastWhole = false;
    for (; i < entries_.size() && count < kMaxIov && !entries_[i].isFile && total < limit; ++i) {
        Entry& e = entries_[i];
        std::size_t len = std::min(e.bytes.size() - e.sent, limit - total);
        iov[count++] = ::iovec{e.bytes.data() + e.sent, len};
        total += len;
        lastWhole = len == e.bytes.size() - e.sent;
    }
    // Bytes just before a file region (a reply's head) start the same
    // segment as the region's first bytes.
    bool fileNext = lastWhole && i < entries_.size() && entries_[i].isFile;
    ssize_t n;
    do {
        n = sendGathered(socket_, iov, count, total, fileNext ? MSG_MORE : 0);
    } while (n < 0 && classify(errno, false) == Failure::retry);
    if (n < 0) {
        return classify(errno, false) == Failure::full ? Step::blocked : Step::failed;
    }
    auto done = static_cast<std::size_t>(n);
    spent_ += done;
    bool whole = done == total;
    while (front_ < entries_.size() && !entries_[front_].isFile) {
        Entry& e = entries_[front_];
        std::size_t rest = e.bytes.size() - e.sent;
        if (done < rest) {
            e.sent += done;
            break;
        }
        done -= rest;
        dropFront();
    }
    // The socket took less than it was offered: it is full.
    return whole ? Step::done : Step::blocked;
}

// Sends the file region at the front, within the budget: with sendfile(2),
// or read and sent piece by piece when sendfile(2) cannot read the file.
OutputQueue::Step OutputQueue::sendRegion(Entry& e) {
    while (e.left > 0 || e.sent < e.bytes.size()) {
        if (budgetSpent()) {
            return Step::done;
        }
        if (e.copy) {
            Step step = sendPiece(e);
            if (step != Step::done || truncated_) {
                return step;
            }
            continue;
        }
        off_t pos = e.offset;
        auto want = static_cast<std::size_t>(
            std::min({e.left, kMaxSendfile, static_cast<std::int64_t>(room())}));
        ssize_t n = ::sendfile(socket_, e.fd, &pos, want);
        if (n > 0) {
            e.offset += n;
            e.left -= n;
            e.started = true;
            spent_ += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) {
            endShort(e.left); // the file ended early
            return Step::done;
        }
        switch (classify(errno, true)) {
        case Failure::retry:
            continue;
        case Failure::full:
            return Step::blocked;
        case Failure::fileUnreadable:
            if (!e.started) {
                e.copy = true; // not a file sendfile can read: read and send it
                continue;
            }
            endShort(e.left);
            return Step::done;
        case Failure::fileFailed:
            endShort(e.left);
            return Step::done;
        case Failure::connection:
            break;
        }
        return Step::failed;
    }
    dropFront();
    return Step::done;
}

// Sends the rest of the piece read from e's file, reading the next piece
// first when the last one has gone out.
OutputQueue::Step OutputQueue::sendPiece(Entry& e) {
    if (e.sent == e.bytes.size()) {
        e.bytes.clear();
        e.sent = 0;
        auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(e.left, static_cast<std::int64_t>(kCopyPiece)));
        ssize_t n;
        do {
            n = ::pread(e.fd, e.bytes.room(want), want, e.offset);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            endShort(e.left);
            return Step::done;
        }
        e.bytes.commit(static_cast<std::size_t>(n));
        e.offset += n;
        e.left -= n;
    }
    ssize_t n;
    do {
        n = ::send(socket_, e.bytes.data() + e.sent, std::min(e.bytes.size() - e.sent, room()),
                   MSG_NOSIGNAL);
    } while (n < 0 && classify(errno, false) == Failure::retry);
    if (n < 0) {
        return classify(errno, false) == Failure::full ? Step::blocked : Step::failed;
    }
    e.sent += static_cast<std::size_t>(n);
    e.started = true;
    spent_ += static_cast<std::size_t>(n);
    return Step::done;
}

} // namespace dirserve::http
