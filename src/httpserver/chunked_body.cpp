#include "httpserver/chunked_body.h"

#include "base/ascii.h"

namespace dirserve::http {

ChunkedBodyDecoder::Step ChunkedBodyDecoder::feed(std::string_view input) {
    // Longest chunk-size or trailer line accepted.
    constexpr std::size_t kMaxLine = 4096;
    Step step;
    std::size_t i = 0;
    auto failNow = [&] {
        state_ = State::failed;
        step.consumed = i;
        return step;
    };
    while (i < input.size() && state_ != State::done && state_ != State::failed) {
        char c = input[i];
        switch (state_) {
        case State::size: {
            int v = hexValue(c);
            if (v >= 0) {
                if (remaining_ > (UINT64_MAX >> 5)) {
                    return failNow();
                }
                remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(v);
                sawDigit_ = true;
                ++i;
                break;
            }
            if (!sawDigit_) {
                return failNow();
            }
            state_ = State::sizeTail;
            break;
        }
        case State::sizeTail:
            if (c == ' ' || c == '\t') {
                ++i;
            } else if (c == ';') {
                state_ = State::extension;
                ++i;
            } else if (c == '\r') {
                state_ = State::sizeLf;
                ++i;
            } else if (c == '\n') {
                state_ = State::sizeLf;
            } else {
                return failNow();
            }
            break;
        case State::extension:
            if (c == '\n') {
                state_ = State::sizeLf;
                break;
            }
            if (isControl(c) && c != '\t' && c != '\r') {
                return failNow();
            }
            if (++lineLength_ > kMaxLine) {
                return failNow();
            }
            ++i;
            break;
        case State::sizeLf:
            if (c != '\n') {
                return failNow();
            }
            ++i;
            lineLength_ = 0;
            sawDigit_ = false;
            state_ = remaining_ == 0 ? State::trailerStart : State::data;
            break;
        case State::data: {
            std::size_t take = input.size() - i;
            if (take > remaining_) {
                take = static_cast<std::size_t>(remaining_);
            }
            i += take;
            step.dataBytes += take;
            remaining_ -= take;
            if (remaining_ == 0) {
                state_ = State::dataCr;
            }
            break;
        }
        case State::dataCr:
            if (c != '\r') {
                return failNow();
            }
            ++i;
            state_ = State::dataLf;
            break;
        case State::dataLf:
            if (c != '\n') {
                return failNow();
            }
            ++i;
            state_ = State::size;
            break;
        case State::trailerStart:
            if (c == '\r') {
                state_ = State::trailerEndLf;
                ++i;
            } else if (c == '\n') {
                state_ = State::done;
                ++i;
            } else {
                lineLength_ = 0;
                state_ = State::trailerLine;
            }
            break;
        case State::trailerLine:
            ++i;
            if (c == '\n') {
                state_ = State::trailerStart;
            } else if (++lineLength_ > kMaxLine) {
                return failNow();
            }
            break;
        case State::trailerEndLf:
            if (c != '\n') {
                return failNow();
            }
            ++i;
            state_ = State::done;
            break;
        case State::done:
        case State::failed:
            break;
        }
    }
    step.consumed = i;
    return step;
}

} // namespace dirserve::http
