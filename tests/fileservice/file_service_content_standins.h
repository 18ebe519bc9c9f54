// Weak stand-ins for the content reply helpers, so the handler tests link
// while those helpers are built elsewhere. The real definitions, once linked
// in, take precedence.
#pragma once

#include <ctime>
#include <string>

#include "fileservice/content_response.h"

namespace dirserve::fileservice {

namespace standin {

inline std::int64_t wholeSeconds(FileTime t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

} // namespace standin

__attribute__((weak)) void writeLastModified(http::ResponseWriter& reply, FileTime modTime) {
    if (modTime == FileTime()) {
        return;
    }
    std::time_t secs = static_cast<std::time_t>(standin::wholeSeconds(modTime));
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    reply.headers().set("Last-Modified", std::string(buf, n));
}

__attribute__((weak)) ConditionResult evaluateIfModifiedSince(const http::Request& request,
                                                              FileTime modTime) {
    if (request.method != "GET" && request.method != "HEAD") {
        return ConditionResult::none;
    }
    std::string value(request.header("If-Modified-Since"));
    std::tm tm{};
    if (value.empty() || modTime == FileTime() ||
        ::strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm) == nullptr) {
        return ConditionResult::none;
    }
    return standin::wholeSeconds(modTime) <= ::timegm(&tm) ? ConditionResult::isFalse
                                                           : ConditionResult::isTrue;
}

__attribute__((weak)) void replyNotModified(http::ResponseWriter& reply) {
    reply.headers().remove("Content-Type");
    reply.headers().remove("Content-Length");
    reply.headers().remove("Content-Encoding");
    reply.writeHeader(304);
}

__attribute__((weak)) void sendContent(http::ResponseWriter& reply, const http::Request&,
                                       std::string_view name, FileTime modTime, std::int64_t size,
                                       int fd) {
    writeLastModified(reply, modTime);
    if (name.ends_with(".html")) {
        reply.headers().set("Content-Type", "text/html; charset=utf-8");
    } else if (name.ends_with(".txt")) {
        reply.headers().set("Content-Type", "text/plain; charset=utf-8");
    }
    reply.writeHeader(200);
    reply.sendFile(fd, 0, size);
}

} // namespace dirserve::fileservice
