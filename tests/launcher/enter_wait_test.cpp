#include "enter_wait.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/unique_fd.h"

namespace dirserve::launcher {
namespace {

struct EnterCase {
    const char* name;
    std::string input;
    bool closeInput; // end of input after the bytes
    EnterWaitEnd end;
    // Bytes that must still be in the pipe afterwards: for "ab\n" the wait takes the a and leaves
    // "b\n".
    std::string unread;
};

// Lets gtest print a failing parameter by name instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const EnterCase& c) {
    return os << c.name;
}

class EnterWaitTest : public ::testing::TestWithParam<EnterCase> {};

// Feeds the input through a pipe and checks both how the wait ended and that
// nothing past the deciding character was consumed.
TEST_P(EnterWaitTest, EndsAtTheRightByte) {
    const EnterCase& c = GetParam();
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    ASSERT_EQ(::write(writeEnd.get(), c.input.data(), c.input.size()),
              static_cast<ssize_t>(c.input.size()));
    if (c.closeInput) {
        // This is the only write end, so closing it gives the reader end of input once the bytes
        // are used up.
        writeEnd.reset();
    }
    // Without end of input every case must end on its own; a non-blocking read
    // turns a wrongly continued wait into a read failure instead of a hang.
    if (!c.closeInput) {
        ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);
    }
    EXPECT_EQ(waitForEnter(readEnd.get()), c.end);

    ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);
    // The longest remainder in the table is 10 bytes, so one read of 64 takes it all. An empty
    // pipe gives 0, or -1 while the write end is open; both become an empty string.
    std::string rest(64, '\0');
    ssize_t n = ::read(readEnd.get(), rest.data(), rest.size());
    rest.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    EXPECT_EQ(rest, c.unread);
}

// Literals split in two, such as "\xFF" "b", keep the b from being taken as another hex digit. In
// overlong_space the byte C0 can never begin valid UTF-8, so it decides alone and A0 stays unread.
INSTANTIATE_TEST_SUITE_P(
    Inputs, EnterWaitTest,
    ::testing::Values(
        EnterCase{"line_feed", "\n", false, EnterWaitEnd::lineFeed, ""},
        EnterCase{"blanks_tabs_then_lf", "  \t \t\nnext line\n", false, EnterWaitEnd::lineFeed,
                  "next line\n"},
        EnterCase{"ascii_controls_skipped", "\r\v\f \n", false, EnterWaitEnd::lineFeed, ""},
        EnterCase{"letters_stop_at_first", "ab\n", false, EnterWaitEnd::otherCharacter, "b\n"},
        EnterCase{"blank_then_letter", " x y\n", false, EnterWaitEnd::otherCharacter, " y\n"},
        EnterCase{"empty_input", "", true, EnterWaitEnd::endOfInput, ""},
        EnterCase{"blanks_then_end", " \t ", true, EnterWaitEnd::endOfInput, ""},
        EnterCase{"nbsp_ideographic_space", "\xC2\xA0\xE3\x80\x80\n!", false,
                  EnterWaitEnd::lineFeed, "!"},
        EnterCase{"next_line_char", "\xC2\x85\nz", false, EnterWaitEnd::lineFeed, "z"},
        EnterCase{"ogham_en_quad_hair_space",
                  "\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF"
                  "\xE2\x81\x9F\n",
                  false, EnterWaitEnd::lineFeed, ""},
        EnterCase{"zero_width_space_is_a_character", "\xE2\x80\x8B\n", false,
                  EnterWaitEnd::otherCharacter, "\n"},
        EnterCase{"multibyte_letter",
                  "\xE3\x81\x82"
                  "b",
                  false, EnterWaitEnd::otherCharacter, "b"},
        EnterCase{"invalid_byte",
                  "\xFF"
                  "b",
                  false, EnterWaitEnd::otherCharacter, "b"},
        EnterCase{"overlong_space", "\xC0\xA0\n", false, EnterWaitEnd::otherCharacter, "\xA0\n"},
        EnterCase{"cut_sequence_at_end", " \xE3\x80", true, EnterWaitEnd::otherCharacter, ""}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(EnterWait, ReadFailureEndsTheWait) {
    // Reading a descriptor opened for writing only fails with EBADF, which is neither an end of
    // input nor a character.
    UniqueFd writeOnly(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(writeOnly);
    EXPECT_EQ(waitForEnter(writeOnly.get()), EnterWaitEnd::readFailure);
}

TEST(EnterWait, WhiteSpaceSetIsExact) {
    constexpr char32_t kSpaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,
                                    0x85,   0xA0,   0x1680, 0x2000, 0x2005, 0x200A,
                                    0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    constexpr char32_t kOthers[] = {0x00,   0x08,   0x0E,   0x1F,   0x21,   0x84,   0x86,   0x9F,
                                    0x180E, 0x1FFF, 0x200B, 0x2027, 0x202A, 0x2060, 0xFEFF, 0x3001};
    for (char32_t c : kSpaces) {
        EXPECT_TRUE(isUnicodeSpace(c)) << static_cast<unsigned>(c);
    }
    for (char32_t c : kOthers) {
        EXPECT_FALSE(isUnicodeSpace(c)) << static_cast<unsigned>(c);
    }
}

} // namespace
} // namespace dirserve::launcher
