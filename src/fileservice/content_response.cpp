// The reply for a regular file: validators and conditions first, then the
// media type (preset, by extension, or sniffed), then the whole content or
// the selected ranges.
#include "fileservice/content_response.h"

#include <unistd.h>

#include <charconv>
#include <memory>
#include <optional>
#include <string>

#include "base/read_fully.h"
#include "base/unique_fd.h"
#include "fileservice/byte_ranges.h"
#include "fileservice/error_reply.h"
#include "fileservice/http_conditions.h"
#include "fileservice/media_types.h"

namespace dirserve::fileservice {

namespace {

constexpr std::size_t kSniffLength = 512;

// The name from its last "." on; empty without a dot.
std::string_view extensionOf(std::string_view name) {
    std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// Up to kSniffLength bytes from the start of the content; a read failure ends
// the reading silently.
std::size_t readForSniffing(int fd, char* buffer) {
    return readFully(fd, buffer, kSniffLength, 0);
}

} // namespace

void sendContent(http::ResponseWriter& reply, const http::Request& request, std::string_view name,
                 FileTime modTime, std::int64_t size, UniqueFd file) {
    const int fd = file.get();
    writeLastModified(reply, modTime);
    PreconditionOutcome pre = evaluatePreconditions(reply, request, modTime);
    if (pre.done) {
        return;
    }

    // A "Content-Type" already on the reply stays; otherwise extension, then sniffing.
    // A preset type is copied, since the headers change below; the tables'
    // types stay for the process's lifetime.
    std::string presetType;
    std::string_view mediaType;
    http::HeaderMap& headers = reply.headers();
    if (const std::string* preset = headers.get(http::HeaderId::contentType)) {
        presetType = *preset;
        mediaType = presetType;
    } else {
        mediaType = mediaTypeForExtension(extensionOf(name));
        if (mediaType.empty()) {
            char head[kSniffLength];
            std::size_t n = readForSniffing(fd, head);
            mediaType = sniffMediaType(std::string_view(head, n));
            if (::lseek(fd, 0, SEEK_SET) < 0) {
                replyError(reply, "seeker can't seek", 500, true);
                return;
            }
        }
        headers.set(http::HeaderId::contentType, mediaType);
    }

    if (size < 0) {
        replyError(reply, "negative content size computed", 500, true);
        return;
    }

    std::optional<RangeReplyPlan> plan =
        prepareRangeReply(reply, pre.rangeText, size, mediaType, fd);
    if (!plan) {
        return;
    }
    headers.set(http::HeaderId::acceptRanges, "bytes");
    char length[24];
    auto end = std::to_chars(length, length + sizeof length, plan->bodyLength).ptr;
    headers.set(http::HeaderId::contentLength,
                std::string_view(length, static_cast<std::size_t>(end - length)));
    reply.writeHeader(plan->status);

    if (request.method == "HEAD") {
        return;
    }
    // Either copy stops at the first short transfer; the server then ends the
    // connection, since fewer bytes than announced went out.
    if (plan->multipart()) {
        // The parts are pulled as the socket drains, after the handler has
        // returned: the source keeps the file.
        reply.writeFrom(std::make_unique<ByteRangesBody>(std::move(plan->parts), mediaType, size,
                                                         std::move(file), plan->boundary));
    } else if (plan->bodyLength > 0) {
        reply.sendFile(std::move(file), plan->offset, plan->bodyLength);
    }
}

} // namespace dirserve::fileservice
