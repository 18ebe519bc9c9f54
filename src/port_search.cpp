/*
 * Tries each candidate by opening a real listening socket and dropping it, so the caller gets only
 * a number and must bind the port again itself.
 */
#include "port_search.h"

#include <cerrno>
#include <string>

#include "console.h"
#include "httpserver/transport/listener.h"

namespace dirserve::launcher {

Result<int> findFreePort(int startPort, int consoleFd) {
    for (int i = 0; i < kPortAttempts; ++i) {
        int port = startPort + i;
        Result<UniqueFd> probe = http::listenTcp(":" + std::to_string(port));
        if (probe.ok()) {
            return port; // the probe socket closes here
        }
        // Only a busy port moves the search on; another error, such as EACCES, ends it at once.
        if (probe.error().errnoValue() != EADDRINUSE) {
            return probe.error().wrap("error checking port " + std::to_string(port) + ": ");
        }
        printLine("Port " + std::to_string(port) + " is in use, trying next port...", consoleFd);
    }
    // The last offset is kPortAttempts - 1, so a start of 8000 reports 8000 and 8099.
    return Error("could not find a free port between " + std::to_string(startPort) + " and " +
                 std::to_string(startPort + kPortAttempts - 1) + " after " +
                 std::to_string(kPortAttempts) + " attempts");
}

} // namespace dirserve::launcher
