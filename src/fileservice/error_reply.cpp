/*
 * Turns a reply under preparation into a short plain-text error, first dropping headers that
 * described content which will not be sent.
 */
#include "fileservice/error_reply.h"

#include <string>

namespace dirserve::fileservice {

void replyError(http::ResponseWriter& reply, std::string_view text, int status, bool clearHeaders) {
    http::HeaderMap& headers = reply.headers();
    if (clearHeaders) {
        headers.remove(http::HeaderId::cacheControl);
        headers.remove("Content-Encoding");
        headers.remove(http::HeaderId::etag);
        headers.remove(http::HeaderId::lastModified);
    }
    // A length set for other content would not fit this body, so it goes even when clearHeaders is
    // false.
    headers.remove(http::HeaderId::contentLength);
    headers.set(http::HeaderId::contentType, "text/plain; charset=utf-8");
    headers.set("X-Content-Type-Options", "nosniff");
    reply.writeHeader(status);
    std::string body;
    body.reserve(text.size() + 1);
    body.append(text);
    body.push_back('\n');
    reply.write(body);
}

} // namespace dirserve::fileservice
