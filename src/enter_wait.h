// The wait for Enter after a failed start: standard input read one byte at a
// time and decoded as UTF-8 until a line feed or any character that is not
// white space.
#pragma once

#include <unistd.h>

namespace dirserve::launcher {

enum class EnterWaitEnd { lineFeed, otherCharacter, endOfInput, readFailure };

// True for the Unicode white-space characters: U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000.
bool isUnicodeSpace(char32_t c);

// Reads fd byte by byte, skipping white space other than the line feed, and
// returns at the first line feed, other character, end of input or read
// failure. Nothing after the character that ended the wait is read.
EnterWaitEnd waitForEnter(int fd = STDIN_FILENO);

} // namespace dirserve::launcher
