/*
 * Builds each figure from a fresh look at /proc, so the numbers within one reading can come from
 * slightly different moments. readUsage is the base of the process readings: settleUsage calls it
 * in a loop until the counts drop far enough, and UsageSampler calls it from a background thread
 * that publishes peaks through atomics. A figure that could not be read is -1, not 0.
 */
#include "support/load_proc.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

namespace dirserve::testing {

namespace {

// Includes the directory stream's own descriptor when a process counts its own fd directory.
int countEntries(const std::string& dir) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) {
        return -1;
    }
    int n = 0;
    while (dirent* e = ::readdir(d.get())) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            ++n;
        }
    }
    return n;
}

} // namespace

ProcUsage readUsage(pid_t pid) {
    ProcUsage u;
    std::string base = "/proc/" + std::to_string(pid);
    u.fds = countEntries(base + "/fd");
    u.threads = countEntries(base + "/task");
    std::ifstream status(base + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // Matches only at the start of the line; strtoll then skips the padding and stops at the
        // unit, so "VmRSS:    5120 kB" stores 5120.
        auto field = [&](const char* name, std::int64_t& out) {
            std::size_t n = std::strlen(name);
            if (line.compare(0, n, name) == 0) {
                out = std::strtoll(line.c_str() + n, nullptr, 10);
            }
        };
        field("VmHWM:", u.vmHwmKiB);
        field("VmRSS:", u.vmRssKiB);
        field("VmPeak:", u.vmPeakKiB);
        field("VmSize:", u.vmSizeKiB);
    }
    return u;
}

ProcUsage settleUsage(pid_t pid, int maxFds, int maxThreads, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        ProcUsage u = readUsage(pid);
        // The clock is checked after a reading, so even a zero timeout yields one. A process that
        // is gone reads -1 for both counts, which is within any limit of zero or more and ends the
        // wait.
        if ((u.fds <= maxFds && u.threads <= maxThreads) ||
            std::chrono::steady_clock::now() >= deadline) {
            return u;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::uint64_t raiseFileLimit(std::uint64_t want) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur >= want) {
        return lim.rlim_cur;
    }
    // The soft limit may not exceed the hard one, so both are raised together when needed. With
    // 1024 soft, 4096 hard and want 8192 this asks for 8192 twice; if refused, the fallback
    // settles on 4096.
    rlimit raised{want, lim.rlim_max > want ? lim.rlim_max : want};
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        // Not allowed to move the hard limit: go as far as it lets us.
        raised = {lim.rlim_max, lim.rlim_max};
        ::setrlimit(RLIMIT_NOFILE, &raised);
    }
    ::getrlimit(RLIMIT_NOFILE, &lim);
    return lim.rlim_cur;
}

UsageSampler::UsageSampler(pid_t pid) : pid_(pid) {
    thread_ = std::thread([this] {
        while (!stop_.load()) {
            ProcUsage u = readUsage(pid_);
            // A separate load and store is enough, as this thread is the only writer of the peaks.
            if (u.threads > peakThreads_.load()) {
                peakThreads_.store(u.threads);
            }
            if (u.fds > peakFds_.load()) {
                peakFds_.store(u.fds);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
}

UsageSampler::~UsageSampler() {
    stop();
}

void UsageSampler::stop() {
    // The flag must be set before the join, or the loop would never end. A second call finds
    // nothing to join, so the destructor may follow an explicit stop().
    stop_.store(true);
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::int64_t tcpBufferMemoryKiB() {
    // "TCP: inuse 5 orphan 0 tw 0 alloc 7 mem 2"
    std::ifstream sockstat("/proc/net/sockstat");
    std::string line;
    while (std::getline(sockstat, line)) {
        if (line.compare(0, 4, "TCP:") != 0) {
            continue;
        }
        std::size_t at = line.find(" mem ");
        if (at == std::string::npos) {
            return -1;
        }
        // Skips the five characters of " mem ". With 4096-byte pages, "mem 2" gives 2 * 4 = 8 KiB.
        long long pages = std::strtoll(line.c_str() + at + 5, nullptr, 10);
        return pages * (::sysconf(_SC_PAGESIZE) / 1024);
    }
    return -1;
}

std::string describeUsage(const ProcUsage& u) {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "fds=%d threads=%d VmHWM=%lldKiB VmRSS=%lldKiB VmPeak=%lldKiB VmSize=%lldKiB",
                  u.fds, u.threads, static_cast<long long>(u.vmHwmKiB),
                  static_cast<long long>(u.vmRssKiB), static_cast<long long>(u.vmPeakKiB),
                  static_cast<long long>(u.vmSizeKiB));
    return buf;
}

} // namespace dirserve::testing
