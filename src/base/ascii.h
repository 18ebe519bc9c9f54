// The ASCII character classes and small text readers that header values,
// request heads and the system's media tables are read with. Letter case and
// digits are ASCII only: no locale is consulted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace dirserve {

namespace ascii_detail {

// One bit per class for each byte value, so that a class test is one load.
enum : unsigned char { kAlnum = 1, kControl = 2, kToken = 4, kBlank = 8 };

constexpr unsigned char classesOf(unsigned char c) {
    unsigned char k = 0;
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum) {
        k |= kAlnum | kToken;
    }
    if (c < 0x20 || c == 0x7f) {
        k |= kControl;
    }
    if (c != 0 &&
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) {
        k |= kToken;
    }
    if (c == ' ' || c == '\t') {
        k |= kBlank;
    }
    return k;
}

struct ClassTable {
    unsigned char bits[256];
    constexpr ClassTable() : bits() {
        for (int c = 0; c < 256; ++c) {
            bits[c] = classesOf(static_cast<unsigned char>(c));
        }
    }
};

inline constexpr ClassTable kClasses;

inline bool has(char c, unsigned char k) {
    return (kClasses.bits[static_cast<unsigned char>(c)] & k) != 0;
}

inline char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace ascii_detail

// An ASCII letter or digit.
inline bool isAlnum(char c) {
    return ascii_detail::has(c, ascii_detail::kAlnum);
}

// A control character: below 0x20, or DEL.
inline bool isControl(char c) {
    return ascii_detail::has(c, ascii_detail::kControl);
}

// The value of a hexadecimal digit (either letter case), or -1.
int hexValue(char c);

// A character of an HTTP token (RFC 9110 section 5.6.2: letters, digits and
// !#$%&'*+-.^_`|~).
inline bool isTokenChar(char c) {
    return ascii_detail::has(c, ascii_detail::kToken);
}
// A non-empty run of HTTP token characters.
inline bool isToken(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (!isTokenChar(c)) {
            return false;
        }
    }
    return true;
}

// A character of a MIME token (RFC 2045 section 5.1): printable ASCII other
// than the specials ()<>@,;:\"/[]?= and the blank. Wider than the HTTP token:
// braces belong to it.
bool isMimeTokenChar(char c);

// text without leading and trailing blanks and tabs, as header values are read.
inline std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && ascii_detail::has(text.front(), ascii_detail::kBlank)) {
        text.remove_prefix(1);
    }
    while (!text.empty() && ascii_detail::has(text.back(), ascii_detail::kBlank)) {
        text.remove_suffix(1);
    }
    return text;
}

// text without spaces, tabs, carriage returns and line feeds at either end,
// the white space that list headers allow around their elements.
std::string_view trimListSpace(std::string_view text);

// ASCII case-insensitive comparison, as header names are compared.
inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i] && ascii_detail::lower(a[i]) != ascii_detail::lower(b[i])) {
            return false;
        }
    }
    return true;
}

// A decimal length of at most maxDigits digits and nothing else (no sign, no
// blanks); nullopt otherwise. maxDigits is at most 19, so the value always
// fits.
std::optional<std::uint64_t> parseDecimalLength(std::string_view text, std::size_t maxDigits);

// Writes v in decimal, without sign or padding, into out, which holds at
// least kMaxDecimalLength bytes; returns the number of digits.
inline constexpr std::size_t kMaxDecimalLength = 20;
std::size_t writeDecimal(std::uint64_t v, char* out);

} // namespace dirserve
