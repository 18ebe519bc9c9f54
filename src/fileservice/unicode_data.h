// Character data of the Unicode Character Database, generated into
// unicode_data.cpp by scripts/gen-unicode-data.
#pragma once

#include <span>
#include <string_view>

namespace dirserve::fileservice::unicode {

struct CodeRange {
    char32_t first;
    char32_t last; // inclusive
};

struct LowerMapping {
    char32_t from;
    char32_t to;
};

// The version of the Unicode Standard the tables were generated from.
extern const std::string_view kUnicodeVersion;
// The code points with the White_Space property, as ascending ranges.
extern const std::span<const CodeRange> kWhiteSpace;
// The simple lower-case mapping, ascending by `from`; unlisted code points map
// to themselves.
extern const std::span<const LowerMapping> kSimpleLowercase;

} // namespace dirserve::fileservice::unicode
