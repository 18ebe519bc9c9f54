// The one place where a connection's reply reaches its socket. It takes the
// reply's pieces (byte blocks, file regions, a body source to pull the rest
// of a body from) and keeps them in order, each as one entry; the last bytes
// of a reply go out at once when nothing is kept before them. What is kept is
// sent as the socket drains. A connection sends at most a budget of bytes per
// turn of its loop, so that one fast reader never holds up the other
// connections of that loop. Nothing here waits for the socket.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "base/byte_buffer.h"
#include "httpserver/handler.h"
#include "httpserver/protocol/reply_pieces.h"

namespace dirserve::http {

class OutputQueue final : public ReplyPieces {
  public:
    // Starts a turn of the connection on socket: from now on at most budget
    // bytes go out until the next turn begins.
    void beginTurn(int socket, std::size_t budget);

    // Entries are dropped from the front and cleared once the last has gone
    // out, so none left means none kept.
    bool empty() const { return entries_.empty(); }

    // The turn's budget is used up: what is kept waits for the next turn.
    bool budgetSpent() const { return spent_ >= budget_; }
    // The bytes sent since the turn began.
    std::size_t sentThisTurn() const { return spent_; }

    // A reply's pieces, in order (see ReplyPieces). They are kept for send,
    // but for the reply's last bytes: those are sent at once when nothing is
    // kept before them, as far as the socket and the budget take them, and
    // the rest is kept. A file region borrowed from the reply's writer is
    // read into memory, since its file may be closed once this returns; a
    // region of a file handed over is sent from it as the socket drains, and
    // the file closed once the region is out or dropped. A region or source
    // longer than a whole turn's budget makes the body a long one (see
    // longBody), wherever in the turn it comes. A source is pulled once what
    // is kept before it has gone out (or is no more than a few bytes, which
    // then leave with its first pieces), and kept until the queue is
    // cleared; what it produces beyond its length is dropped, and fewer
    // bytes make the body short.
    bool bytes(const ReplyBytes& bytes) override;
    std::int64_t region(ReplyRegion region) override;
    bool source(ReplySource source) override;

    // Bytes of the server's own, sent as a reply's last bytes are.
    bool write(std::string_view bytes);

    // The files of the reply being queued are on storage that may make a
    // loop wait (they were opened where waiting is allowed): nothing of them
    // is read or sent from a loop. Every file region and source queued from
    // now on is only kept and makes the body a long one. Until clear.
    void storageMayWait() { mayWait_ = true; }

    // The body reads more file bytes than one turn sends. Reading a file can
    // take long (holes the kernel fills with zeros, a slow disk or network
    // file system), so such a body is sent away from the connections' loop
    // (see BodySenders) once a turn would read what is not cached (see
    // nextTurnCached), and so is a body from a file that may make a loop wait.
    bool longBody() const { return long_; }

    // What the next turn sends of a file is in the page cache, so sending it
    // costs no more than a copy. False when it is not, when it cannot be
    // told, for a file that may make a loop wait, and for a body pulled from
    // a source.
    bool nextTurnCached() const;

    enum class Sent {
        all,     // nothing is kept
        blocked, // the socket is full: send again once it is writable
        paused,  // the turn's budget is used up: send again next turn
        failed,  // the connection failed; everything kept was dropped
    };

    // Sends on what is kept, as far as the socket and the budget allow.
    Sent send();

    // A file ended early, or the source produced fewer bytes than announced:
    // the body sent is shorter than its declared length. What followed it
    // was dropped.
    bool shortBody() const { return short_; }

    // Drops everything and gives back the storage.
    void clear();

  private:
    // Bytes to send, from sent on.
    struct KeptBytes {
        ByteBuffer bytes;
        std::size_t sent = 0;
    };
    // A file region, sent from its file with sendfile(2); or, when that
    // cannot read the file, read piece by piece into piece and sent from
    // there.
    struct KeptRegion {
        RegionFile file;
        std::int64_t offset = 0; // of the file's next byte to read
        std::int64_t left = 0;   // file bytes not yet read or sent
        bool copy = false;       // sendfile(2) cannot read the file
        bool started = false;    // some of the region has gone out
        ByteBuffer piece;        // the piece read for copying
        std::size_t sent = 0;    // of piece
    };
    // The source of the rest of the body, always the last entry; its pieces
    // are kept before it as they are pulled. Once it has produced its whole
    // body it is spent, and stays until what is kept before it has gone out:
    // the regions it wrote may be read from its descriptor.
    struct KeptSource {
        std::unique_ptr<BodySource> source;
        std::uint64_t left = 0; // body bytes it is still to produce
        bool spent = false;
    };
    using Entry = std::variant<KeptBytes, KeptRegion, KeptSource>;
    class SourceSink;
    enum class Step { done, blocked, failed };

    void add(Entry entry);
    KeptBytes& tailBytes();
    void addRegion(RegionFile file, std::int64_t offset, std::int64_t length);
    bool sendOrKeep(const ::iovec* iov, int count);
    std::int64_t readIntoMemory(int fd, std::int64_t offset, std::int64_t length);
    std::size_t room() const { return budget_ - spent_; }
    bool sourceNext() const;
    void pull();
    Step sendBytes();
    Step sendRegion(KeptRegion& e);
    Step sendPiece(KeptRegion& e);
    void dropFront();
    void endShort();
    void fail();

    int socket_ = -1;
    std::size_t budget_ = 0;
    std::size_t spent_ = 0;
    std::vector<Entry> entries_;
    std::size_t front_ = 0;
    bool long_ = false;
    bool mayWait_ = false;
    bool short_ = false;
    bool truncated_ = false; // a file ended early: what follows it is dropped
    bool failed_ = false;
};

} // namespace dirserve::http
