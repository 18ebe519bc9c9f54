// Byte tests eight bytes at a time, for the short texts a request or reply
// head is made of: whether any byte of a text lies below a bound or equals a
// given value. Each word test is exact (no false alarms).
#pragma once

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

// Some byte of w equals b.
constexpr bool wordHas(std::uint64_t w, unsigned char b) {
    return wordHasBelow(w ^ (kOnes * b), 1);
}

} // namespace byte_scan

// Whether some byte of text is below low (at most 128) or equals one of the
// given bytes. Word by word; the last few bytes one at a time.
template <typename... Bytes>
bool anyByteBelowOrOf(std::string_view text, unsigned low, Bytes... bytes) {
    const char* p = text.data();
    std::size_t n = text.size();
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t w = byte_scan::load(p);
        if (byte_scan::wordHasBelow(w, low) ||
            (... || byte_scan::wordHas(w, static_cast<unsigned char>(bytes)))) {
            return true;
        }
    }
    for (; n > 0; ++p, --n) {
        auto u = static_cast<unsigned char>(*p);
        if (u < low || (... || (u == static_cast<unsigned char>(bytes)))) {
            return true;
        }
    }
    return false;
}

} // namespace dirserve
