#include "httpserver/transport/collected_reply.h"

#include <fcntl.h>

#include "base/read_fully.h"

namespace dirserve::http {

namespace {

// Regions up to this long are read into the collected body; longer ones are
// sent from their file. The connection's reply writer reads regions shorter
// than this itself, so none it is handed is read on its loop.
constexpr std::int64_t kCollectUpTo = 64 * 1024;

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
    if (source_) {
        return false; // the source ends the body
    }
    body_.append(bytes);
    if (!bytes.empty()) {
        pieces_.push_back({bytes.size()});
    }
    return true;
}

std::int64_t CollectedReply::sendFile(int fd, std::int64_t offset, std::int64_t length) {
    if (status_ == 0) {
        writeHeader(200);
    }
    if (length <= 0 || source_) {
        return 0;
    }
    if (length > kCollectUpTo) {
        UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (!copy) {
            return 0; // out of descriptors: the body ends short
        }
        return keepRegion(std::move(copy), offset, length);
    }
    auto want = static_cast<std::size_t>(length);
    std::size_t got = readFully(fd, body_.room(want), want, offset);
    body_.commit(got);
    if (got > 0) {
        pieces_.push_back({got});
    }
    return static_cast<std::int64_t>(got);
}

std::int64_t CollectedReply::sendFile(UniqueFd fd, std::int64_t offset, std::int64_t length) {
    if (length > kCollectUpTo && !source_) {
        if (status_ == 0) {
            writeHeader(200);
        }
        return keepRegion(std::move(fd), offset, length);
    }
    return sendFile(fd.get(), offset, length);
}

void CollectedReply::writeFrom(std::unique_ptr<BodySource> source) {
    if (status_ == 0) {
        writeHeader(200);
    }
    if (!source_) {
        source_ = std::move(source);
    }
}

std::int64_t CollectedReply::keepRegion(UniqueFd fd, std::int64_t offset, std::int64_t length) {
    files_.push_back(std::move(fd));
    pieces_.push_back(
        {static_cast<std::size_t>(length), static_cast<int>(files_.size()) - 1, offset});
    return length;
}

void CollectedReply::replayInto(ResponseWriter& out) {
    copyHeaders(status_ != 0 ? frozen_ : headers_, out.headers());
    if (status_ != 0) {
        out.writeHeader(status_);
    }
    // Each file goes with its last region; the regions before it get copies.
    std::vector<std::size_t> lastUse(files_.size());
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        if (pieces_[i].file >= 0) {
            lastUse[static_cast<std::size_t>(pieces_[i].file)] = i;
        }
    }
    std::size_t at = 0;
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        const Piece& p = pieces_[i];
        if (p.file < 0) {
            out.write(body_.view().substr(at, p.length));
            at += p.length;
            continue;
        }
        UniqueFd& file = files_[static_cast<std::size_t>(p.file)];
        UniqueFd handed = lastUse[static_cast<std::size_t>(p.file)] == i
                              ? std::move(file)
                              : UniqueFd(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
        auto length = static_cast<std::int64_t>(p.length);
        if (!handed || out.sendFile(std::move(handed), p.offset, length) < length) {
            return; // the body ends short: nothing after it goes out
        }
    }
    if (source_) {
        out.writeFrom(std::move(source_));
    }
}

} // namespace dirserve::http
