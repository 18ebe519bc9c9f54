// The handler's contract: what a handler is given to write its reply to
// (ResponseWriter), the interface it implements (Handler), and the two ways a
// reply goes on after the handler returns: a body produced piece by piece
// (BodySource) and work done away from the connections' loop (ReplyWork).
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string_view>

#include "base/unique_fd.h"
#include "httpserver/protocol/http_message.h"

namespace dirserve::http {

class ResponseWriter;

// A body produced piece by piece while the connection sends it, for replies
// too large to hold in memory at once (a multipart reply of many ranges). It
// outlives the handler's call, so it owns whatever it reads from (the file's
// descriptor, handed to it), and it is kept until the reply is out: the file
// regions it writes may be sent from its descriptor after its last piece.
class BodySource {
  public:
    virtual ~BodySource() = default;
    // Writes the next piece of the body, a bounded amount such as one part,
    // into sink with write and sendFile. False once the body is complete, or
    // a write failed or a file came up short; it is not called again then.
    virtual bool writeNext(ResponseWriter& sink) = 0;
};

// The rest of a reply whose producing takes a while (listing a large
// directory), done away from the connections' loop so that they are served
// meanwhile.
class ReplyWork {
  public:
    virtual ~ReplyWork() = default;
    // Writes the reply into reply: headers, status and body. Runs after the
    // handler has returned, possibly on another thread: it owns everything
    // it uses, and no view into the request is valid any more.
    virtual void run(ResponseWriter& reply) = 0;
};

// What a handler writes its reply to. The server frames it: status line,
// "Date", "Content-Length" or chunked, "Connection", no body for HEAD, 1xx,
// 204 and 304.
class ResponseWriter {
  public:
    virtual ~ResponseWriter() = default;

    // The headers of the reply; changes after writeHeader have no effect
    // (asked for then, they are a copy; a reference taken before is not to
    // be written through after it).
    virtual HeaderMap& headers() = 0;

    // The whole second (since the epoch) the reply is made in, the one its
    // "Date" shows: the server reads the clock once per reply, before the
    // handler is called. This default reads the clock when asked, which for
    // a reply made away from its connection is no later than its "Date".
    virtual std::int64_t replySecond() { return static_cast<std::int64_t>(::time(nullptr)); }

    // Sends the status (and freezes the headers). Only the first call counts;
    // writing body bytes without it sends status 200.
    virtual void writeHeader(int status) = 0;

    // Appends body bytes. Returns false once the connection has failed; the
    // bytes are then dropped. Bytes may be buffered until the handler returns.
    virtual bool write(std::string_view bytes) = 0;

    // Room for the body's first bytes, up to length of them (at most the
    // 2,048 bytes a reply holds back), for the handler to read into before
    // it sends the status; null when nothing may be written there: the
    // status was sent or body bytes were written, or this writer keeps no
    // such room. The room stays valid while only headers and the status are
    // set; writeRoom then takes bytes from it without copying them.
    virtual char* bodyRoom(std::size_t length) {
        (void)length;
        return nullptr;
    }

    // Appends the first count bytes read into bodyRoom as the body's first
    // bytes, as write would with them.
    virtual bool writeRoom(std::size_t count) {
        (void)count;
        return false;
    }

    // Appends length bytes of the open file fd, read from offset on (the
    // file's own position is neither used nor changed). Returns how many bytes
    // went into the body: fewer than length when the file ends early or the
    // connection fails. When the reply carries no body (HEAD, 304) the bytes
    // are counted as written without being read. fd stays the caller's, and
    // nothing is sent before the handler returns: the region is read into
    // memory before this returns, so large files are better handed over with
    // the overload below.
    virtual std::int64_t sendFile(int fd, std::int64_t offset, std::int64_t length) = 0;

    // The same with the file handed to the reply, which keeps it open until
    // the region has gone out and then closes it: a large body is sent from
    // the file as the connection drains, and needs no further descriptor.
    // This default sends from fd at once and closes it on return.
    virtual std::int64_t sendFile(UniqueFd fd, std::int64_t offset, std::int64_t length) {
        return sendFile(fd.get(), offset, length);
    }

    // Appends the body that source produces, pulling each next piece only
    // once the connection has sent the earlier ones. This default pulls the
    // whole body at once.
    virtual void writeFrom(std::unique_ptr<BodySource> source) {
        while (source->writeNext(*this)) {
        }
    }

    // True while the handler runs on a connections' loop: it then makes no
    // call that may wait on storage (a disk read, a network share, a
    // user-space file system) and hands the request on with writeElsewhere
    // when it would have to. Work run elsewhere, and writers of tests, may
    // wait.
    virtual bool onLoop() const { return false; }

    // Hands the rest of the reply to work, which runs on another thread so
    // that the connections beside this one are served meanwhile; the headers
    // set so far carry over. The handler writes nothing more and returns. The
    // writer work gets collects the whole reply in memory before it is sent,
    // so work suits replies built in memory anyway. This default runs it
    // here and now.
    virtual void writeElsewhere(std::unique_ptr<ReplyWork> work) { work->run(*this); }
};

// The one handler interface. serve is called once per request and may run on
// many threads at once. It runs on the loop that serves the request's
// connection, which serves that loop's other connections only after it
// returns: a handler never waits for a socket or for storage (see
// ResponseWriter::onLoop), and hands long work on with writeElsewhere.
class Handler {
  public:
    virtual ~Handler() = default;
    virtual void serve(Request& request, ResponseWriter& reply) = 0;
};

} // namespace dirserve::http
