// Finding the first port, counting up from a start port, on which a listening
// socket on all local addresses can be opened.
#pragma once

#include <unistd.h>

#include "base/result.h"

namespace dirserve::launcher {

inline constexpr int kPortAttempts = 100;

// Probes startPort and the 99 ports after it in turn, closing each probe
// socket at once, and returns the first free one. Prints "Port %d is in use,
// trying next port..." to consoleFd for each busy port. Fails with "error
// checking port %d: %v" on any other listening failure, and with "could not
// find a free port between %d and %d after %d attempts" when all are busy.
Result<int> findFreePort(int startPort, int consoleFd = STDOUT_FILENO);

} // namespace dirserve::launcher
