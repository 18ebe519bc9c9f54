// The open descriptors of another process, read from /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>

namespace dirserve::testing {

// fd -> link target of every descriptor of pid. A process seen just after its
// name changed in exec may still hold descriptors that exec is closing, so
// this reads again until every listed descriptor resolves (or the deadline).
std::map<int, std::string> settledDescriptors(pid_t pid,
                                              std::chrono::steady_clock::time_point deadline);

// Waits until pid is blocked in nanosleep or clock_nanosleep, as "sleep" is
// once it has started: before that it still opens and closes files of its
// own (its locale). False at the deadline.
bool waitUntilAsleep(pid_t pid, std::chrono::steady_clock::time_point deadline);

} // namespace dirserve::testing
