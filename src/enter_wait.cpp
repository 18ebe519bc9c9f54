#include "enter_wait.h"

#include <cerrno>

namespace dirserve::launcher {

namespace {

enum class ByteRead { ok, end, failure };

ByteRead readByte(int fd, unsigned char& byte) {
    for (;;) {
        ssize_t n = ::read(fd, &byte, 1);
        if (n == 1) {
            return ByteRead::ok;
        }
        if (n == 0) {
            return ByteRead::end;
        }
        if (errno != EINTR) {
            return ByteRead::failure;
        }
    }
}

constexpr char32_t kReplacement = 0xFFFD;

// One character decoded from the bytes that follow lead. A malformed sequence
// yields U+FFFD, which is not white space and so ends the wait anyway; the
// bytes it consumed do not matter then.
struct Decoded {
    ByteRead status;
    char32_t character;
};

Decoded readCharacter(int fd, unsigned char lead) {
    int more;
    char32_t c;
    if (lead < 0x80) {
        return {ByteRead::ok, lead};
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        more = 1;
        c = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        more = 2;
        c = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        more = 3;
        c = lead & 0x07u;
    } else {
        return {ByteRead::ok, kReplacement};
    }
    for (int i = 0; i < more; ++i) {
        unsigned char next;
        ByteRead r = readByte(fd, next);
        if (r != ByteRead::ok) {
            // A sequence cut short by the end of input is still a character.
            return {r == ByteRead::end ? ByteRead::ok : r, kReplacement};
        }
        if ((next & 0xC0u) != 0x80u) {
            return {ByteRead::ok, kReplacement};
        }
        c = (c << 6) | (next & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are malformed.
    bool overlong = (more == 2 && c < 0x800) || (more == 3 && c < 0x10000);
    if (overlong || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
        return {ByteRead::ok, kReplacement};
    }
    return {ByteRead::ok, c};
}

} // namespace

bool isUnicodeSpace(char32_t c) {
    switch (c) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return (c >= 0x09 && c <= 0x0D) || (c >= 0x2000 && c <= 0x200A);
    }
}

EnterWaitEnd waitForEnter(int fd) {
    for (;;) {
        unsigned char lead;
        ByteRead r = readByte(fd, lead);
        if (r == ByteRead::end) {
            return EnterWaitEnd::endOfInput;
        }
        if (r == ByteRead::failure) {
            return EnterWaitEnd::readFailure;
        }
        Decoded d = readCharacter(fd, lead);
        if (d.status == ByteRead::failure) {
            return EnterWaitEnd::readFailure;
        }
        if (d.character == '\n') {
            return EnterWaitEnd::lineFeed;
        }
        if (!isUnicodeSpace(d.character)) {
            return EnterWaitEnd::otherCharacter;
        }
    }
}

} // namespace dirserve::launcher
