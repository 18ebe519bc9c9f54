#include "httpserver/transport/reply_writer.h"

namespace dirserve::http {

void ReplyWriter::start(const RequestFacts& request, bool bodyUnread, OutputQueue& output,
                        ConnectionHost& host) {
    output_ = &output;
    work_.reset();
    headers_.clear();
    lateHeaders_ = false;
    serializer_.start(request, bodyUnread, host, output);
}

void ReplyWriter::writeHeader(int status) {
    // The first status stands; a later one is ignored.
    if (serializer_.begun()) {
        return;
    }
    // The handler's headers are sent as they stand; headers() gives it a copy
    // should it ask again.
    serializer_.begin(status, headers_);
}

bool ReplyWriter::write(std::string_view bytes) {
    begin();
    return serializer_.write(bytes) && !serializer_.failed();
}

bool ReplyWriter::writeRoom(std::size_t count) {
    begin();
    return serializer_.writeFirstBody(count) && !serializer_.failed();
}

std::int64_t ReplyWriter::sendFile(int fd, std::int64_t offset, std::int64_t length) {
    begin();
    return serializer_.sendFile(RegionFile::borrowed(fd), offset, length);
}

std::int64_t ReplyWriter::sendFile(UniqueFd fd, std::int64_t offset, std::int64_t length) {
    begin();
    return serializer_.sendFile(RegionFile::handed(std::move(fd)), offset, length);
}

void ReplyWriter::writeFrom(std::unique_ptr<BodySource> source) {
    begin();
    if (!serializer_.source(source)) {
        ResponseWriter::writeFrom(std::move(source));
    }
}

void ReplyWriter::writeElsewhere(std::unique_ptr<ReplyWork> work) {
    // There is room for one kept piece of work, so a second runs here at once.
    if (serializer_.begun() || work_) {
        work->run(*this);
        return;
    }
    work_ = std::move(work);
}

ReplyWriter::Outcome ReplyWriter::finish() {
    begin();
    serializer_.finish();
    return serializer_.outcome();
}

} // namespace dirserve::http
