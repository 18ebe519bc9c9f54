// The process's limit on open files: servers hold a descriptor per client,
// so the soft limit a shell hands down (often 1,024) is raised as far as the
// hard limit lets it go.
#pragma once

#include <sys/resource.h>

#include <optional>

namespace dirserve::launcher {

// The soft limit to put in place of current's: its hard limit, or
// systemMaximum (the kernel's fs.nr_open) when the hard limit is unlimited or
// above it. nullopt when that is no higher than the soft limit already is,
// or when the hard limit is unlimited and the system's maximum is unknown.
std::optional<rlim_t> raisedSoftLimit(const rlimit& current, std::optional<rlim_t> systemMaximum);

// Raises this process's soft limit on open files by raisedSoftLimit, with
// the maximum read from /proc/sys/fs/nr_open. Returns the limits the process
// had before when it changed them, for its children to get back; nullopt
// when it left them as they were. A failure changes nothing and is not
// reported.
std::optional<rlimit> raiseOpenFileLimit();

} // namespace dirserve::launcher
