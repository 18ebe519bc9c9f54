// Failure values that carry their message text, and results that hold either
// a value or such a failure.
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace dirserve {

// A failure with its message text, and the system error number behind it
// (0 when no system call failed).
class Error {
  public:
    explicit Error(std::string message, int errnoValue = 0)
        : message_(std::move(message)), errno_(errnoValue) {}

    const std::string& message() const { return message_; }
    int errnoValue() const { return errno_; }

    // The same failure with context put in front: "context: message" when the
    // context is given without its own separator, so callers pass the whole
    // prefix, e.g. wrap("error checking port 8000: ").
    Error wrap(std::string_view prefix) const {
        std::string text;
        text.reserve(prefix.size() + message_.size());
        text.append(prefix);
        text.append(message_);
        return Error(std::move(text), errno_);
    }

  private:
    std::string message_;
    int errno_;
};

// The system's lower-case text for an error number ("address already in use"),
// or "errno N" when the system has none.
std::string systemErrorText(int errnoValue);

// "call: text" for a failed system call, carrying the error number.
Error systemError(std::string_view call, int errnoValue);

template <class T> class [[nodiscard]] Result {
  public:
    Result(T value) : state_(std::move(value)) {}
    Result(Error error) : state_(std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(state_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(state_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(state_));
    }
    const Error& error() const {
        assert(!ok());
        return std::get<1>(state_);
    }

  private:
    std::variant<T, Error> state_;
};

struct Ok {};

template <> class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Ok) {}
    Result(Error error) : state_(std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }
    const Error& error() const {
        assert(!ok());
        return std::get<1>(state_);
    }

  private:
    std::variant<std::monostate, Error> state_;
};

} // namespace dirserve
