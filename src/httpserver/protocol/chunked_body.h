// Reading of chunked request bodies (RFC 9112 section 7.1), incrementally
// over byte views as they arrive: nothing is read from a socket here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dirserve::http {

// Incremental reader of a chunked request body (RFC 9112 section 7.1).
// A chunk-size line must follow the grammar exactly:
//   1*HEXDIG *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] )
// then CRLF or a bare LF; BWS is spaces and tabs. Anything else fails the
// body, since a peer that reads a looser line differently would disagree on
// where the body ends. Chunk extensions and trailer fields are skipped.
class ChunkedBodyDecoder {
  public:
    struct Step {
        std::size_t consumed = 0;  // bytes of input used
        std::size_t dataBytes = 0; // how many of them were body data
    };

    // Consumes input up to the end of the body or an error.
    Step feed(std::string_view input);
    bool done() const { return state_ == State::done; }
    bool failed() const { return state_ == State::failed; }

  private:
    enum class State {
        size,          // the hex digits of the chunk size
        lineRest,      // after the size or an extension: ";", a blank or the line end
        blankRest,     // after a blank there: only more blanks or ";"
        extNameStart,  // after ";": blanks, then the name
        extName,       // in the name
        extNameBlank,  // blanks after the name: "=" or ";" must follow
        extValueStart, // after "=": blanks, then a token or a quoted string
        extToken,      // in a token value
        extQuoted,     // in a quoted-string value
        extQuotedPair, // after a backslash in it
        sizeLf,
        data,
        dataCr,
        dataLf,
        trailerStart,
        trailerLine,
        trailerEndLf,
        done,
        failed
    };
    // Where a byte of the chunk-size line after its digits leads (failed: it
    // is not in the grammar); take is cleared when the byte is left for the
    // next state to read.
    static State lineStep(State state, char c, bool& take);

    State state_ = State::size;
    std::uint64_t remaining_ = 0;
    std::size_t lineLength_ = 0;
    bool sawDigit_ = false;
};

} // namespace dirserve::http
