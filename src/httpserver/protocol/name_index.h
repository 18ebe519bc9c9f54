// The lookup of a header name among a few known ones, worked out at compile
// time from the table of known names, which gives each name its number on
// each side (the request headers read, the reply headers with slots): the
// checks the table must pass, the quick filters (the lengths and first
// letters of a side's names) and the index that finds a name by its length
// and one letter and confirms it by a comparison that ignores letter case.
// The table itself is in header_names.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "base/byte_scan.h"

namespace dirserve::http {

// The sides of the exchange on which a name is known by number.
enum class Side : std::uint8_t { request, reply };

// A side on which a name has no number.
struct Unnumbered {};
inline constexpr Unnumbered kUnnumbered;

// A name as the table lists it: its canonical text and its number on each
// side (kNoNumber where it has none).
struct KnownName {
    static constexpr std::uint8_t kNoNumber = 0xff;

    std::string_view text;
    std::uint8_t numbers[2];

    template <typename RequestId, typename ReplyId>
    constexpr KnownName(std::string_view name, RequestId request, ReplyId reply)
        : text(name), numbers{numberOf(request), numberOf(reply)} {}

    constexpr std::uint8_t number(Side side) const {
        return numbers[static_cast<std::size_t>(side)];
    }

  private:
    template <typename Id> static constexpr std::uint8_t numberOf(Id id) {
        if constexpr (std::is_same_v<Id, Unnumbered>) {
            return kNoNumber;
        } else {
            return static_cast<std::uint8_t>(id);
        }
    }
};

// The longest name the table may hold: three words.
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

// The checks of the table that the index below and the users of the numbers
// rely on.

// The numbers of a side are first to first + count - 1, each on one name.
template <std::size_t N>
constexpr bool numberedOnce(const KnownName (&table)[N], Side side, std::size_t first,
                            std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t number = first; number < first + count; ++number) {
        std::size_t names = 0;
        for (const KnownName& e : table) {
            names += e.number(side) == number ? 1 : 0;
        }
        if (names != 1) {
            return false;
        }
        ++seen;
    }
    for (const KnownName& e : table) {
        seen -= e.number(side) != KnownName::kNoNumber ? 1 : 0;
    }
    return seen == 0;
}

// The names of a side, taken in the table's order, have rising numbers.
template <std::size_t N> constexpr bool numbersRise(const KnownName (&table)[N], Side side) {
    std::size_t last = 0;
    bool any = false;
    for (const KnownName& e : table) {
        if (e.number(side) == KnownName::kNoNumber) {
            continue;
        }
        if (any && e.number(side) <= last) {
            return false;
        }
        last = e.number(side);
        any = true;
    }
    return true;
}

// Every name is of 4 to kMaxKnownNameLength bytes, all ASCII letters or
// "-": the comparison reads it as two to three overlapping words, and the
// case bit set on its letters makes it ignore their case and nothing else.
template <std::size_t N> constexpr bool lettersAndDashes(const KnownName (&table)[N]) {
    for (const KnownName& e : table) {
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

// The position, among a side's names of length n, of the first byte in
// which all of them differ on their low five bits; n when there is none (no
// name or one name is told at 0).
template <std::size_t N>
constexpr std::size_t tellingPosition(const KnownName (&table)[N], Side side, std::size_t n) {
    auto counts = [&](const KnownName& e) {
        return e.text.size() == n && e.number(side) != KnownName::kNoNumber;
    };
    for (std::size_t at = 0; at < n; ++at) {
        bool apart = true;
        for (std::size_t i = 0; i < N; ++i) {
            for (std::size_t j = i + 1; j < N; ++j) {
                if (counts(table[i]) && counts(table[j]) &&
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

// A side's names of each length are told apart by one byte.
template <std::size_t N>
constexpr bool toldApartByOneLetter(const KnownName (&table)[N], Side side) {
    for (std::size_t n = 1; n <= kMaxKnownNameLength; ++n) {
        if (tellingPosition(table, side, n) == n) {
            return false;
        }
    }
    return true;
}

// The names in ascending byte order.
template <std::size_t N> constexpr bool inByteOrder(const KnownName (&table)[N]) {
    for (std::size_t i = 1; i < N; ++i) {
        if (!(table[i - 1].text < table[i].text)) {
            return false;
        }
    }
    return true;
}

// The length of the longest name of a side.
template <std::size_t N> constexpr std::size_t longestName(const KnownName (&table)[N], Side side) {
    std::size_t longest = 0;
    for (const KnownName& e : table) {
        if (e.number(side) != KnownName::kNoNumber && e.text.size() > longest) {
            longest = e.text.size();
        }
    }
    return longest;
}

// The names of one side of a table that passes the checks above, found by
// text. A text
// is looked up in three steps: its length must be one of the names' (one
// bit in a mask); the byte at the position that tells the names of that
// length apart picks the one name it can be; a comparison of the whole text
// with that name, letter case ignored, confirms it.
template <std::size_t N> class NameIndex {
  public:
    static constexpr std::uint8_t kNone = KnownName::kNoNumber;

    consteval NameIndex(const KnownName (&table)[N], Side side) {
        for (std::size_t i = 0; i < N; ++i) {
            const std::uint8_t number = table[i].number(side);
            if (number == kNone) {
                continue;
            }
            const std::string_view text = table[i].text;
            const std::size_t n = text.size();
            lengths |= std::uint64_t{1} << n;
            firstLetters |= std::uint32_t{1} << name_index_detail::letterKey(text[0]);
            Bucket& b = buckets_[n];
            b.at = static_cast<std::uint8_t>(tellingPosition(table, side, n));
            b.byLetter[name_index_detail::letterKey(text[b.at])] =
                static_cast<std::uint8_t>(number + 1);
            names_[number] = Name(number, static_cast<std::uint8_t>(i), text);
        }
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
    bool is(std::uint8_t number, std::string_view text) const { return names_[number].is(text); }
    // The same for a number known when compiling, as a case is: the name's
    // words are then constants in the code.
    template <const NameIndex& index, std::uint8_t number> static bool is(std::string_view text) {
        constexpr Name name = index.names_[number];
        return name.is(text);
    }

    // Where the name of number stands in the table.
    constexpr std::size_t rowOf(std::uint8_t number) const { return names_[number].row; }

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
        std::uint8_t row = 0;
        std::uint8_t length = 0;
        std::uint8_t at[3] = {};
        std::uint64_t folded[3] = {};
        std::uint64_t caseBits[3] = {};

        constexpr Name() = default;
        constexpr Name(std::uint8_t id, std::uint8_t place, std::string_view text)
            : number(id), row(place), length(static_cast<std::uint8_t>(text.size())) {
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
    // By number: the numbers of a side are below the number of names, as
    // numberedOnce checks from 0 or 1 on.
    Name names_[N + 1] = {};
};

} // namespace dirserve::http
