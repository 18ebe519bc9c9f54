// The word-at-a-time byte tests against a byte-by-byte reading: every byte
// value at every place of a word and of the tail, among fillers on both
// sides of the bounds (high bytes included, which the word test must not
// mistake for low ones).
#include "base/byte_scan.h"

#include <string>

#include <gtest/gtest.h>

namespace dirserve {
namespace {

TEST(AnyByteBelowOrOf, AgreesWithAByteByByteTest) {
    const unsigned char fillers[] = {'a', 0x21, 0x80, 0xA1, 0xFF, ':' + 1, 0x7E};
    for (unsigned char filler : fillers) {
        for (std::size_t length : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 16u, 19u}) {
            for (std::size_t at = 0; at < length; ++at) {
                for (int b = 0; b < 256; ++b) {
                    std::string text(length, static_cast<char>(filler));
                    text[at] = static_cast<char>(b);
                    auto expect = [&](unsigned low, unsigned char x, unsigned char y) {
                        bool found = false;
                        for (char c : text) {
                            auto u = static_cast<unsigned char>(c);
                            found = found || u < low || u == x || u == y;
                        }
                        return found;
                    };
                    ASSERT_EQ(anyByteBelowOrOf(text, 0x21, ':', 0x7f), expect(0x21, ':', 0x7f))
                        << "byte " << b << " at " << at << " of " << length;
                    ASSERT_EQ(anyByteBelowOrOf(text, 0, '\r', '\n'), expect(0, '\r', '\n'))
                        << "byte " << b << " at " << at << " of " << length;
                    ASSERT_EQ(anyByteBelowOrOf(text, 128), expect(128, 0, 0))
                        << "byte " << b << " at " << at << " of " << length;
                }
            }
        }
    }
    EXPECT_FALSE(anyByteBelowOrOf("", 0x21, ':'));
}

} // namespace
} // namespace dirserve
