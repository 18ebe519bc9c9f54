// The one place where a connection's reply reaches its socket. It takes byte
// blocks, file regions and a body source to pull the rest of a body from,
// sends what the socket takes at once, and keeps the rest, in order, for when
// the socket is writable again. A connection sends at most a budget of bytes
// per turn of its loop, so that one fast reader never holds up the other
// connections of that loop. Nothing here waits for the socket.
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
    // Starts a turn of the connection on socket: from now on at most budget
    // bytes go out until the next turn begins.
    void beginTurn(int socket, std::size_t budget);

    // Entries are dropped from the front and cleared once the last has gone
    // out, so none left means none kept.
    bool empty() const { return entries_.empty() && !source_; }

    // While on, nothing goes out as it is written: everything is kept for
    // send (while a handler writes its reply).
    void keepAll(bool on) { keepAll_ = on; }

    // The turn's budget is used up: what is kept waits for the next turn.
    bool budgetSpent() const { return spent_ >= budget_; }
    // The bytes sent since the turn began.
    std::size_t sentThisTurn() const { return spent_; }

    // Sends the bytes behind whatever is kept, keeping a copy of what the
    // socket does not take. more: more of the reply follows at once, so the
    // bytes may wait for it to fill a segment. False once the connection has
    // failed; the bytes are dropped then.
    bool write(const ::iovec* iov, int count, bool more);
    bool write(std::string_view bytes);

    // Sends length bytes of the file fd from offset on, behind whatever is
    // kept. fd is the caller's and only borrowed: what the socket does not
    // take at once (all of it while everything is kept) is read into memory.
    // Returns how many bytes the body takes from the region: length, fewer
    // when the file has ended early (the body is short then), or -1 once the
    // connection has failed.
    std::int64_t writeFile(int fd, std::int64_t offset, std::int64_t length);

    // The same with the file handed over: the region is sent from it as the
    // socket drains, and it is closed once the region is out or dropped. A
    // region longer than the rest of the turn's budget is only kept; one
    // longer than a whole turn's budget makes the body a long one (see
    // longBody), wherever in the turn it comes.
    std::int64_t writeFile(UniqueFd fd, std::int64_t offset, std::int64_t length);

    // The files of the reply being queued are on storage that may make a
    // loop wait (they were opened where waiting is allowed): nothing of them
    // is read or sent from a loop. Every file region and source queued from
    // now on is only kept and makes the body a long one. Until clear.
    void storageMayWait() { mayWait_ = true; }

    // Makes source the rest of the body, pulled once what is kept before it
    // has gone out (or is no more than a few bytes, which then leave with its
    // first pieces); the source is kept until the queue is cleared. length is
    // how many body bytes it is to produce: what it produces beyond that is
    // dropped, and fewer make the body short. A source of more than a turn's
    // budget makes the body a long one.
    void writeFrom(std::unique_ptr<BodySource> source, std::uint64_t length);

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
    struct Entry {
        bool isFile = false;
        ByteBuffer bytes;     // bytes to send, or the piece of a file read for copying
        std::size_t sent = 0; // of bytes
        int fd = -1;          // the file: borrowed while a write is in progress, else own
        UniqueFd own;
        std::int64_t offset = 0; // of the file's next byte to read
        std::int64_t left = 0;   // file bytes not yet read or sent
        bool copy = false;       // sendfile(2) cannot read the file: it is read and sent
        bool started = false;    // some of the region has gone out
    };
    class SourceSink;
    enum class Step { done, blocked, failed };

    Entry& addEntry();
    Entry& tailBytes();
    // own, when valid, is fd; else fd is borrowed for as long as the region
    // is kept.
    void appendFile(UniqueFd own, int fd, std::int64_t offset, std::int64_t length);
    void keepInMemory();
    std::size_t room() const { return budget_ - spent_; }
    void pull();
    Step sendBytes();
    Step sendRegion(Entry& e);
    Step sendPiece(Entry& e);
    void dropFront();
    void endShort(std::int64_t missing);
    void fail();

    int socket_ = -1;
    std::size_t budget_ = 0;
    std::size_t spent_ = 0;
    std::vector<Entry> entries_;
    std::size_t front_ = 0;
    std::unique_ptr<BodySource> source_;
    // A source that has produced its whole body: its descriptor may still be
    // read by the regions it wrote.
    std::unique_ptr<BodySource> spentSource_;
    std::uint64_t sourceLeft_ = 0;
    bool long_ = false;
    bool mayWait_ = false;
    bool keepAll_ = false;
    bool short_ = false;
    bool truncated_ = false;   // a file ended early: what follows it is dropped
    std::int64_t missing_ = 0; // how much of that file's region never went out
    bool failed_ = false;
};

} // namespace dirserve::http
