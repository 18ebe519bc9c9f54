// Listeners that hold a port, for tests of the free-port search.
#pragma once

#include "base/unique_fd.h"

namespace dirserve::testing {

// A listener on the wildcard address, opened as the server opens its own.
UniqueFd holdWildcard(int port);

// A listener on 127.0.0.1 only.
UniqueFd holdLoopbackV4(int port);

} // namespace dirserve::testing
