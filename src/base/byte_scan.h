// Bytes read as words, and the byte tests made eight bytes at a time on such
// words, for the short texts a request or reply head is made of: whether any
// byte of a text lies below or above a bound or equals a given value, and
// which byte is the first to. Each answer is exact (no false alarms). This is
// the one place where words are loaded from bytes, and where the tests on
// them are explained.
//
// How a test on eight bytes at once works, step by step:
//
// 1. Load. Eight bytes are read as one 64-bit word; on this (little-endian)
//    machine the byte at the lowest address is the lowest byte of the word,
//    so the lowest byte marked below is the first in the text.
// 2. Split. Each byte is a lane of its own: its top bit (kHighs) and its low
//    seven bits (w & ~kHighs).
// 3. Compare by adding. Adding c (at most 128) to every lane's low seven
//    bits gives at most 127 + 128 = 255, so no lane carries into the next,
//    and the lane's top bit is then set just when its low seven bits are at
//    least 128 - c: c = 128 - n tells "at least n", c = 127 - n "above n".
// 4. Compare for equality. A lane's low seven bits XOR b are 0 just when
//    they are b, so adding 127 to them sets the top bit just when they are
//    not b.
// 5. Mend the high bytes. A byte whose own top bit is set is above every
//    bound used here and equals none of the bytes looked for (all below
//    0x80): OR-ing w into a "passes" word, or AND-ing ~w into a "hits" word,
//    puts that lane right.
// 6. Keep the verdicts. The lanes' results are combined with &, | and ~,
//    and & kHighs keeps only their top bits, one verdict a lane.
// 7. Find the first. The lowest set bit of the verdicts is in the first
//    marked byte: countr_zero / 8 is its offset.
//
// wordHasBelow subtracts instead of adding (one step fewer): a lane may then
// borrow from the next, which can mark lanes after a hit but never before
// one, so it answers "any" exactly but not "which". Its argument is given
// with it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace dirserve {

namespace byte_scan {

static_assert(std::endian::native == std::endian::little,
              "the first byte of a text is the lowest byte of its word");

// A one in every lane, and every lane's top bit.
inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
// The bit that tells an ASCII letter's cases apart, in every lane.
inline constexpr std::uint64_t kCaseBits = kOnes * 0x20;

// The eight, four or two bytes at p as one word (step 1).
inline std::uint64_t load(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}
inline std::uint32_t load4(const char* p) {
    std::uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}
inline std::uint16_t load2(const char* p) {
    std::uint16_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// The bytes of a text of 1 to 8 bytes as one word, filled up with 0xff
// (which no test here looks for): overlapping loads, no loop.
inline std::uint64_t loadShort(const char* p, std::size_t n) {
    if (n >= 4) {
        return load4(p) | (static_cast<std::uint64_t>(load4(p + n - 4)) << 32);
    }
    auto at = [p](std::size_t i) {
        return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i]));
    };
    return at(0) | (at(n / 2) << 8) | (at(n - 1) << 16) | 0xffffffffff000000ULL;
}

// The word a text of up to eight bytes loads as, at compile time.
constexpr std::uint64_t wordOf(std::string_view text) {
    std::uint64_t w = 0;
    for (std::size_t i = text.size(); i-- > 0;) {
        w = w << 8 | static_cast<unsigned char>(text[i]);
    }
    return w;
}

// The lanes of the first n bytes of a word (n up to 8), all bits set.
constexpr std::uint64_t firstBytes(std::size_t n) {
    return n >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * n)) - 1;
}

// The byte at offset i of the text w was loaded from.
constexpr std::uint64_t byteAt(std::uint64_t w, std::size_t i) {
    return w >> (8 * i) & 0xff;
}

// The lane of the byte at offset i, all bits set.
constexpr std::uint64_t laneAt(std::size_t i) {
    return std::uint64_t{0xff} << (8 * i);
}

// The case bit in the lanes of the ASCII letters of a text of up to eight
// bytes, at compile time. With it set in a loaded word, the lanes of letters
// read the same in either case, and every other lane is left as sent: a
// comparison with wordOf(text) | caseBitsOf(text) then ignores the letters'
// case and nothing else.
constexpr std::uint64_t caseBitsOf(std::string_view text) {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            bits |= std::uint64_t{0x20} << (8 * i);
        }
    }
    return bits;
}

// Some byte of w is below n, for n at most 128. Where no byte is, nothing
// borrows, and a lane's top bit is set in w - n only for a byte of 0x80 or
// more, which ~w clears. Where some are, the first of them is not borrowed
// from, wraps to at least 0x100 - 128 and keeps its clear top bit in ~w.
constexpr bool wordHasBelow(std::uint64_t w, unsigned n) {
    return ((w - kOnes * n) & ~w & kHighs) != 0;
}

// Some byte of w is above n, for n below 128 (steps 3 and 5).
constexpr bool wordHasAbove(std::uint64_t w, unsigned n) {
    return ((((w & ~kHighs) + kOnes * (127 - n)) | w) & kHighs) != 0;
}

// Some byte of w equals b: the XOR makes that byte 0, the one below 1.
constexpr bool wordHas(std::uint64_t w, unsigned char b) {
    return wordHasBelow(w ^ (kOnes * b), 1);
}

} // namespace byte_scan

// The offset of the first of the n bytes at p that is below low (at most
// 128) or equals one of the given bytes (each below 0x80); n when none is.
// Whole words while they last, then byte by byte: nothing past p + n is
// read. Each lane passes when it is at least low (step 3) and none of the
// bytes (step 4); the high bytes pass (step 5); the first lane that does
// not is the answer (step 7).
template <typename... Bytes>
std::size_t firstByteBelowOrOf(const char* p, std::size_t n, unsigned low, Bytes... bytes) {
    using byte_scan::kHighs;
    using byte_scan::kOnes;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t w = byte_scan::load(p + i);
        const std::uint64_t low7 = w & ~kHighs;
        // The top bit of each lane that passes: at least low, and then none
        // of the bytes.
        std::uint64_t pass = low7 + kOnes * (0x80 - low);
        ((pass &= (low7 ^ kOnes * static_cast<unsigned char>(bytes)) + kOnes * 0x7f), ...);
        const std::uint64_t marks = ~(pass | w) & kHighs;
        if (marks != 0) {
            return i + static_cast<std::size_t>(std::countr_zero(marks)) / 8;
        }
    }
    for (; i < n; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (c < low || (... || (c == static_cast<unsigned char>(bytes)))) {
            return i;
        }
    }
    return n;
}

// The offset of the first of the n bytes at p that is below low (from 1 to
// 127) or DEL; n when none is. As firstByteBelowOrOf(p, n, low, 0x7f), one
// step a word fewer: adding 1 to a lane's low seven bits (at most 128, no
// carry out) and keeping seven bits of the sum turns DEL into 0 and every
// other byte b into b + 1, so "at least low + 1" (step 3) fails just for DEL
// and the bytes below low.
inline std::size_t firstByteBelowOrDel(const char* p, std::size_t n, unsigned low) {
    using byte_scan::kHighs;
    using byte_scan::kOnes;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t w = byte_scan::load(p + i);
        const std::uint64_t shifted = ((w & ~kHighs) + kOnes) & ~kHighs;
        const std::uint64_t marks = ~((shifted + kOnes * (0x7f - low)) | w) & kHighs;
        if (marks != 0) {
            return i + static_cast<std::size_t>(std::countr_zero(marks)) / 8;
        }
    }
    for (; i < n; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (c < low || c == 0x7f) {
            return i;
        }
    }
    return n;
}

// The length of the run of ASCII letters and "-" that starts the n bytes at
// p, as far as whole words reach: a run that goes on into the last n % 8
// bytes is cut short where they start, for the caller to go on byte by byte.
// A header name is mostly such a run. With the case bit set, a lane holds a
// letter just when it is at least "a" and not above "z" (step 3, sums of at
// most 127 + 31); "-" is told by step 4; the high bytes are no letters
// (step 5).
inline std::size_t letterRunLength(const char* p, std::size_t n) {
    using byte_scan::kCaseBits;
    using byte_scan::kHighs;
    using byte_scan::kOnes;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t w = byte_scan::load(p + i);
        const std::uint64_t low7 = w & ~kHighs;
        // The case bit set maps a byte onto "a" to "z" just when it is a
        // letter.
        const std::uint64_t folded = low7 | kCaseBits;
        const std::uint64_t letter =
            (folded + kOnes * (0x80 - 'a')) & ~(folded + kOnes * (0x7f - 'z'));
        const std::uint64_t dash = ~((low7 ^ kOnes * '-') + kOnes * 0x7f);
        const std::uint64_t other = ~((letter | dash) & ~w) & kHighs;
        if (other != 0) {
            return i + static_cast<std::size_t>(std::countr_zero(other)) / 8;
        }
    }
    return i;
}

// Whether some byte of text is below low (at most 128) or equals one of the
// given bytes (each below 0x80). Word by word, the last word overlapping
// the one before it.
template <typename... Bytes>
bool anyByteBelowOrOf(std::string_view text, unsigned low, Bytes... bytes) {
    auto hit = [&](std::uint64_t w) {
        return byte_scan::wordHasBelow(w, low) ||
               (... || byte_scan::wordHas(w, static_cast<unsigned char>(bytes)));
    };
    const char* p = text.data();
    std::size_t n = text.size();
    if (n == 0) {
        return false;
    }
    if (n < 8) {
        return hit(byte_scan::loadShort(p, n));
    }
    for (std::size_t i = 0; i + 8 < n; i += 8) {
        if (hit(byte_scan::load(p + i))) {
            return true;
        }
    }
    return hit(byte_scan::load(p + n - 8));
}

} // namespace dirserve
