// One reply turned into what goes on the wire, in order, without a socket:
// the handler's status, headers, body bytes, file regions and body source go
// in; out come the reply's pieces (reply_pieces.h) as they are made: the
// head, chunk lines and body bytes gathered, the file regions to send from
// their file between them, and the source of the rest of the body.
//
// The first 2,048 body bytes are held back: a body that ends within them gets
// a "Content-Length", a longer one is chunked (HTTP/1.1) or ends with the
// connection (HTTP/1.0). A HEAD reply counts its body without keeping it, so
// that its "Content-Length" is the one a GET would carry (added only when the
// handler wrote at least one byte); a 1xx, 204 or 304 reply has no body.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>
#include <vector>

#include "base/byte_buffer.h"
#include "httpserver/protocol/http_date.h"
#include "httpserver/protocol/http_message.h"
#include "httpserver/protocol/reply_framing.h"
#include "httpserver/protocol/reply_pieces.h"

namespace dirserve::http {

// What the framing asks of the server as a reply's head goes out.
class ReplyContext {
  public:
    // The shutdown has begun: the connection closes after this reply.
    virtual bool shuttingDown() const = 0;

  protected:
    ~ReplyContext() = default;
};

// Serves one reply at a time; its buffers are reused across replies.
class ReplySerializer {
  public:
    struct Outcome {
        bool failed = false;        // the connection failed while the reply was sent
        bool close = false;         // the connection closes after the reply
        bool closeSilently = false; // and stops sending first (see FramingDecision)
    };

    // Starts the reply to a request, reading the clock for its "Date" (see
    // second), whose pieces go to out. bodyUnread: the request's body was to
    // be read and was not, which closes the connection. context and out stay
    // valid until the reply is complete.
    void start(const RequestFacts& request, bool bodyUnread, const ReplyContext& context,
               ReplyPieces& out) {
        // time(2) reads the coarse clock that the kernel stamps file times
        // with: a file changed after this reading never carries an earlier
        // second (a finer clock can be a tick ahead of the stamps).
        second_ = static_cast<std::int64_t>(::time(nullptr));
        context_ = &context;
        out_ = &out;
        request_ = request;
        declared_ = -1;
        written_ = 0;
        status_ = 0;
        bodyAllowed_ = true;
        committed_ = false;
        sourceQueued_ = false;
        failed_ = false;
        bodyUnread_ = bodyUnread;
        head_.clear();
        pending_.clear();
    }

    // The status, with the handler's headers as they stand, which must stay
    // unchanged and valid until the reply is complete; called once, before
    // any body. A status outside 100 to 999 becomes 500, and a
    // "Content-Length" that is no length is removed from headers.
    void begin(int status, HeaderMap& headers) {
        if (status < 100 || status > 999) {
            status = 500;
        }
        status_ = status;
        headers_ = &headers;
        bodyAllowed_ = !statusWithoutBody(status);
        if (!bodyAllowed_) {
            return;
        }
        // The usual length, set as a number, within the bound a text is
        // held to.
        if (std::optional<std::uint64_t> length = headers.declaredLength();
            length && *length < kDeclaredLimit) {
            declared_ = static_cast<std::int64_t>(*length);
            return;
        }
        declareFromText(headers);
    }
    bool begun() const { return status_ != 0; }

    // The whole second (since the epoch) of the clock as the reply started,
    // which its "Date" shows: read once, before the handler looks at any
    // file, so that a file changed after the handler looked at it carries
    // this second or a later one.
    std::int64_t second() const { return second_; }

    // Body bytes. False when some were left out: the status has no body, the
    // bytes go beyond the declared length, a body source has ended the body,
    // or the connection has failed. A HEAD reply counts them.
    bool write(std::string_view bytes) {
        // The common case, kept inline: bytes held back while the framing is
        // undecided, all of them within a declared length.
        if (!committed_ && bodyAllowed_ && !request_.isHead &&
            pending_.size() + bytes.size() <= kHoldBack &&
            (declared_ < 0 || bytes.size() <= static_cast<std::uint64_t>(declared_) - written_)) {
            written_ += bytes.size();
            pending_.append(bytes);
            return true;
        }
        return writeOn(bytes);
    }

    // Room for the body's first bytes, up to length of them, to be read
    // into before any body is written; null when body bytes were written or
    // length is beyond the hold-back.
    char* firstBodyRoom(std::size_t length) {
        if (written_ != 0 || committed_ || length > kHoldBack) {
            return nullptr;
        }
        return pending_.room(length);
    }
    // Takes the first count bytes of firstBodyRoom as the body's first
    // bytes, as write would take them, once the status is begun.
    bool writeFirstBody(std::size_t count) {
        if (!bodyAllowed_ || failed_ || sourceQueued_) {
            return false;
        }
        bool dropped = false;
        if (declared_ >= 0 && count > static_cast<std::uint64_t>(declared_)) {
            count = static_cast<std::size_t>(declared_);
            dropped = true;
        }
        if (request_.isHead) {
            countHeadBody(count);
        } else {
            readDone(count);
        }
        return !dropped;
    }

    // length bytes of file from offset on, as part of the body: how many
    // the body takes, fewer when the file ends early, the status has no body
    // (when all are counted), the declared length ends first, or the
    // connection has failed. Regions shorter than kSendfileMin are read into
    // the body at once; longer ones go out as a region of the file.
    std::int64_t sendFile(RegionFile file, std::int64_t offset, std::int64_t length);

    // The rest of the body, pulled from source as the connection drains.
    // False when its bytes make the framing (no length was declared): the
    // caller then pulls it at once, writing its bytes and regions here, and
    // source is left with it. Else source is taken, or dropped when no body
    // goes out.
    bool source(std::unique_ptr<BodySource>& source);

    // Completes the reply: the head if it has not gone out, the held-back
    // body and the framing's end.
    void finish();
    // Valid once the reply is finished. A body queued to be sent later may
    // still come up short, which closes the connection too.
    Outcome outcome() const {
        Outcome outcome;
        outcome.failed = failed_;
        outcome.close = decision_.close || failed_;
        outcome.closeSilently = decision_.closeSilently;
        if (!sourceQueued_) {
            ReplyFacts final;
            final.status = status_;
            final.declaredLength = declared_;
            final.written = written_;
            outcome.close = outcome.close || lengthMismatch(request_, final);
        }
        return outcome;
    }

    // The connection failed as a piece was handed on: nothing more goes out.
    bool failed() const { return failed_; }

    // Gives back buffer storage grown beyond limit: shrink keeps what is
    // buffered, trim only frees buffers that are empty.
    void shrink(std::size_t limit) {
        head_.shrink(limit);
        pending_.shrink(limit);
    }
    void trim(std::size_t limit) {
        head_.trim(limit);
        pending_.trim(limit);
    }

    // Body bytes held back before the reply's framing is decided.
    static constexpr std::size_t kHoldBack = 2048;
    // File regions from this size on are sent from their file; smaller ones
    // are read into the buffered body.
    static constexpr std::int64_t kSendfileMin = 16 * 1024;

  private:
    // A number set as such is held to the bound of 18 digits of a text.
    static constexpr std::uint64_t kDeclaredLimit = 1'000'000'000'000'000'000ULL;

    // The declared length from a "Content-Length" set as text; one that is
    // no length is removed.
    void declareFromText(HeaderMap& headers);
    bool writeOn(std::string_view bytes);
    void countHeadBody(std::uint64_t length);
    // Takes got bytes read into the end of pending_ as written.
    void readDone(std::size_t got) {
        pending_.commit(got);
        written_ += got;
        if (!committed_ && pending_.size() > kHoldBack) {
            commit(false);
        }
        if (committed_) {
            afterBuffered();
        }
    }
    std::int64_t sendRegion(RegionFile file, std::int64_t offset, std::int64_t length);
    void commit(bool handlerDone);
    void emit(std::string_view bytes);
    void afterBuffered();
    void stage(std::string_view extra, bool last, std::string_view tail = {});

    const ReplyContext* context_ = nullptr;
    ReplyPieces* out_ = nullptr;
    const HeaderMap* headers_ = nullptr; // set by begin
    std::int64_t second_ = 0;            // see second()
    RequestFacts request_;
    std::int64_t declared_ = -1; // a Content-Length the handler set
    std::uint64_t written_ = 0;  // body bytes the handler wrote, as counted for framing
    int status_ = 0;
    bool bodyAllowed_ = true;
    bool committed_ = false; // the head is rendered
    bool sourceQueued_ = false;
    bool failed_ = false;
    bool bodyUnread_ = false;
    FramingDecision decision_; // made as the head is rendered, and only read after
    ByteBuffer head_;          // status line, headers and framing not yet handed on
    ByteBuffer pending_;       // body bytes not yet handed on
    char chunkLine_[24];       // the size line of the body bytes being handed on
    char regionLine_[24];      // the size line of a file region that follows them
    std::vector<const HeaderMap::Entry*> sorted_;
    DateCache date_;
};

} // namespace dirserve::http
