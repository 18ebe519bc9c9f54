// Byte ranges (RFC 7233): parsing "Range", planning the 200, 206 or 416 reply,
// and the multipart/byteranges body, produced one part at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "httpserver/handler.h"

namespace dirserve::fileservice {

// One selected range: 0 <= start < size and 1 <= length <= size - start.
struct ByteRange {
    std::int64_t start = 0;
    std::int64_t length = 0;
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

inline constexpr std::string_view kInvalidRangeText = "invalid range";
inline constexpr std::string_view kNoOverlapText = "invalid range: failed to overlap";

enum class RangeParseStatus { ok, invalid, noOverlap };

// ranges is meaningful only with ok; an empty list then means no range applies.
struct RangeParseResult {
    RangeParseStatus status = RangeParseStatus::ok;
    std::vector<ByteRange> ranges;
};

// Parses a "Range" value against a content of size bytes. Linear in the text;
// any malformed element makes the whole value invalid.
RangeParseResult parseRangeHeader(std::string_view text, std::int64_t size);

// "bytes first-last/size" for one range; out holds at least
// kMaxContentRangeLength bytes. Returns the length written.
inline constexpr std::size_t kMaxContentRangeLength = 6 + 3 * 20 + 2;
std::size_t formatContentRange(const ByteRange& range, std::int64_t size, char* out);

// What the reply carries once the "Range" value is decided.
struct RangeReplyPlan {
    int status = 200;             // 200 or 206
    std::int64_t bodyLength = 0;  // exact number of body bytes
    std::int64_t offset = 0;      // where a single-piece body starts in the content
    std::vector<ByteRange> parts; // two or more for a multipart body, else empty
    std::string boundary;         // the multipart boundary, when parts is set
    bool multipart() const { return !parts.empty(); }
};

// Decides the reply for rangeText (already cleared by "If-Range"). Sends the
// 416 replies itself and returns nullopt then; otherwise the plan, with
// "Content-Range" or the multipart "Content-Type" already set on reply.
std::optional<RangeReplyPlan> prepareRangeReply(http::ResponseWriter& reply,
                                                std::string_view rangeText, std::int64_t size,
                                                std::string_view mediaType, int fd);

// The exact length of the multipart body for ranges (a 60-character
// boundary), from the layout alone; nullopt when it would not fit in 64 bits.
std::optional<std::int64_t> byteRangesBodyLength(const std::vector<ByteRange>& ranges,
                                                 std::string_view mediaType, std::int64_t size);

// The multipart body as a source the connection pulls from while the socket
// drains. Each writeNext writes one part: its delimiter and header block with
// write, then its bytes with sendFile from the content at their offset; the
// call that completes the last part also writes the closing delimiter. The
// first failed write or short sendFile ends the body there, without the
// closing delimiter, and writeNext returns false from then on.
//
// It owns everything it reads from, so it outlives the handler that made it:
// the ranges, the media type and boundary, and fd, which must be the source's
// own descriptor for the content (a duplicate of the handler's, which the
// handler closes when it returns). Memory stays at the ranges plus one head
// buffer reused for every part.
class ByteRangesBody : public http::BodySource {
  public:
    ByteRangesBody(std::vector<ByteRange> ranges, std::string_view mediaType, std::int64_t size,
                   UniqueFd fd, std::string_view boundary);

    bool writeNext(http::ResponseWriter& sink) override;

    // The body bytes written so far.
    std::int64_t written() const { return written_; }

  private:
    std::vector<ByteRange> ranges_;
    std::string mediaType_;
    std::string boundary_;
    std::int64_t size_;
    UniqueFd fd_;
    std::string head_;     // one part's delimiter and headers, reused for all
    std::size_t next_ = 0; // the part the next call writes
    std::int64_t written_ = 0;
    bool finished_ = false;
};

// The same body written whole in one call, reading from fd (borrowed) and
// ranges in place: for callers that cannot hand over a descriptor of the
// source's own. Returns the bytes written.
std::int64_t writeByteRangesBody(http::ResponseWriter& sink, const std::vector<ByteRange>& ranges,
                                 std::string_view mediaType, std::int64_t size, int fd,
                                 std::string_view boundary);

// 60 lowercase hex digits from 30 bytes of getrandom(2); fails when the
// system's random source does.
Result<std::string> makeBoundary();

} // namespace dirserve::fileservice
