// Byte ranges: the "Range" value read against the content's size, the reply
// planned (whole content, one range, or a multipart body of several), and
// the multipart body written one part per step, either pulled by the
// connection or looped over in one call.
#include "fileservice/byte_ranges.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <span>

#include "base/ascii.h"
#include "fileservice/error_reply.h"

namespace dirserve::fileservice {

namespace {

constexpr std::size_t kBoundaryBytes = 30;

// An optional sign and one or more decimal digits, as a signed 64-bit value.
std::optional<std::int64_t> parseNumber(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    // Accumulate as a negative number so that the minimum value fits too.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        int digit = c - '0';
        if (value < (kMin + digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == kMin) {
            return std::nullopt;
        }
        value = -value;
    }
    return value;
}

std::size_t decimalLength(std::int64_t value) {
    std::size_t n = 1;
    for (; value >= 10; value /= 10) {
        ++n;
    }
    return n;
}

bool checkedAdd(std::int64_t& sum, std::int64_t value) {
    return !__builtin_add_overflow(sum, value, &sum);
}

// Sum of the lengths, stopping as soon as it passes size.
bool lengthsExceed(const std::vector<ByteRange>& ranges, std::int64_t size) {
    std::int64_t sum = 0;
    for (const ByteRange& r : ranges) {
        if (r.length > size - sum) {
            return true;
        }
        sum += r.length;
    }
    return false;
}

RangeReplyPlan wholeContent(std::int64_t size) {
    return RangeReplyPlan{200, size, 0, {}, {}};
}

// What a multipart body is made of, as seen by one step of writing it.
struct BodyParts {
    std::span<const ByteRange> ranges;
    std::string_view mediaType;
    std::string_view boundary;
    std::int64_t size;
    int fd;
};

// Room for the longest delimiter and header block, so that assigning a part's
// head never reallocates.
void reserveHead(std::string& head, std::string_view boundary, std::string_view mediaType) {
    head.reserve(boundary.size() + mediaType.size() + kMaxContentRangeLength + 48);
}

// Writes part number next (delimiter, headers, bytes) and advances next; the
// step that completes the last part also writes the closing delimiter. With
// no parts at all, only the closing delimiter is written. Adds what went out
// to written. Returns true while parts remain, false once the body is
// complete or a write failed or the file came up short.
bool writeBodyStep(http::ResponseWriter& sink, const BodyParts& body, std::string& head,
                   std::size_t& next, std::int64_t& written) {
    if (next < body.ranges.size()) {
        const ByteRange& r = body.ranges[next];
        head.assign(next == 0 ? "--" : "\r\n--");
        head.append(body.boundary);
        head.append("\r\nContent-Range: ");
        char rangeText[kMaxContentRangeLength];
        head.append(rangeText, formatContentRange(r, body.size, rangeText));
        head.append("\r\nContent-Type: ");
        head.append(body.mediaType);
        head.append("\r\n\r\n");
        if (!sink.write(head)) {
            return false;
        }
        written += static_cast<std::int64_t>(head.size());
        std::int64_t sent = sink.sendFile(body.fd, r.start, r.length);
        written += sent;
        if (sent != r.length) {
            return false;
        }
        if (++next < body.ranges.size()) {
            return true;
        }
    }
    head.assign("\r\n--");
    head.append(body.boundary);
    head.append("--\r\n");
    if (sink.write(head)) {
        written += static_cast<std::int64_t>(head.size());
    }
    return false;
}

} // namespace

RangeParseResult parseRangeHeader(std::string_view text, std::int64_t size) {
    RangeParseResult result;
    if (text.empty()) {
        return result;
    }
    constexpr std::string_view kUnit = "bytes=";
    if (!text.starts_with(kUnit)) {
        return {RangeParseStatus::invalid, {}};
    }
    text.remove_prefix(kUnit.size());
    bool noOverlap = false;
    for (;;) {
        std::size_t comma = text.find(',');
        std::string_view element = trimListSpace(text.substr(0, comma));
        if (!element.empty()) {
            std::size_t dash = element.find('-');
            if (dash == std::string_view::npos) {
                return {RangeParseStatus::invalid, {}};
            }
            std::string_view first = trimListSpace(element.substr(0, dash));
            std::string_view last = trimListSpace(element.substr(dash + 1));
            if (first.empty()) {
                // A suffix range: the last n bytes.
                if (last.empty() || last.front() == '-') {
                    return {RangeParseStatus::invalid, {}};
                }
                std::optional<std::int64_t> n = parseNumber(last);
                if (!n) {
                    return {RangeParseStatus::invalid, {}};
                }
                std::int64_t count = *n > size ? size : *n;
                if (count == 0) {
                    noOverlap = true;
                } else {
                    result.ranges.push_back({size - count, count});
                }
            } else {
                std::optional<std::int64_t> f = parseNumber(first);
                if (!f) {
                    return {RangeParseStatus::invalid, {}};
                }
                if (*f >= size) {
                    // Beyond the end: skipped before the last position is read.
                    noOverlap = true;
                } else if (last.empty()) {
                    result.ranges.push_back({*f, size - *f});
                } else {
                    std::optional<std::int64_t> l = parseNumber(last);
                    if (!l || *l < *f) {
                        return {RangeParseStatus::invalid, {}};
                    }
                    std::int64_t end = *l >= size ? size - 1 : *l;
                    result.ranges.push_back({*f, end - *f + 1});
                }
            }
        }
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
    }
    if (noOverlap && result.ranges.empty()) {
        result.status = RangeParseStatus::noOverlap;
    }
    return result;
}

std::size_t formatContentRange(const ByteRange& range, std::int64_t size, char* out) {
    char* p = out;
    std::memcpy(p, "bytes ", 6);
    p += 6;
    char* end = out + kMaxContentRangeLength;
    p = std::to_chars(p, end, range.start).ptr;
    *p++ = '-';
    p = std::to_chars(p, end, range.start + range.length - 1).ptr;
    *p++ = '/';
    p = std::to_chars(p, end, size).ptr;
    return static_cast<std::size_t>(p - out);
}

std::optional<std::int64_t> byteRangesBodyLength(const std::vector<ByteRange>& ranges,
                                                 std::string_view mediaType, std::int64_t size) {
    // "--" boundary CRLF first; CRLF "--" boundary CRLF between parts; CRLF
    // "--" boundary "--" CRLF at the end. Each part: "Content-Range: " text
    // CRLF, "Content-Type: " type CRLF, CRLF, then its bytes.
    constexpr std::int64_t kFirstDelimiter = 64, kLaterDelimiter = 66, kClosing = 68;
    constexpr std::int64_t kPartFraming = 35 + 6 + 2; // "bytes " and the "-" and "/"
    const auto typeLength = static_cast<std::int64_t>(mediaType.size());
    const auto sizeDigits = static_cast<std::int64_t>(decimalLength(size));
    std::int64_t total = kClosing;
    bool first = true;
    for (const ByteRange& r : ranges) {
        std::int64_t part = first ? kFirstDelimiter : kLaterDelimiter;
        first = false;
        std::int64_t last = r.start + r.length - 1;
        part += kPartFraming + static_cast<std::int64_t>(decimalLength(r.start)) +
                static_cast<std::int64_t>(decimalLength(last)) + sizeDigits;
        if (!checkedAdd(part, typeLength) || !checkedAdd(part, r.length) ||
            !checkedAdd(total, part)) {
            return std::nullopt;
        }
    }
    return total;
}

ByteRangesBody::ByteRangesBody(std::vector<ByteRange> ranges, std::string_view mediaType,
                               std::int64_t size, UniqueFd fd, std::string_view boundary)
    : ranges_(std::move(ranges)), mediaType_(mediaType), boundary_(boundary), size_(size),
      fd_(std::move(fd)) {
    reserveHead(head_, boundary_, mediaType_);
}

bool ByteRangesBody::writeNext(http::ResponseWriter& sink) {
    if (finished_) {
        return false;
    }
    BodyParts body{ranges_, mediaType_, boundary_, size_, fd_.get()};
    finished_ = !writeBodyStep(sink, body, head_, next_, written_);
    return !finished_;
}

std::int64_t writeByteRangesBody(http::ResponseWriter& sink, const std::vector<ByteRange>& ranges,
                                 std::string_view mediaType, std::int64_t size, int fd,
                                 std::string_view boundary) {
    BodyParts body{ranges, mediaType, boundary, size, fd};
    std::string head;
    reserveHead(head, boundary, mediaType);
    std::size_t next = 0;
    std::int64_t written = 0;
    while (writeBodyStep(sink, body, head, next, written)) {
    }
    return written;
}

Result<std::string> makeBoundary() {
    unsigned char bytes[kBoundaryBytes];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return systemError("getrandom", errno);
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string boundary(2 * kBoundaryBytes, '0');
    for (std::size_t i = 0; i < kBoundaryBytes; ++i) {
        boundary[2 * i] = kHex[bytes[i] >> 4];
        boundary[2 * i + 1] = kHex[bytes[i] & 0x0F];
    }
    return boundary;
}

std::optional<RangeReplyPlan> prepareRangeReply(http::ResponseWriter& reply,
                                                std::string_view rangeText, std::int64_t size,
                                                std::string_view mediaType, int fd) {
    if (rangeText.empty()) {
        return wholeContent(size); // most requests: nothing to parse
    }
    RangeParseResult parsed = parseRangeHeader(rangeText, size);
    switch (parsed.status) {
    case RangeParseStatus::invalid:
        replyError(reply, kInvalidRangeText, 416, true);
        return std::nullopt;
    case RangeParseStatus::noOverlap:
        if (size != 0) {
            std::string value = "bytes */" + std::to_string(size);
            reply.headers().set("Content-Range", value);
            replyError(reply, kNoOverlapText, 416, true);
            return std::nullopt;
        }
        return wholeContent(size); // an empty file ignores its "Range"
    case RangeParseStatus::ok:
        break;
    }
    std::vector<ByteRange>& ranges = parsed.ranges;
    if (ranges.empty() || lengthsExceed(ranges, size)) {
        return wholeContent(size);
    }
    if (ranges.size() == 1) {
        const ByteRange& r = ranges.front();
        // The body is read at explicit offsets; the seek tells apart content
        // that cannot be positioned at all (a pipe).
        if (::lseek(fd, r.start, SEEK_SET) < 0) {
            replyError(reply, systemError("seek", errno).message(), 416, true);
            return std::nullopt;
        }
        char text[kMaxContentRangeLength];
        reply.headers().set("Content-Range",
                            std::string_view(text, formatContentRange(r, size, text)));
        return RangeReplyPlan{206, r.length, r.start, {}, {}};
    }
    std::optional<std::int64_t> length = byteRangesBodyLength(ranges, mediaType, size);
    Result<std::string> boundary = makeBoundary();
    if (!length || !boundary) {
        // Without a length or a boundary no multipart body can be sent; the
        // whole content is still a correct answer.
        return wholeContent(size);
    }
    std::string contentType = "multipart/byteranges; boundary=";
    contentType += boundary.value();
    reply.headers().set(http::HeaderId::contentType, contentType);
    return RangeReplyPlan{206, *length, 0, std::move(ranges), std::move(boundary).value()};
}

} // namespace dirserve::fileservice
