/*
 * Decodes a chunked message body incrementally, measuring it rather than storing it. The state,
 * the size still to come and the line length live in the decoder, so input may be split at any
 * byte between calls. A chunk goes through its size line, optional extensions, data and closing
 * line end, then back to the next size; a size of zero leads to the trailer lines and a blank line
 * instead. A caller such as the body discard code uses the consumed count to learn where the body
 * ends within its input.
 */
#include "httpserver/chunked_body.h"

#include "base/ascii.h"

namespace dirserve::http {

// Returns how many bytes of this input were used and how many of those were chunk data. Empty
// input changes nothing, and once the decoder is done or failed further calls consume nothing.
ChunkedBodyDecoder::Step ChunkedBodyDecoder::feed(std::string_view input) {
    // Longest chunk-size or trailer line accepted.
    constexpr std::size_t kMaxLine = 4096;
    Step step;
    std::size_t i = 0;
    // Data counted earlier in this call stays in the step, and the failed state persists into
    // later calls.
    auto failNow = [&] {
        state_ = State::failed;
        step.consumed = i;
        return step;
    };
    // Takes one byte of the chunk-size line; every byte before its line feed
    // counts towards the limit, so no run of zeros or blanks is endless.
    auto takeLineByte = [&] {
        ++i;
        return ++lineLength_ <= kMaxLine;
    };
    auto isBlank = [](char b) { return b == ' ' || b == '\t'; };
    // Stopping at done leaves the bytes after the body unconsumed; they may belong to the next
    // request.
    while (i < input.size() && state_ != State::done && state_ != State::failed) {
        char c = input[i];
        switch (state_) {
        case State::size: {
            int v = hexValue(c);
            if (v >= 0) {
                // Checked before multiplying: the largest value let through, 2^59 - 1, becomes at
                // most 2^63 - 1 with one more digit, so the size cannot wrap around.
                if (remaining_ > (UINT64_MAX >> 5)) {
                    return failNow();
                }
                remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(v);
                sawDigit_ = true;
                if (!takeLineByte()) {
                    return failNow();
                }
                break;
            }
            // A size line needs at least one digit, so an empty line or a leading blank or
            // semicolon fails here.
            if (!sawDigit_) {
                return failNow();
            }
            // The byte is not consumed; lineRest examines it again. In "4;a=b" the semicolon ends
            // the size and then opens the extension.
            state_ = State::lineRest;
            break;
        }
        case State::lineRest:
            // After the size, a name or a value: another extension or the end
            // of the line. A blank here must lead to a ";": "0 " then CRLF is
            // not a last chunk.
            if (c == ';') {
                state_ = State::extNameStart;
            } else if (isBlank(c)) {
                state_ = State::blankRest;
            } else if (c == '\r') {
                state_ = State::sizeLf;
            } else if (c == '\n') {
                state_ = State::sizeLf;
                break; // the line feed is taken there
            } else {
                return failNow();
            }
            if (!takeLineByte()) {
                return failNow();
            }
            break;
        case State::blankRest:
            if (c == ';') {
                state_ = State::extNameStart;
            } else if (!isBlank(c)) {
                return failNow();
            }
            if (!takeLineByte()) {
                return failNow();
            }
            break;
        case State::extNameStart:
            if (isTokenChar(c)) {
                state_ = State::extName;
                break;
            }
            if (!isBlank(c) || !takeLineByte()) {
                return failNow();
            }
            break;
        case State::extName:
            if (isBlank(c)) {
                state_ = State::extNameBlank;
            } else if (c == '=') {
                state_ = State::extValueStart;
            } else if (!isTokenChar(c)) {
                // The byte that ended the name is left for lineRest, which accepts a semicolon or
                // a line end and rejects the rest.
                state_ = State::lineRest; // a name without a value
                break;
            }
            if (!takeLineByte()) {
                return failNow();
            }
            break;
        case State::extNameBlank:
            if (c == '=') {
                state_ = State::extValueStart;
            } else if (c == ';') {
                state_ = State::extNameStart;
            } else if (!isBlank(c)) {
                return failNow();
            }
            if (!takeLineByte()) {
                return failNow();
            }
            break;
        case State::extValueStart:
            if (isTokenChar(c)) {
                state_ = State::extToken;
                break;
            }
            if (c == '"') {
                state_ = State::extQuoted;
            } else if (!isBlank(c)) {
                return failNow();
            }
            if (!takeLineByte()) {
                return failNow();
            }
            break;
        case State::extToken:
            if (!isTokenChar(c)) {
                state_ = State::lineRest;
                break;
            }
            if (!takeLineByte()) {
                return failNow();
            }
            break;
        case State::extQuoted:
            // qdtext is a tab, a blank, or any byte but a control, '"' or '\'.
            if (c == '"') {
                state_ = State::lineRest;
            } else if (c == '\\') {
                state_ = State::extQuotedPair;
            } else if (isControl(c) && c != '\t') {
                return failNow();
            }
            if (!takeLineByte()) {
                return failNow();
            }
            break;
        // The byte after a backslash is taken literally, so an escaped quote does not close the
        // string.
        case State::extQuotedPair:
            if ((isControl(c) && c != '\t') || !takeLineByte()) {
                return failNow();
            }
            state_ = State::extQuoted;
            break;
        case State::sizeLf:
            if (c != '\n') {
                return failNow();
            }
            ++i;
            lineLength_ = 0;
            sawDigit_ = false;
            // Resetting the length and digit flag readies them for the next size line. A zero size
            // has no data or data line end, so it goes straight to the trailer.
            state_ = remaining_ == 0 ? State::trailerStart : State::data;
            break;
        case State::data: {
            std::size_t take = input.size() - i;
            // Compared in 64 bits before narrowing, so a chunk larger than size_t can hold is
            // still taken piece by piece. With 10 bytes left and 4 available, 4 are taken and 6
            // remain for the next call.
            if (take > remaining_) {
                take = static_cast<std::size_t>(remaining_);
            }
            i += take;
            step.dataBytes += take;
            remaining_ -= take;
            if (remaining_ == 0) {
                // The remaining count is now zero, which the next chunk's digits rely on as their
                // starting value.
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
                // The first byte of a trailer line is left for trailerLine to count, and the limit
                // starts afresh for this line.
                lineLength_ = 0;
                state_ = State::trailerLine;
            }
            break;
        case State::trailerLine:
            ++i;
            // Trailer content is skipped unchecked; only the line feed matters, returning to
            // trailerStart to test for the blank line that ends the body.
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
