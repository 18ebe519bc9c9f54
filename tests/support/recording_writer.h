// A ResponseWriter that records what a handler writes, for handler tests
// without a socket.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include "httpserver/http_server.h"

namespace dirserve::testing {

class RecordingWriter : public http::ResponseWriter {
  public:
    http::HeaderMap& headers() override { return headers_; }
    // The second the reply is made in: the clock's, unless one was set.
    std::int64_t replySecond() override {
        return replySecond_ ? *replySecond_ : http::ResponseWriter::replySecond();
    }
    void setReplySecond(std::int64_t second) { replySecond_ = second; }
    void writeHeader(int status) override {
        if (status_ == 0) {
            status_ = status;
            sentHeaders_ = headers_;
        }
    }
    bool write(std::string_view bytes) override {
        writeHeader(200);
        body_.append(bytes);
        return true;
    }
    std::int64_t sendFile(int fd, std::int64_t offset, std::int64_t length) override {
        writeHeader(200);
        std::int64_t done = 0;
        char buf[65536];
        while (done < length) {
            auto want = static_cast<std::size_t>(
                std::min<std::int64_t>(length - done, static_cast<std::int64_t>(sizeof buf)));
            ssize_t n = ::pread(fd, buf, want, offset + done);
            if (n <= 0) {
                break;
            }
            body_.append(buf, static_cast<std::size_t>(n));
            done += n;
        }
        return done;
    }

    int status() const { return status_; }
    // The headers as they stood when the status was sent.
    const http::HeaderMap& sentHeaders() const { return sentHeaders_; }
    std::string header(std::string_view name) const {
        // A missing header reads as an empty string; hasHeader tells the two apart.
        std::optional<std::string_view> v = sentHeaders_.get(name);
        return v ? std::string(*v) : std::string();
    }
    bool hasHeader(std::string_view name) const { return sentHeaders_.has(name); }
    const std::string& body() const { return body_; }

  private:
    std::optional<std::int64_t> replySecond_;
    http::HeaderMap headers_;
    http::HeaderMap sentHeaders_;
    int status_ = 0;
    std::string body_;
};

} // namespace dirserve::testing
