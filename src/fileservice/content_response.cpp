// The reply for a regular file: validators and conditions first, then the
// media type (preset, by extension, or sniffed), then the whole content or
// the selected ranges.
#include "fileservice/content_response.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "base/page_cache.h"
#include "base/system_calls.h"
#include "base/unique_fd.h"
#include "fileservice/byte_ranges.h"
#include "fileservice/error_reply.h"
#include "fileservice/http_conditions.h"
#include "fileservice/loop_storage.h"
#include "fileservice/media_types.h"

namespace dirserve::fileservice {

namespace {

constexpr std::size_t kSniffLength = 512;
// A file of at most this size whose type is sniffed is read whole, and the
// bytes read for sniffing are its body: the reply holds back this much body
// before it is framed anyway.
constexpr std::size_t kReadWhole = 2048;
// On a loop, a body is sent only when this much of it from its start (all of
// a shorter one) is in the page cache: a longer body is looked at again by
// the connection before each turn of it that it sends from the loop.
constexpr std::int64_t kCheckedAhead = 1024 * 1024;
// On a loop, a multipart body of more parts than this is not looked at part
// by part: it is sent from a thread that may wait.
constexpr std::size_t kCheckedParts = 16;

// The name from its last "." on; empty without a dot.
std::string_view extensionOf(std::string_view name) {
    std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// The first bytes of a file whose type is sniffed, read with positioned
// reads from offset 0, so that nothing needs rewinding after them: into the
// reply's own room for the body when it offers one (the bytes then go out
// without a copy), else into own.
struct ContentStart {
    char own[kReadWhole];
    char* bytes = own;
    bool inReply = false; // bytes is the reply's room for the body
    std::size_t size = 0;
    std::int64_t at = 0;       // the offset in the file of the first byte read
    bool whole = false;        // read whole: the file as its status gave it, or the body's range
    bool unpositioned = false; // the content cannot be read at an offset (a pipe)
    bool wouldWait = false;    // read only from the page cache, and some was not there
};

// Reads the whole file when its size is at most kReadWhole, otherwise
// kSniffLength bytes; at least kSniffLength when the file holds them. Stops
// once the size the status gave is read, so a file of that size takes one
// read. A read failure ends the reading silently. On a loop (cachedOnly) the
// bytes are read only from the page cache, and start says when some were not
// there.
void readContentStart(int fd, std::int64_t size, ContentStart& start, bool cachedOnly) {
    const std::size_t expected = size > 0 ? static_cast<std::size_t>(size) : 0;
    const bool whole = expected <= kReadWhole;
    const std::size_t want = whole ? std::max(kSniffLength, expected) : kSniffLength;
    const std::size_t enough = std::min(want, expected);
    std::size_t got = 0;
    bool failed = false;
    while (got < want) {
        ssize_t n = cachedOnly
                        ? readWithoutWaiting(fd, start.bytes + got, want - got,
                                             static_cast<off_t>(got), size)
                        : sys::pread(fd, start.bytes + got, want - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && cachedOnly && errno == EAGAIN) {
            start.wouldWait = true;
            return;
        }
        if (n < 0) {
            failed = true;
            start.unpositioned = errno == ESPIPE;
            break;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
        if (got >= enough) {
            break;
        }
    }
    start.size = got;
    // After a failed read the body is read again as for any file.
    start.whole = whole && !failed;
}

// Whether length bytes of file from offset on can be sent from a loop: what
// of them the loop reads is in the page cache.
bool cachedAhead(int fd, std::int64_t offset, std::int64_t length) {
    return pageCacheHolds(fd, offset, std::min(length, kCheckedAhead)) == Residency::cached;
}

// On a loop: makes sure the body of bodyLength bytes from offset can go out
// without waiting on storage, when the bytes read for the media type (if
// any) are not the whole file already. A short file is read now, whole, by
// one read of its size from the page cache only, into the reply's room for
// the body when it offers one (roomFree: nothing but headers is set yet),
// and its bytes become the body; of a longer one the page cache is asked.
// False when the request must go to a thread that may wait, which is also
// where a short file that did not read whole at once is read.
[[gnu::always_inline]] inline bool readyWithoutWaiting(http::ResponseWriter& reply, int fd,
                                                       std::int64_t size, std::int64_t offset,
                                                       std::int64_t bodyLength, bool roomFree,
                                                       ContentStart& start) {
    if (bodyLength <= 0) {
        return true;
    }
    if (start.size != 0) {
        return cachedAhead(fd, offset, bodyLength);
    }
    if (size < 0 || static_cast<std::uint64_t>(size) > kReadWhole) {
        if (static_cast<std::uint64_t>(bodyLength) > kReadWhole) {
            return cachedAhead(fd, offset, bodyLength);
        }
        // A short range of a longer file is read now, as a short file is.
        const auto length = static_cast<std::size_t>(bodyLength);
        if (readWithoutWaiting(fd, start.own, length, static_cast<off_t>(offset), size) !=
            static_cast<ssize_t>(length)) {
            return false;
        }
        start.bytes = start.own;
        start.size = length;
        start.at = offset;
        start.whole = true;
        return true;
    }
    if (char* room = roomFree ? reply.bodyRoom(kReadWhole) : nullptr) {
        start.bytes = room;
        start.inReply = true;
    }
    const auto expected = static_cast<std::size_t>(size);
    if (readWithoutWaiting(fd, start.bytes, expected, 0, size) != static_cast<ssize_t>(expected)) {
        return false;
    }
    start.size = expected;
    start.whole = true;
    return true;
}

// The body from where the reading for the media type left it: the bytes
// read, when they are the whole file, else the file from offset on.
inline void sendBody(http::ResponseWriter& reply, const ContentStart& start, UniqueFd file,
                     std::int64_t offset, std::int64_t bodyLength) {
    if (bodyLength > 0 && start.whole) {
        // The bytes read are the body, or hold the range.
        std::size_t from = std::min(static_cast<std::size_t>(offset - start.at), start.size);
        std::size_t count = std::min(static_cast<std::size_t>(bodyLength), start.size - from);
        if (start.inReply) {
            reply.writeRoom(count);
        } else {
            reply.write(std::string_view(start.bytes + from, count));
        }
    } else if (bodyLength > 0) {
        reply.sendFile(std::move(file), offset, bodyLength);
    }
}

// The reply for a "Range" to honour: one range, several, or none that fits.
// False when, on a loop, the body would wait on storage: nothing is sent then.
bool sendRanges(http::ResponseWriter& reply, const http::Request& request,
                std::string_view rangeText, std::string_view mediaType, std::int64_t size,
                ContentStart& start, UniqueFd file) {
    std::optional<RangeReplyPlan> plan =
        prepareRangeReply(reply, rangeText, size, mediaType, file.get());
    if (!plan) {
        return true;
    }
    if (reply.onLoop() && request.method != "HEAD") {
        if (!plan->multipart()) {
            if (!start.whole && !readyWithoutWaiting(reply, file.get(), size, plan->offset,
                                                     plan->bodyLength, false, start)) {
                return false;
            }
        } else if (plan->parts.size() > kCheckedParts ||
                   !std::all_of(plan->parts.begin(), plan->parts.end(), [&](const ByteRange& r) {
                       return cachedAhead(file.get(), r.start, r.length);
                   })) {
            return false;
        }
    }
    http::HeaderMap& headers = reply.headers();
    headers.setFixed(http::HeaderId::acceptRanges, "bytes");
    headers.setLength(static_cast<std::uint64_t>(plan->bodyLength));
    reply.writeHeader(plan->status);

    if (request.method == "HEAD") {
        return true;
    }
    // Either copy stops at the first short transfer; the server then ends the
    // connection, since fewer bytes than announced went out.
    if (plan->multipart()) {
        // The parts are pulled as the socket drains, after the handler has
        // returned: the source keeps the file.
        reply.writeFrom(std::make_unique<ByteRangesBody>(std::move(plan->parts), mediaType, size,
                                                         std::move(file), plan->boundary));
        return true;
    }
    sendBody(reply, start, std::move(file), plan->offset, plan->bodyLength);
    return true;
}

} // namespace

bool sendContent(http::ResponseWriter& reply, const http::Request& request, std::string_view name,
                 FileTime fileTime, std::int64_t size, UniqueFd file) {
    const int fd = file.get();
    const bool onLoop = reply.onLoop();
    const FileTime modTime = settledTime(fileTime, reply.replySecond());
    // Taken once: nothing below sends the status before the headers are set.
    http::HeaderMap& headers = reply.headers();
    askBeforeReuse(headers);
    writeLastModified(headers, modTime);
    PreconditionOutcome pre = evaluatePreconditions(reply, request, modTime);
    if (pre.done) {
        return true;
    }

    // A "Content-Type" already on the reply stays; otherwise extension, then sniffing.
    // A preset type is copied, since the headers change below; the tables'
    // types stay for the process's lifetime.
    std::string presetType;
    std::string_view mediaType;
    ContentStart start;
    if (std::optional<std::string_view> preset = headers.get(http::HeaderId::contentType)) {
        presetType = *preset;
        mediaType = presetType;
    } else {
        mediaType = mediaTypeForExtension(extensionOf(name));
        if (mediaType.empty()) {
            // Without a range the bytes read are the body as they stand.
            if (char* room = pre.rangeText.empty() ? reply.bodyRoom(kReadWhole) : nullptr) {
                start.bytes = room;
                start.inReply = true;
            }
            readContentStart(fd, size, start, onLoop);
            if (start.wouldWait) {
                return false;
            }
            mediaType =
                sniffMediaType(std::string_view(start.bytes, std::min(start.size, kSniffLength)));
            // Content read at offsets needs no rewinding; content that cannot
            // be read at an offset cannot be rewound either.
            if (start.unpositioned) {
                replyError(reply, "seeker can't seek", 500, true);
                return true;
            }
        }
        headers.setFixed(http::HeaderId::contentType, mediaType);
    }

    if (size < 0) {
        replyError(reply, "negative content size computed", 500, true);
        return true;
    }
    if (!pre.rangeText.empty()) {
        return sendRanges(reply, request, pre.rangeText, mediaType, size, start, std::move(file));
    }
    const bool head = request.method == "HEAD";
    if (onLoop && !head && !start.whole &&
        !readyWithoutWaiting(reply, fd, size, 0, size, true, start)) {
        return false;
    }

    // Without a range to honour, the whole content.
    headers.setFixed(http::HeaderId::acceptRanges, "bytes");
    headers.setLength(static_cast<std::uint64_t>(size));
    reply.writeHeader(200);
    if (head) {
        return true;
    }
    sendBody(reply, start, std::move(file), 0, size);
    return true;
}

} // namespace dirserve::fileservice
