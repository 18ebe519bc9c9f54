/*
 * Classifies characters, trims white space and converts numbers without locale or allocation. The
 * functions share no state, and bad input shows in the return value (-1, false or nullopt).
 */
#include "base/ascii.h"

#include <algorithm>
#include <cassert>
#include <charconv>

namespace dirserve {

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool isMimeTokenChar(char c) {
    // Where char is signed, a byte from 0x80 up would be negative; unsigned, it fails the upper
    // bound.
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x21 && byte <= 0x7E &&
           std::string_view("()<>@,;:\\/[]?=\"").find(c) == std::string_view::npos;
}

// The result points into the caller's bytes. Text that is all white space is emptied by the first
// loop.
std::string_view trimListSpace(std::string_view text) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && isSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::optional<std::uint64_t> parseDecimalLength(std::string_view text, std::size_t maxDigits) {
    // Nineteen nines are below 2^64, so the sum cannot wrap; twenty digits could.
    assert(maxDigits <= 19);
    // Leading zeros count as digits: "007" is refused when maxDigits is 2.
    if (text.empty() || text.size() > maxDigits) {
        return std::nullopt;
    }
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

std::size_t writeDecimal(std::uint64_t v, char* out) {
    // The library's conversion counts the digits first and writes two at a
    // time, from the end.
    return static_cast<std::size_t>(std::to_chars(out, out + kMaxDecimalLength, v).ptr - out);
}

} // namespace dirserve
