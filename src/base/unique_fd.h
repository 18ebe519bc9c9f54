// Move-only owner of a file descriptor.
#pragma once

#include <unistd.h>

#include <utility>

#include "base/system_calls.h"

namespace dirserve {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }

    int release() { return std::exchange(fd_, -1); }

    // Closes the descriptor held so far and takes fd. Returns close's result
    // (0 when nothing was held).
    int reset(int fd = -1) {
        int rc = 0;
        if (fd_ >= 0) {
            rc = sys::close(fd_);
        }
        fd_ = fd;
        return rc;
    }

  private:
    int fd_ = -1;
};

} // namespace dirserve
