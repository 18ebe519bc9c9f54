// UTF-8 text operations that follow the Unicode character data: decoding,
// the White_Space property and the simple lower-case mapping.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dirserve::fileservice::unicode {

// One character read from UTF-8 text. An ill-formed sequence (stray
// continuation byte, overlong form, surrogate, beyond U+10FFFF, truncated)
// reads as one invalid byte, so that callers can keep it unchanged.
struct DecodedChar {
    char32_t code = 0;    // meaningful only when valid
    std::size_t size = 1; // bytes consumed, at least 1
    bool valid = false;
};

// Decodes the character that starts at text[pos]; pos < text.size().
DecodedChar decodeUtf8(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of a valid code point.
void appendUtf8(std::string& out, char32_t code);

// Whether the code point has the White_Space property.
bool isWhiteSpace(char32_t code);

// The simple (one-to-one) lower-case mapping of a code point.
char32_t simpleLowercase(char32_t code);

// Text lower-cased character by character by the simple mapping: for pure
// ASCII only A-Z change; invalid bytes are copied unchanged.
std::string lowercase(std::string_view text);

} // namespace dirserve::fileservice::unicode
