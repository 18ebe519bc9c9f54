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
    SourceSink(OutputQueue& queue, std::uint64_t& left) : queue_(queue), left_(left) {}

    std::size_t produced = 0;

    HeaderMap& headers() override { return unused_; }
    void writeHeader(int) override {}

    bool write(std::string_view bytes) override {
        bool whole = bytes.size() <= left_;
        bytes = bytes.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), left_)));
        if (!bytes.empty()) {
            queue_.tailBytes().bytes.append(bytes);
        }
        took(bytes.size());
        return whole;
    }

    std::int64_t sendFile(int fd, std::int64_t offset, std::int64_t length) override {
        length = std::min<std::int64_t>(length, static_cast<std::int64_t>(left_));
        if (length <= 0) {
            return 0;
        }
        std::int64_t done = 0;
        if (length < kCopyBelow) {
            KeptBytes& tail = queue_.tailBytes();
            auto want = static_cast<std::size_t>(length);
            std::size_t got = readFully(fd, tail.bytes.room(want), want, offset);
            tail.bytes.commit(got);
            done = static_cast<std::int64_t>(got);
        } else {
            // The source is kept until the queue is cleared: its descriptor
            // outlives the region.
            queue_.addRegion(RegionFile::borrowed(fd), offset, length);
            done = length;
        }
        took(static_cast<std::uint64_t>(done));
        return done;
    }

    std::int64_t sendFile(UniqueFd fd, std::int64_t offset, std::int64_t length) override {
        length = std::min<std::int64_t>(length, static_cast<std::int64_t>(left_));
        if (length < kCopyBelow) {
            return sendFile(fd.get(), offset, length);
        }
        queue_.addRegion(RegionFile::handed(std::move(fd)), offset, length);
        took(static_cast<std::uint64_t>(length));
        return length;
    }

  private:
    void took(std::uint64_t n) {
        left_ -= n;
        produced += static_cast<std::size_t>(n);
    }

    OutputQueue& queue_;
    std::uint64_t& left_;
    HeaderMap unused_;
};

void OutputQueue::beginTurn(int socket, std::size_t budget) {
    socket_ = socket;
    budget_ = budget;
    spent_ = 0;
}

// A reply keeps few entries (its head, a file region, what follows it): room
// for them is made at once rather than grown one by one.
void OutputQueue::add(Entry entry) {
    if (entries_.capacity() == 0) {
        entries_.reserve(4);
    }
    entries_.push_back(std::move(entry));
}

OutputQueue::KeptBytes& OutputQueue::tailBytes() {
    if (entries_.size() > front_) {
        if (auto* bytes = std::get_if<KeptBytes>(&entries_.back())) {
            return *bytes;
        }
    }
    add(KeptBytes());
    return std::get<KeptBytes>(entries_.back());
}

void OutputQueue::addRegion(RegionFile file, std::int64_t offset, std::int64_t length) {
    KeptRegion region;
    region.file = std::move(file);
    region.offset = offset;
    region.left = length;
    add(std::move(region));
}

bool OutputQueue::write(std::string_view bytes) {
    ::iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    return sendOrKeep(&iov, 1);
}

bool OutputQueue::bytes(const ReplyBytes& bytes) {
    if (bytes.last) {
        return sendOrKeep(bytes.parts.data(), bytes.count);
    }
    if (failed_) {
        return false;
    }
    if (!short_) { // once the body has ended short, nothing after it goes out
        KeptBytes& tail = tailBytes();
        for (int i = 0; i < bytes.count; ++i) {
            const ::iovec& part = bytes.parts[static_cast<std::size_t>(i)];
            tail.bytes.append(std::string_view(static_cast<const char*>(part.iov_base), part.iov_len));
        }
    }
    return true;
}

// Sends the bytes at once when nothing is kept, and keeps a copy of what the
// socket does not take.
bool OutputQueue::sendOrKeep(const ::iovec* iov, int count) {
    if (failed_) {
        return false;
    }
    if (short_) {
        return true; // the body has ended short: nothing after it goes out
    }
    std::size_t sent = 0;
    if (empty() && !budgetSpent()) {
        ssize_t n;
        do {
            n = sendGathered(socket_, iov, count, room(), 0);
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

std::int64_t OutputQueue::region(ReplyRegion region) {
    if (failed_) {
        return -1;
    }
    if (short_ || region.length <= 0) {
        return 0;
    }
    if (!region.file.isHanded()) {
        // The file may be closed once this returns.
        return readIntoMemory(region.file.get(), region.offset, region.length);
    }
    long_ = long_ || mayWait_ || static_cast<std::uint64_t>(region.length) > budget_;
    addRegion(std::move(region.file), region.offset, region.length);
    return region.length;
}

// A borrowed file region, read into memory in its place. A file that ends
// early makes the body short: what was read still goes out, nothing written
// after it does.
std::int64_t OutputQueue::readIntoMemory(int fd, std::int64_t offset, std::int64_t length) {
    KeptBytes& tail = tailBytes();
    auto want = static_cast<std::size_t>(length);
    std::size_t got = readFully(fd, tail.bytes.room(want), want, offset);
    tail.bytes.commit(got);
    if (got < want) {
        short_ = true;
    }
    return static_cast<std::int64_t>(got);
}

bool OutputQueue::source(ReplySource source) {
    if (failed_) {
        return false;
    }
    long_ = long_ || mayWait_ || source.length > budget_;
    add(KeptSource{std::move(source.source), source.length, false});
    return true;
}

void OutputQueue::clear() {
    // Most replies went out whole as they were written: nothing was kept.
    if (entries_.capacity() != 0) {
        std::vector<Entry>().swap(entries_);
    }
    front_ = 0;
    long_ = false;
    mayWait_ = false;
    short_ = false;
    failed_ = false;
    truncated_ = false;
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
void OutputQueue::endShort() {
    short_ = true;
    truncated_ = true;
}

// The next entry after the front is a source still to be pulled.
bool OutputQueue::sourceNext() const {
    if (front_ + 2 != entries_.size()) {
        return false;
    }
    const auto* source = std::get_if<KeptSource>(&entries_.back());
    return source != nullptr && !source->spent;
}

// Pieces of the source's body until about kPullAhead bytes are kept or it
// ends; an end before its announced length makes the body short, and so does
// a piece that produces nothing. The source, the last entry, is taken out
// while its pieces are kept, and put back after them.
void OutputQueue::pull() {
    KeptSource kept = std::move(std::get<KeptSource>(entries_.back()));
    entries_.pop_back();
    SourceSink sink(*this, kept.left);
    while (!kept.spent && sink.produced < kPullAhead) {
        std::size_t before = sink.produced;
        if (!kept.source->writeNext(sink) || sink.produced == before) {
            kept.spent = true;
            if (kept.left > 0) {
                short_ = true;
            }
        }
    }
    add(std::move(kept));
}

bool OutputQueue::nextTurnCached() const {
    if (mayWait_) {
        return false;
    }
    for (std::size_t i = front_; i < entries_.size(); ++i) {
        if (const auto* e = std::get_if<KeptRegion>(&entries_[i]); e != nullptr && e->left > 0) {
            return pageCacheHolds(e->file.get(), e->offset,
                                  std::min(e->left, static_cast<std::int64_t>(budget_))) ==
                   Residency::cached;
        }
        if (const auto* e = std::get_if<KeptSource>(&entries_[i]); e != nullptr && !e->spent) {
            return false;
        }
    }
    return true;
}

OutputQueue::Sent OutputQueue::send() {
    if (failed_) {
        return Sent::failed;
    }
    for (;;) {
        if (truncated_) {
            std::vector<Entry>().swap(entries_);
            front_ = 0;
            truncated_ = false;
        }
        if (front_ == entries_.size()) {
            entries_.clear();
            front_ = 0;
            return Sent::all;
        }
        Entry& e = entries_[front_];
        if (auto* source = std::get_if<KeptSource>(&e)) {
            if (source->spent) {
                dropFront(); // everything it wrote is out
                continue;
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
        if (sourceNext() && std::holds_alternative<KeptBytes>(e)) {
            // A few bytes before the source's body (a reply's head) go out
            // with its first pieces.
            const auto& before = std::get<KeptBytes>(e);
            if (before.bytes.size() - before.sent < kPullAhead) {
                pull();
            }
        }
        Entry& front = entries_[front_];
        Step step = std::holds_alternative<KeptRegion>(front)
                        ? sendRegion(std::get<KeptRegion>(front))
                        : sendBytes();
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
    for (; i < entries_.size() && count < kMaxIov && total < limit; ++i) {
        auto* e = std::get_if<KeptBytes>(&entries_[i]);
        if (e == nullptr) {
            break;
        }
        std::size_t len = std::min(e->bytes.size() - e->sent, limit - total);
        iov[count++] = ::iovec{e->bytes.data() + e->sent, len};
        total += len;
        lastWhole = len == e->bytes.size() - e->sent;
    }
    // Bytes just before a file region (a reply's head) start the same
    // segment as the region's first bytes.
    bool fileNext =
        lastWhole && i < entries_.size() && std::holds_alternative<KeptRegion>(entries_[i]);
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
    while (front_ < entries_.size()) {
        auto* e = std::get_if<KeptBytes>(&entries_[front_]);
        if (e == nullptr) {
            break;
        }
        std::size_t rest = e->bytes.size() - e->sent;
        if (done < rest) {
            e->sent += done;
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
OutputQueue::Step OutputQueue::sendRegion(KeptRegion& e) {
    while (e.left > 0 || e.sent < e.piece.size()) {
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
        ssize_t n = ::sendfile(socket_, e.file.get(), &pos, want);
        if (n > 0) {
            e.offset += n;
            e.left -= n;
            e.started = true;
            spent_ += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) {
            endShort(); // the file ended early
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
            endShort();
            return Step::done;
        case Failure::fileFailed:
            endShort();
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
OutputQueue::Step OutputQueue::sendPiece(KeptRegion& e) {
    if (e.sent == e.piece.size()) {
        e.piece.clear();
        e.sent = 0;
        auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(e.left, static_cast<std::int64_t>(kCopyPiece)));
        ssize_t n;
        do {
            n = ::pread(e.file.get(), e.piece.room(want), want, e.offset);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            endShort();
            return Step::done;
        }
        e.piece.commit(static_cast<std::size_t>(n));
        e.offset += n;
        e.left -= n;
    }
    ssize_t n;
    do {
        n = ::send(socket_, e.piece.data() + e.sent, std::min(e.piece.size() - e.sent, room()),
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
