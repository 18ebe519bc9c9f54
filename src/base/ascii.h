// The ASCII character classes and small text readers that header values,
// request heads and the system's media tables are read with. Letter case and
// digits are ASCII only: no locale is consulted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace dirserve {

// An ASCII letter or digit.
bool isAlnum(char c);

// A control character: below 0x20, or DEL.
bool isControl(char c);

// The value of a hexadecimal digit (either letter case), or -1.
int hexValue(char c);

// A character of an HTTP token (RFC 9110 section 5.6.2: letters, digits and
// !#$%&'*+-.^_`|~).
bool isTokenChar(char c);
// A non-empty run of HTTP token characters.
bool isToken(std::string_view text);

// A character of a MIME token (RFC 2045 section 5.1): printable ASCII other
// than the specials ()<>@,;:\"/[]?= and the blank. Wider than the HTTP token:
// braces belong to it.
bool isMimeTokenChar(char c);

// text without leading and trailing blanks and tabs, as header values are read.
std::string_view trimBlanks(std::string_view text);

// text without spaces, tabs, carriage returns and line feeds at either end,
// the white space that list headers allow around their elements.
std::string_view trimListSpace(std::string_view text);

// ASCII case-insensitive comparison, as header names are compared.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// A decimal length of at most maxDigits digits and nothing else (no sign, no
// blanks); nullopt otherwise. maxDigits is at most 19, so the value always
// fits.
std::optional<std::uint64_t> parseDecimalLength(std::string_view text, std::size_t maxDigits);

// Writes v in decimal, without sign or padding, into out, which holds at
// least kMaxDecimalLength bytes; returns the number of digits.
inline constexpr std::size_t kMaxDecimalLength = 20;
std::size_t writeDecimal(std::uint64_t v, char* out);

} // namespace dirserve
