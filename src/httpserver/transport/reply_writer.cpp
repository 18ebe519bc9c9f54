/*
 * Every body call first makes sure the reply has begun, with status 200 if the handler gave none,
 * then asks the serializer how the body is to be framed. Pieces the serializer stages go through
 * forward() to the output queue, while large file regions and sources are handed to the queue
 * directly. A queue failure is reported back to the serializer, whose failed state later calls
 * consult. start() must come first, since output_ is null until then.
 */
#include "httpserver/transport/reply_writer.h"

#include "base/read_fully.h"

namespace dirserve::http {

void ReplyWriter::start(const RequestFacts& request, bool bodyUnread, OutputQueue& output,
                        ConnectionHost& host) {
    output_ = &output;
    work_.reset();
    headers_.clear();
    lateHeaders_ = false;
    serializer_.start(request, bodyUnread, host);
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
    if (!serializer_.begun()) {
        writeHeader(200);
    }
    return afterWrite(serializer_.write(bytes));
}

bool ReplyWriter::writeRoom(std::size_t count) {
    if (!serializer_.begun()) {
        writeHeader(200);
    }
    return afterWrite(serializer_.writeFirstBody(count));
}

std::int64_t ReplyWriter::sendFile(int fd, std::int64_t offset, std::int64_t length) {
    return appendRegion(fd, nullptr, offset, length);
}

std::int64_t ReplyWriter::sendFile(UniqueFd fd, std::int64_t offset, std::int64_t length) {
    return appendRegion(fd.get(), &fd, offset, length);
}

std::int64_t ReplyWriter::appendRegion(int fd, UniqueFd* own, std::int64_t offset,
                                       std::int64_t length) {
    if (!serializer_.begun()) {
        writeHeader(200);
    }
    ReplySerializer::Region region = serializer_.region(length);
    switch (region.way) {
    // Nothing is read or sent here, yet the length is reported as taken. An owned descriptor stays
    // in sendFile's parameter and closes with it.
    case ReplySerializer::Region::Way::counted:
        return region.length;
    case ReplySerializer::Region::Way::read: {
        auto want = static_cast<std::size_t>(region.length);
        // If 600 of 1000 wanted bytes arrive, the serializer and the caller are both told 600.
        std::size_t got = readFully(fd, serializer_.readRoom(want), want, offset);
        serializer_.readDone(got);
        if (serializer_.hasStaged()) {
            forward();
        }
        return static_cast<std::int64_t>(got);
    }
    case ReplySerializer::Region::Way::sendFile:
        break;
    }
    // What is staged must enter the queue before the region, or file bytes would overtake it.
    forward();
    if (serializer_.failed()) {
        return 0;
    }
    std::int64_t taken = own != nullptr ? output_->writeFile(std::move(*own), offset, region.length)
                                        : output_->writeFile(fd, offset, region.length);
    // The queue's -1 reaches the caller as 0; the failure itself is kept in the serializer.
    if (taken < 0) {
        serializer_.connectionFailed();
        return 0;
    }
    serializer_.fileTaken(taken);
    return taken;
}

void ReplyWriter::writeFrom(std::unique_ptr<BodySource> source) {
    if (!serializer_.begun()) {
        writeHeader(200);
    }
    ReplySerializer::Source plan = serializer_.source();
    switch (plan.way) {
    case ReplySerializer::Source::Way::dropped:
        return;
    case ReplySerializer::Source::Way::pulledNow:
        // The qualified call runs the base class's version; an unqualified one would come straight
        // back here.
        ResponseWriter::writeFrom(std::move(source));
        return;
    case ReplySerializer::Source::Way::queued:
        break;
    }
    // The source goes in first: the staged head is then kept behind it and
    // leaves with its first pieces.
    output_->writeFrom(std::move(source), plan.length);
    forward();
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
    if (!serializer_.begun()) {
        writeHeader(200);
    }
    serializer_.finish();
    return serializer_.outcome();
}

} // namespace dirserve::http
