/*
 * Decodes a chunked body as a state machine that keeps its place in members between calls, so the
 * input may be split at any byte. feed runs the loop and hands the part of a size line after its
 * digits to lineStep, which picks the next state and says whether the byte is used up. The size
 * builds up in remaining_, which then counts down through the data; a size of zero leads to the
 * trailer instead. Body bytes are counted, not copied. Once done or failed, further calls consume
 * nothing.
 */
#include "httpserver/protocol/chunked_body.h"

#include "base/ascii.h"

namespace dirserve::http {

// For "5;a=b" CRLF, the ";" leads to extNameStart, "a" to extName, "=" to extValueStart and "b" to
// extToken. The CR is first left unread by extToken, then taken by lineRest, which moves on to
// sizeLf.
ChunkedBodyDecoder::State ChunkedBodyDecoder::lineStep(State state, char c, bool& take) {
    const bool blank = c == ' ' || c == '\t';
    take = true;
    switch (state) {
    case State::lineRest:
        // After the size, a name or a value: another extension or the end of
        // the line. A blank here must lead to a ";": "0 " then CRLF is not a
        // last chunk.
        if (c == ';') {
            return State::extNameStart;
        }
        if (blank) {
            return State::blankRest;
        }
        if (c == '\n') {
            take = false; // the line feed is taken in sizeLf
        }
        return c == '\r' || c == '\n' ? State::sizeLf : State::failed;
    case State::blankRest:
        if (c == ';') {
            return State::extNameStart;
        }
        return blank ? state : State::failed;
    case State::extNameStart:
        if (isTokenChar(c)) {
            return State::extName;
        }
        return blank ? state : State::failed;
    case State::extName:
        if (isTokenChar(c)) {
            return state;
        }
        if (blank) {
            return State::extNameBlank;
        }
        if (c == '=') {
            return State::extValueStart;
        }
        take = false; // a name without a value: what follows it is read there
        return State::lineRest;
    case State::extNameBlank:
        if (c == '=') {
            return State::extValueStart;
        }
        if (c == ';') {
            return State::extNameStart;
        }
        // Blanks after a name must lead to "=" or ";", so "5;a " then CRLF fails here.
        return blank ? state : State::failed;
    case State::extValueStart:
        if (isTokenChar(c)) {
            return State::extToken;
        }
        if (c == '"') {
            return State::extQuoted;
        }
        // An empty value such as ";a=" then CRLF is refused: a token needs at least one byte,
        // while a quoted string may be empty.
        return blank ? state : State::failed;
    case State::extToken:
        if (isTokenChar(c)) {
            return state;
        }
        take = false;
        return State::lineRest;
    case State::extQuoted:
        // qdtext: a tab, a blank, or any byte but a control, '"' or '\\'.
        if (c == '"') {
            return State::lineRest;
        }
        if (c == '\\') {
            return State::extQuotedPair;
        }
        return isControl(c) && c != '\t' ? State::failed : state;
    case State::extQuotedPair:
        // The escaped byte is passed over whatever it is, a quote included, so \" does not end the
        // string.
        return isControl(c) && c != '\t' ? State::failed : State::extQuoted;
    default:
        return State::failed;
    }
}

ChunkedBodyDecoder::Step ChunkedBodyDecoder::feed(std::string_view input) {
    // Longest chunk-size or trailer line accepted.
    constexpr std::size_t kMaxLine = 4096;
    Step step;
    std::size_t i = 0;
    // A byte the grammar refuses is not counted in consumed; one that overruns a line limit is, as
    // i has moved past it by then.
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
    // Some steps change state without moving i. The state they lead to then takes that same byte,
    // passes it on once more or fails, so the loop cannot stall.
    while (i < input.size() && state_ != State::done && state_ != State::failed) {
        char c = input[i];
        switch (state_) {
        case State::size: {
            int v = hexValue(c);
            if (v >= 0) {
                // Keeps the shift by one digit from overflowing: the largest value let through,
                // 2^59-1, grows to at most 2^63-1. "8000000000000000" therefore fails at its
                // sixteenth digit.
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
            // remaining_ is 0 both for "0" and for no digits at all; this flag tells them apart,
            // so an empty size line is not read as the last chunk.
            if (!sawDigit_) {
                return failNow();
            }
            state_ = State::lineRest;
            break;
        }
        case State::lineRest:
        case State::blankRest:
        case State::extNameStart:
        case State::extName:
        case State::extNameBlank:
        case State::extValueStart:
        case State::extToken:
        case State::extQuoted:
        case State::extQuotedPair: {
            bool take = true;
            state_ = lineStep(state_, c, take);
            // Extension bytes share the limit with the digits before them; a byte left for the
            // next state is counted when that state takes it.
            if (state_ == State::failed || (take && !takeLineByte())) {
                return failNow();
            }
            break;
        }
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
            // With 10 bytes remaining and 4 received, 4 are taken and the next call goes on with
            // 6. With more input than remaining, the rest is left for dataCr.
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
            // Data must be followed by exactly CR LF; a bare LF, accepted after a size line, fails
            // here.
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
            // remaining_ is 0 again at this point, so the next size adds up from zero without a
            // reset.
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
                // The byte is left unread, so that trailerLine counts it as the first of its line.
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
    // After the end of the body this can be less than the input size; the bytes beyond it are left
    // to the caller.
    step.consumed = i;
    return step;
}

} // namespace dirserve::http
