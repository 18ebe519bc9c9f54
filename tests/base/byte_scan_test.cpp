// The word-at-a-time byte tests and searches against a byte-by-byte
// reading: every byte value at every place of a word and of the tail, among
// fillers on both sides of the bounds (high bytes included, which the word
// test must not mistake for low ones).
#include "base/byte_scan.h"

#include <string>
#include <vector>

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

// Every byte value at every place of the whole words and of the tail, alone
// or with a later hit (which a borrow out of the first must not move in
// front of it), among fillers on both sides of the bounds.
TEST(FirstByteBelowOrOf, AgreesWithAByteByByteSearch) {
    auto firstOf = [](const std::string& text, auto hit) {
        std::size_t i = 0;
        while (i < text.size() && !hit(static_cast<unsigned char>(text[i]))) {
            ++i;
        }
        return i;
    };
    auto targetStop = [](unsigned char u) { return u < 0x21 || u == 0x7f || u == '%' || u == '?'; };
    auto valueStop = [](unsigned char u) { return u < 0x20 || u == 0x7f; };
    const unsigned char fillers[] = {'a', 0x21, 0x80, 0xA1, 0xFF, '?' + 1, 0x7E};
    for (unsigned char filler : fillers) {
        for (std::size_t length : {1u, 3u, 7u, 8u, 9u, 15u, 16u, 19u}) {
            for (std::size_t at = 0; at < length; ++at) {
                for (std::size_t later : {at, at + 1, length - 1}) {
                    for (int b = 0; b < 256; ++b) {
                        std::string text(length, static_cast<char>(filler));
                        if (later > at && later < length) {
                            text[later] = '\0';
                        }
                        text[at] = static_cast<char>(b);
                        // On the heap at its exact size: a read past it is
                        // caught by the address sanitizer.
                        const std::vector<char> exact(text.begin(), text.end());
                        ASSERT_EQ(firstByteBelowOrOf(exact.data(), length, 0x21, 0x7f, '%', '?'),
                                  firstOf(text, targetStop))
                            << "byte " << b << " at " << at << " of " << length << ", " << later;
                        ASSERT_EQ(firstByteBelowOrOf(exact.data(), length, 0x20, 0x7f),
                                  firstOf(text, valueStop))
                            << "byte " << b << " at " << at << " of " << length << ", " << later;
                        ASSERT_EQ(firstByteBelowOrDel(exact.data(), length, 0x20),
                                  firstOf(text, valueStop))
                            << "byte " << b << " at " << at << " of " << length << ", " << later;
                    }
                }
            }
        }
    }
    EXPECT_EQ(firstByteBelowOrOf("", 0, 0x21, '%'), 0u);
}

// Every byte value at every place of names around the word size, among
// letters of both cases and "-": the run ends at the first other byte, or
// where the whole words end.
TEST(LetterRunLength, AgreesWithAByteByByteReading) {
    auto isLetterOrDash = [](unsigned char u) {
        return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '-';
    };
    for (const char* filler : {"a", "Z", "-", "zA-"}) {
        for (std::size_t length : {1u, 7u, 8u, 9u, 15u, 16u, 17u}) {
            for (std::size_t at = 0; at < length; ++at) {
                for (int b = 0; b < 256; ++b) {
                    std::string text;
                    while (text.size() < length) {
                        text += filler;
                    }
                    text.resize(length);
                    text[at] = static_cast<char>(b);
                    const std::vector<char> exact(text.begin(), text.end());
                    std::size_t expect = 0;
                    while (expect < length / 8 * 8 &&
                           isLetterOrDash(static_cast<unsigned char>(text[expect]))) {
                        ++expect;
                    }
                    ASSERT_EQ(letterRunLength(exact.data(), length), expect)
                        << "byte " << b << " at " << at << " of " << length;
                }
            }
        }
    }
    EXPECT_EQ(letterRunLength("", 0), 0u);
}

// Every byte value at every place of a word, among fillers on both sides of
// each bound.
TEST(WordHasAbove, AgreesWithAByteByByteTest) {
    const unsigned char fillers[] = {0, '.', ':', 0x7E, 0x7F};
    for (unsigned n : {0u, unsigned{':'}, 0x7Eu}) {
        for (unsigned char filler : fillers) {
            if (filler > n) {
                continue;
            }
            for (std::size_t at = 0; at < 8; ++at) {
                for (int b = 0; b < 256; ++b) {
                    std::string word(8, static_cast<char>(filler));
                    word[at] = static_cast<char>(b);
                    ASSERT_EQ(byte_scan::wordHasAbove(byte_scan::load(word.data()), n),
                              static_cast<unsigned>(b) > n)
                        << "byte " << b << " at " << at << " above " << n;
                }
            }
        }
    }
}

} // namespace
} // namespace dirserve
