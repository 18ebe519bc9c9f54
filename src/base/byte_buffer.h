// A growable byte buffer whose storage is kept across uses, so that a
// connection's buffers stop allocating once they have reached their working
// size. Unlike std::string, room is handed out without being zero-filled.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace dirserve {

class ByteBuffer {
  public:
    const char* data() const { return data_.get(); }
    char* data() { return data_.get(); }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return {data_.get(), size_}; }
    void clear() { size_ = 0; }

    void append(std::string_view bytes) {
        if (bytes.empty()) {
            return;
        }
        std::memcpy(room(bytes.size()), bytes.data(), bytes.size());
        size_ += bytes.size();
    }
    void push(char c) {
        *room(1) = c;
        ++size_;
    }
    // At least n writable bytes after the contents; commit what was written.
    char* room(std::size_t n) {
        if (capacity_ - size_ < n) {
            grow(size_ + n);
        }
        return data_.get() + size_;
    }
    void commit(std::size_t n) { size_ += n; }
    // Holds a copy of bytes in storage of just that size.
    void assignExact(std::string_view bytes) {
        data_.reset(bytes.empty() ? nullptr : new char[bytes.size()]);
        if (!bytes.empty()) {
            std::memcpy(data_.get(), bytes.data(), bytes.size());
        }
        size_ = capacity_ = bytes.size();
    }
    // Keeps only the first n bytes.
    void truncate(std::size_t n) { size_ = n < size_ ? n : size_; }
    // Exchanges contents and storage with other.
    void swap(ByteBuffer& other) noexcept {
        data_.swap(other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }
    // Drops the first n bytes, moving the rest to the front.
    void consume(std::size_t n) {
        if (n >= size_) {
            size_ = 0;
            return;
        }
        std::memmove(data_.get(), data_.get() + n, size_ - n);
        size_ -= n;
    }
    // Gives back storage beyond limit when the buffer is empty.
    void trim(std::size_t limit) {
        if (size_ == 0 && capacity_ > limit) {
            data_.reset();
            capacity_ = 0;
        }
    }
    // Gives back storage grown beyond limit once the contents fit in limit:
    // all of it when empty, otherwise all but limit bytes.
    void shrink(std::size_t limit) {
        if (capacity_ <= limit || size_ > limit) {
            return;
        }
        if (size_ == 0) {
            data_.reset();
            capacity_ = 0;
            return;
        }
        std::unique_ptr<char[]> smaller(new char[limit]);
        std::memcpy(smaller.get(), data_.get(), size_);
        data_ = std::move(smaller);
        capacity_ = limit;
    }

  private:
    void grow(std::size_t need) {
        std::size_t cap = capacity_ < 4096 ? 4096 : capacity_;
        while (cap < need) {
            cap *= 2;
        }
        std::unique_ptr<char[]> bigger(new char[cap]);
        if (size_ != 0) {
            std::memcpy(bigger.get(), data_.get(), size_);
        }
        data_ = std::move(bigger);
        capacity_ = cap;
    }

    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

} // namespace dirserve
