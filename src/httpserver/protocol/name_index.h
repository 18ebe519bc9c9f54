// The lookup of a header name among a few known ones, worked out at compile
// time from a table of numbered names: the checks a table must pass, the
// quick filters (the lengths and first letters of its names) and the index
// that finds a name by its length and one letter and confirms it by a
// comparison that ignores letter case. The tables themselves are in
// header_names.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/byte_scan.h"

namespace dirserve::http {

// A name as a table lists it: its number and its canonical text.
struct NumberedName {
    std::uint8_t number;
    std::string_view text;

    template <typename Id>
    constexpr NumberedName(Id id, std::string_view name)
        : number(static_cast<std::uint8_t>(id)), text(name) {}
};

// The longest name a table may hold: three words.
inline constexpr std::size_t kMaxKnownNameLength = 24;

namespace name_index_detail {

constexpr bool letterOrDash(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// What a byte contributes to the letter that tells names apart: its low five
// bits, the same for both cases of a letter.
constexpr std::size_t letterKey(char c) {
    return static_cast<unsigned char>(c) & 0x1fU;
}

} // namespace name_index_detail

// The checks of a table that the index below relies on.

// The names are numbered first, first + 1, ... in the order listed, so that
// a number is also where its name stands.
template <std::size_t N>
constexpr bool numberedInOrder(const NumberedName (&table)[N], std::uint8_t first) {
    for (std::size_t i = 0; i < N; ++i) {
        if (static_cast<std::size_t>(table[i].number) != first + i) {
            return false;
        }
    }
    return true;
}

// Every name is of 4 to kMaxKnownNameLength bytes, all ASCII letters or
// "-": the comparison reads it as two to three overlapping words, and the
// case bit set on its letters makes it ignore their case and nothing else.
template <std::size_t N> constexpr bool lettersAndDashes(const NumberedName (&table)[N]) {
    for (const NumberedName& e : table) {
        if (e.text.size() < 4 || e.text.size() > kMaxKnownNameLength) {
            return false;
        }
        for (char c : e.text) {
            if (!name_index_detail::letterOrDash(c)) {
                return false;
            }
        }
    }
    return true;
}

// The position, among the names of length n, of the first byte in which all
// of them differ on their low five bits; n when there is none (no name, one
// name is told at 0).
template <std::size_t N>
constexpr std::size_t tellingPosition(const NumberedName (&table)[N], std::size_t n) {
    for (std::size_t at = 0; at < n; ++at) {
        bool apart = true;
        for (std::size_t i = 0; i < N; ++i) {
            for (std::size_t j = i + 1; j < N; ++j) {
                if (table[i].text.size() == n && table[j].text.size() == n &&
                    name_index_detail::letterKey(table[i].text[at]) ==
                        name_index_detail::letterKey(table[j].text[at])) {
                    apart = false;
                }
            }
        }
        if (apart) {
            return at;
        }
    }
    return n;
}

// The names of each length are told apart by one byte.
template <std::size_t N> constexpr bool toldApartByOneLetter(const NumberedName (&table)[N]) {
    for (std::size_t n = 1; n <= kMaxKnownNameLength; ++n) {
        if (tellingPosition(table, n) == n) {
            return false;
        }
    }
    return true;
}

// The names in ascending byte order.
template <std::size_t N> constexpr bool inByteOrder(const NumberedName (&table)[N]) {
    for (std::size_t i = 1; i < N; ++i) {
        if (!(table[i - 1].text < table[i].text)) {
            return false;
        }
    }
    return true;
}

// The length of the longest name.
template <std::size_t N> constexpr std::size_t longestName(const NumberedName (&table)[N]) {
    std::size_t longest = 0;
    for (const NumberedName& e : table) {
        longest = e.text.size() > longest ? e.text.size() : longest;
    }
    return longest;
}

// The names of a table that passes the checks above, found by text. A text
// is looked up in three steps: its length must be one of the names' (one
// bit in a mask); the byte at the position that tells the names of that
// length apart picks the one name it can be; a comparison of the whole text
// with that name, letter case ignored, confirms it.
template <std::size_t N> class NameIndex {
  public:
    static constexpr std::uint8_t kNone = 0xff;

    consteval explicit NameIndex(const NumberedName (&table)[N]) {
        for (std::size_t i = 0; i < N; ++i) {
            const std::string_view text = table[i].text;
            const std::size_t n = text.size();
            lengths |= std::uint64_t{1} << n;
            firstLetters |= std::uint32_t{1} << name_index_detail::letterKey(text[0]);
            Bucket& b = buckets_[n];
            b.at = static_cast<std::uint8_t>(tellingPosition(table, n));
            b.byLetter[name_index_detail::letterKey(text[b.at])] =
                static_cast<std::uint8_t>(table[i].number + 1);
            names_[i] = Name(table[i].number, text);
        }
        first_ = table[0].number;
    }

    // The number of the name text is, letter case ignored; kNone for any
    // other text.
    std::uint8_t find(std::string_view text) const {
        const std::uint8_t number = candidate(text);
        return number != kNone && is(number, text) ? number : kNone;
    }

    // The two steps of find apart, for a caller that acts on each name in a
    // case of its own, where the name compared with is a constant: the
    // number of the one name text can be (kNone when none), and whether
    // text is the name of that number.
    std::uint8_t candidate(std::string_view text) const {
        const std::size_t n = text.size();
        if (n > kMaxKnownNameLength || (lengths >> n & 1U) == 0) {
            return kNone;
        }
        const Bucket& b = buckets_[n];
        // 0, no name, turns into kNone.
        return static_cast<std::uint8_t>(b.byLetter[name_index_detail::letterKey(text[b.at])] - 1);
    }
    bool is(std::uint8_t number, std::string_view text) const {
        return names_[number - first_].is(text);
    }
    // The same for a number known when compiling, as a case is: the name's
    // words are then constants in the code.
    template <const NameIndex& index, std::uint8_t number> static bool is(std::string_view text) {
        constexpr Name name = index.names_[number - index.first_];
        return name.is(text);
    }

    // One bit for each length of a name (all below 64), and one for each
    // first letter's low five bits (either case): a text missing from either
    // is none of the names.
    std::uint64_t lengths = 0;
    std::uint32_t firstLetters = 0;

  private:
    // A name as the comparison reads it: up to three words of the text, at
    // the offsets given (eight bytes each, or four for a name of under
    // eight), each with the case bit set in its letters' lanes, and those
    // bits.
    struct Name {
        std::uint8_t number = kNone;
        std::uint8_t length = 0;
        std::uint8_t at[3] = {};
        std::uint64_t folded[3] = {};
        std::uint64_t caseBits[3] = {};

        constexpr Name() = default;
        constexpr Name(std::uint8_t id, std::string_view text)
            : number(id), length(static_cast<std::uint8_t>(text.size())) {
            const std::size_t n = text.size();
            const std::size_t w = n >= 8 ? 8 : 4;
            // The first word, the last, and between them the middle one of a
            // name longer than two words (else the last again).
            const std::size_t offsets[3] = {0, n > 2 * w ? w : n - w, n - w};
            for (std::size_t k = 0; k < 3; ++k) {
                const std::string_view part = text.substr(offsets[k], w);
                at[k] = static_cast<std::uint8_t>(offsets[k]);
                caseBits[k] = byte_scan::caseBitsOf(part);
                folded[k] = byte_scan::wordOf(part) | caseBits[k];
            }
        }

        // Whether text is the name, any letter in either case: a lane of a
        // letter matches just its two cases once the case bit is set, any
        // other lane just itself.
        bool is(std::string_view text) const {
            if (text.size() != length) {
                return false;
            }
            const char* p = text.data();
            auto differs = [&](std::size_t k, std::uint64_t word) {
                return (word | caseBits[k]) ^ folded[k];
            };
            if (length >= 8) {
                return (differs(0, byte_scan::load(p + at[0])) |
                        differs(1, byte_scan::load(p + at[1])) |
                        differs(2, byte_scan::load(p + at[2]))) == 0;
            }
            return (differs(0, byte_scan::load4(p + at[0])) |
                    differs(2, byte_scan::load4(p + at[2]))) == 0;
        }
    };

    // The names of one length: where the byte that tells them apart is, and
    // for each value of its low five bits the number of the name plus one
    // (0: no name).
    struct Bucket {
        std::uint8_t at = 0;
        std::uint8_t byLetter[32] = {};
    };

    Bucket buckets_[kMaxKnownNameLength + 1] = {};
    Name names_[N] = {};
    // The number of the first name (the names are numbered in order).
    std::uint8_t first_ = 0;
};

} // namespace dirserve::http
