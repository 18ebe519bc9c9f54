// Making a system call fail on purpose, for tests of what the server does
// when the system refuses it.
#pragma once

#include <optional>

namespace dirserve::testing {

// Which calls of a system call fail: those whose argument `index` (its low
// 32 bits) equals value, or has any of value's bits set.
struct ArgumentMatch {
    enum class Kind { equals, hasAnyBit };
    int index = 0;
    Kind kind = Kind::equals;
    unsigned value = 0;
};

// Makes every later call of the system call number nr by this thread, and by
// the threads and processes it starts, fail with error; only the matching
// calls when match is given. False when the filter cannot be installed (or on
// machines it does not know).
bool failSystemCall(long nr, int error, std::optional<ArgumentMatch> match = {});

} // namespace dirserve::testing
