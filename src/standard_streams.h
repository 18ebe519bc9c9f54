// The standard descriptors 0, 1 and 2 held open from the start, so that no
// socket or file the program opens later takes one of their numbers.
#pragma once

#include "base/result.h"

namespace dirserve::launcher {

// Opens the null device, read-write, on each of descriptors 0, 1 and 2 that
// is closed. Call it first thing in main, before any other descriptor is
// opened or any thread started. Fails with "open /dev/null: ..." when the
// device cannot be opened on one of them; the ones already done stay open.
Result<void> openClosedStandardStreams();

} // namespace dirserve::launcher
