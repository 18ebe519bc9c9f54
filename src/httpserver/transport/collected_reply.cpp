/*
 * Records a reply in memory and plays it back into another writer. write and sendFile append to
 * one body and note each length in pieces_, whose sum equals the body's size, so that replayInto
 * can cut it at the same places.
 */
#include "httpserver/transport/collected_reply.h"

#include "base/read_fully.h"

namespace dirserve::http {

namespace {

void copyHeaders(const HeaderMap& from, HeaderMap& to) {
    from.forEach([&](std::string_view name, std::string_view value) { to.add(name, value); });
}

} // namespace

CollectedReply::CollectedReply(const HeaderMap& headers) {
    copyHeaders(headers, headers_);
}

void CollectedReply::writeHeader(int status) {
    if (status_ != 0) {
        return;
    }
    status_ = status;
    // Headers changed after this point no longer reach the replayed reply.
    copyHeaders(headers_, frozen_);
}

bool CollectedReply::write(std::string_view bytes) {
    if (status_ == 0) {
        writeHeader(200);
    }
    body_.append(bytes);
    if (!bytes.empty()) {
        pieces_.push_back(bytes.size());
    }
    return true;
}

std::int64_t CollectedReply::sendFile(int fd, std::int64_t offset, std::int64_t length) {
    if (status_ == 0) {
        writeHeader(200);
    }
    if (length <= 0) {
        return 0;
    }
    auto want = static_cast<std::size_t>(length);
    // A short read commits only the bytes obtained, and the caller learns their number from the
    // result.
    std::size_t got = readFully(fd, body_.room(want), want, offset);
    body_.commit(got);
    if (got > 0) {
        pieces_.push_back(got);
    }
    auto done = static_cast<std::int64_t>(got);
    return done;
}

void CollectedReply::replayInto(ResponseWriter& out) const {
    // Without a status, the current headers are copied and out is left to set its own.
    copyHeaders(status_ != 0 ? frozen_ : headers_, out.headers());
    if (status_ != 0) {
        out.writeHeader(status_);
    }
    std::size_t at = 0;
    for (std::size_t length : pieces_) {
        out.write(body_.view().substr(at, length));
        at += length;
    }
}

} // namespace dirserve::http
