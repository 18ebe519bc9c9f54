// Validators and the conditional request headers of RFC 7232.
#include "fileservice/http_conditions.h"

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "fileservice/entity_tags.h"
#include "httpserver/protocol/http_date.h"

namespace dirserve::fileservice {

namespace {

bool isGetOrHead(const http::Request& request) {
    return request.method == "GET" || request.method == "HEAD";
}

// The conditions compare with the tag already set on the reply, so a caller must set its "Etag"
// before evaluating them; without one the view is empty.
std::string_view ownEntityTag(http::ResponseWriter& reply) {
    return reply.headers().get(http::HeaderId::etag).value_or(std::string_view());
}

// Shared by the two date conditions: none, or whether modTime is at or before
// the header's date.
std::optional<bool> notLaterThanDate(const http::Request& request, http::RequestHeaderId name,
                                     FileTime modTime) {
    std::string_view value = request.header(name);
    // A missing header and a file without a usable time both drop the condition instead of failing
    // it.
    if (value.empty() || isAbsent(modTime)) {
        return std::nullopt;
    }
    Result<std::int64_t> date = http::parseHttpDate(value);
    // An unreadable date is ignored as if the header were not sent, whereas evaluateIfRange counts
    // it as a failed condition.
    if (!date) {
        return std::nullopt;
    }
    // HTTP dates carry no fraction, so the file's time is floored first: a file changed at 100.7 s
    // has "Last-Modified" 100, and comparing 100.7 with the returned 100 would make it look newer
    // every time.
    return wholeSeconds(modTime) <= date.value();
}

void replyPreconditionFailed(http::ResponseWriter& reply) {
    reply.writeHeader(412);
}

} // namespace

void writeLastModified(http::ResponseWriter& reply, FileTime modTime) {
    writeLastModified(reply.headers(), modTime);
}

void askBeforeReuse(http::ResponseWriter& reply) {
    askBeforeReuse(reply.headers());
}

ConditionResult evaluateIfMatch(http::ResponseWriter& reply, const http::Request& request) {
    std::string_view value = request.header(http::RequestHeaderId::ifMatch);
    if (value.empty()) {
        return ConditionResult::none;
    }
    // A list that ends without a match and a malformed one both fail, so a header that cannot be
    // understood leads to 412 rather than to an unconditional request.
    return walkTagList(value, ownEntityTag(reply), TagComparison::strong) == TagListResult::matched
               ? ConditionResult::isTrue
               : ConditionResult::isFalse;
}

ConditionResult evaluateIfUnmodifiedSince(const http::Request& request, FileTime modTime) {
    std::optional<bool> notLater =
        notLaterThanDate(request, http::RequestHeaderId::ifUnmodifiedSince, modTime);
    if (!notLater) {
        return ConditionResult::none;
    }
    return *notLater ? ConditionResult::isTrue : ConditionResult::isFalse;
}

ConditionResult evaluateIfNoneMatch(http::ResponseWriter& reply, const http::Request& request) {
    std::string_view value = request.header(http::RequestHeaderId::ifNoneMatch);
    if (value.empty()) {
        return ConditionResult::none;
    }
    // The sense is reversed from "If-Match": a match means the client already has this content. A
    // malformed list without an earlier match counts as isTrue, so the request goes ahead.
    return walkTagList(value, ownEntityTag(reply), TagComparison::weak) == TagListResult::matched
               ? ConditionResult::isFalse
               : ConditionResult::isTrue;
}

ConditionResult evaluateIfModifiedSince(const http::Request& request, FileTime modTime) {
    if (!isGetOrHead(request)) {
        return ConditionResult::none;
    }
    std::optional<bool> notLater =
        notLaterThanDate(request, http::RequestHeaderId::ifModifiedSince, modTime);
    if (!notLater) {
        return ConditionResult::none;
    }
    return *notLater ? ConditionResult::isFalse : ConditionResult::isTrue;
}

ConditionResult evaluateIfRange(http::ResponseWriter& reply, const http::Request& request,
                                FileTime modTime) {
    if (!isGetOrHead(request)) {
        return ConditionResult::none;
    }
    std::string_view value = request.header(http::RequestHeaderId::ifRange);
    if (value.empty()) {
        return ConditionResult::none;
    }
    ScannedTag scanned = scanEntityTag(value);
    if (!scanned.tag.empty()) {
        std::string_view own = ownEntityTag(reply);
        // Equal text is not enough: W/"a" against an own tag W/"a" still fails, as parts of merely
        // equivalent content must not be joined.
        bool strongMatch = !own.empty() && scanned.tag == own && !scanned.tag.starts_with("W/");
        return strongMatch ? ConditionResult::isTrue : ConditionResult::isFalse;
    }
    // Only the unset value is absent here: a file of the epoch still matches
    // a date of the epoch.
    if (modTime == kUnsetFileTime) {
        return ConditionResult::isFalse;
    }
    Result<std::int64_t> date = http::parseHttpDate(value);
    if (!date) {
        return ConditionResult::isFalse;
    }
    // Equality, not "no later": for a file changed at 100.7 s the date 100 matches, while 101
    // fails here though evaluateIfUnmodifiedSince accepts it.
    return wholeSeconds(modTime) == date.value() ? ConditionResult::isTrue
                                                 : ConditionResult::isFalse;
}

void replyNotModified(http::ResponseWriter& reply) {
    http::HeaderMap& headers = reply.headers();
    headers.remove(http::HeaderId::contentType);
    headers.remove(http::HeaderId::contentLength);
    headers.remove("Content-Encoding");
    reply.writeHeader(304);
}

PreconditionOutcome evaluateConditionHeaders(http::ResponseWriter& reply,
                                             const http::Request& request, FileTime modTime) {
    ConditionResult match = evaluateIfMatch(reply, request);
    if (match == ConditionResult::none) {
        // Consulted only when "If-Match" gives no result: a tag decides more exactly than a date.
        match = evaluateIfUnmodifiedSince(request, modTime);
    }
    if (match == ConditionResult::isFalse) {
        replyPreconditionFailed(reply);
        return {true, {}};
    }
    switch (evaluateIfNoneMatch(reply, request)) {
    case ConditionResult::isFalse:
        if (isGetOrHead(request)) {
            replyNotModified(reply);
        } else {
            replyPreconditionFailed(reply);
        }
        return {true, {}};
    case ConditionResult::none:
        if (evaluateIfModifiedSince(request, modTime) == ConditionResult::isFalse) {
            replyNotModified(reply);
            return {true, {}};
        }
        break;
    // A tag list that did not match settles the matter, so "If-Modified-Since" is not asked: its
    // whole-second date could call a file changed twice within one second current.
    case ConditionResult::isTrue:
        break;
    }
    std::string_view range = request.header(http::RequestHeaderId::range);
    if (!range.empty() && evaluateIfRange(reply, request, modTime) == ConditionResult::isFalse) {
        // Without the range the client gets the whole content instead of a part that may not fit
        // its older copy.
        range = {};
    }
    return {false, range};
}

} // namespace dirserve::fileservice
