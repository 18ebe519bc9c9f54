// Handing the served address to the desktop's URL opener, "xdg-open", found
// through PATH and started as a detached process on the null device.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace dirserve::launcher {

inline constexpr std::chrono::milliseconds kBrowserDelay{1500};

// Finds the executable name (without "/") in the directories of pathValue,
// split at ":" with an empty element standing for "."; nullopt (PATH unset)
// and "" give no directories. The first existing non-directory the effective
// user may execute wins. Fails with "exec: \"name\": executable file not
// found in $PATH", or "...: cannot run executable found relative to current
// directory" when the winner lies in a relative directory.
Result<std::string> lookPath(std::string_view name, std::optional<std::string_view> pathValue);

// Starts path with args (args[0] included) and the process's environment and
// working directory; its standard streams are on /dev/null and it inherits no
// other descriptor. The program is reparented at once (double fork), so it
// is never waited for and leaves no zombie. With openFileLimit the program
// starts with that limit on open files (RLIMIT_NOFILE) in place of ours. A
// failure reads "fork/exec <path>: <system error text>".
Result<void> startDetached(const std::string& path, const std::vector<std::string>& args,
                           std::optional<rlimit> openFileLimit = std::nullopt);

// Looks up "xdg-open" in the current PATH and starts it with address, and
// with openFileLimit when set (the limit this program was started with). On
// failure prints "Error opening browser: %v\n" to standard output.
void openBrowser(std::string_view address, std::optional<rlimit> openFileLimit);

// Sleeps kBrowserDelay, then opens "http://localhost:<port>" with
// openFileLimit.
void runBrowserTask(int port, std::optional<rlimit> openFileLimit);

} // namespace dirserve::launcher
