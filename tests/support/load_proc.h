// Reading a process's resource use from /proc, and raising the descriptor
// limit, for load and fault tests that check nothing is left behind.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace dirserve::testing {

struct ProcUsage {
    int fds = -1;                // entries of /proc/<pid>/fd
    int threads = -1;            // entries of /proc/<pid>/task
    std::int64_t vmHwmKiB = -1;  // peak resident set
    std::int64_t vmRssKiB = -1;  // current resident set
    std::int64_t vmPeakKiB = -1; // peak virtual size (thread stacks show here)
    std::int64_t vmSizeKiB = -1;
};

// The usage of pid now; fields stay -1 when the process is gone.
ProcUsage readUsage(pid_t pid);

// Waits until pid has at most maxFds descriptors and maxThreads threads, or
// the timeout passes; returns the last reading.
ProcUsage settleUsage(pid_t pid, int maxFds, int maxThreads, std::chrono::milliseconds timeout);

// Raises this process's RLIMIT_NOFILE soft limit (and the hard one when
// allowed) to at least want; returns the soft limit in force afterwards.
// Children started later inherit it.
std::uint64_t raiseFileLimit(std::uint64_t want);

// Samples a process every few milliseconds on a thread of its own and keeps
// the highest thread and descriptor counts seen.
class UsageSampler {
  public:
    explicit UsageSampler(pid_t pid);
    ~UsageSampler();
    UsageSampler(const UsageSampler&) = delete;
    UsageSampler& operator=(const UsageSampler&) = delete;
    void stop();
    int peakThreads() const { return peakThreads_.load(); }
    int peakFds() const { return peakFds_.load(); }

  private:
    pid_t pid_;
    std::atomic<bool> stop_{false};
    std::atomic<int> peakThreads_{0};
    std::atomic<int> peakFds_{0};
    std::thread thread_;
};

// Memory held by TCP socket buffers as /proc/net/sockstat counts it (its
// "mem" pages), in KiB; -1 when unreadable.
std::int64_t tcpBufferMemoryKiB();

// One line of figures for the test log, e.g. "requests=... errors=...".
std::string describeUsage(const ProcUsage& usage);

} // namespace dirserve::testing
