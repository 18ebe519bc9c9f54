// Byte tests eight bytes at a time, for the short texts a request or reply
// head is made of: whether any byte of a text lies below or above a bound or
// equals a given value, and which byte is the first to. Each answer is exact
// (no false alarms).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace dirserve {

namespace byte_scan {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

inline std::uint64_t load(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Some byte of w is below n, for n at most 128.
constexpr bool wordHasBelow(std::uint64_t w, unsigned n) {
    return ((w - kOnes * n) & ~w & kHighs) != 0;
}

// Some byte of w is above n, for n below 128: the low seven bits of a byte
// plus 127 - n carry into its top bit just when they exceed n, and a byte
// whose top bit is set exceeds n anyway.
constexpr bool wordHasAbove(std::uint64_t w, unsigned n) {
    return ((((w & ~kHighs) + kOnes * (127 - n)) | w) & kHighs) != 0;
}

// Some byte of w equals b.
constexpr bool wordHas(std::uint64_t w, unsigned char b) {
    return wordHasBelow(w ^ (kOnes * b), 1);
}

// The bytes of a text of 1 to 8 bytes as one word, filled up with 0xff
// (which no test here looks for): overlapping loads, no loop.
inline std::uint64_t loadShort(const char* p, std::size_t n) {
    if (n >= 4) {
        std::uint32_t lo;
        std::uint32_t hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + n - 4, 4);
        return lo | (static_cast<std::uint64_t>(hi) << 32);
    }
    auto at = [p](std::size_t i) {
        return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i]));
    };
    return at(0) | (at(n / 2) << 8) | (at(n - 1) << 16) | 0xffffffffff000000ULL;
}

} // namespace byte_scan

// The offset of the first of the n bytes at p that is below low (at most
// 128) or equals one of the given bytes (each below 0x80); n when none is.
// Whole words while they last, then byte by byte: nothing past p + n is
// read. Each byte of a word is told on its low seven bits, to which no sum
// below carries a bit from the byte beneath, so the lowest marked byte (the
// bytes are loaded lowest first) is the first: a byte whose top bit is set
// is neither below low nor one of the bytes.
template <typename... Bytes>
std::size_t firstByteBelowOrOf(const char* p, std::size_t n, unsigned low, Bytes... bytes) {
    static_assert(std::endian::native == std::endian::little);
    using byte_scan::kHighs;
    using byte_scan::kOnes;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t w = byte_scan::load(p + i);
        const std::uint64_t low7 = w & ~kHighs;
        // The top bit of each byte that passes: at least low, and then none
        // of the bytes (x ^ b plus 0x7f reaches the top bit unless x is b).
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
// step a word fewer: one added to a byte's low seven bits, kept to seven
// bits, turns DEL into 0 and any other byte below low into a byte below
// low + 1, and leaves the rest at low + 1 or more.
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
// A header name is mostly such a run. Each byte is told on its own low seven
// bits, to which no sum below carries a bit from the byte beneath: exact.
inline std::size_t letterRunLength(const char* p, std::size_t n) {
    using byte_scan::kHighs;
    using byte_scan::kOnes;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t w = byte_scan::load(p + i);
        const std::uint64_t low7 = w & ~kHighs;
        // The case bit set maps a byte onto "a" to "z" just when it is a
        // letter.
        const std::uint64_t folded = low7 | kOnes * 0x20;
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
