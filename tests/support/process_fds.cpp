#include "support/process_fds.h"

#include <sys/syscall.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace dirserve::testing {

std::map<int, std::string> settledDescriptors(pid_t pid,
                                              std::chrono::steady_clock::time_point deadline) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::map<int, std::string> fds;
    for (;;) {
        fds.clear();
        bool settled = true;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
            std::error_code linkEc;
            fds[std::stoi(entry.path().filename().string())] =
                std::filesystem::read_symlink(entry.path(), linkEc).string();
            settled = settled && !linkEc;
        }
        if (settled || std::chrono::steady_clock::now() > deadline) {
            return fds;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool waitUntilAsleep(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    // /proc/PID/syscall holds "running", or the number of the system call the
    // process is blocked in. Where it cannot be read (no tracing rights over
    // the process), there is nothing to wait for.
    std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    for (;;) {
        std::ifstream f(path);
        std::string first;
        if (!(f >> first)) {
            return true;
        }
        if (first != "running") {
            long number = std::strtol(first.c_str(), nullptr, 10);
            if (number == SYS_clock_nanosleep || number == SYS_nanosleep) {
                return true;
            }
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace dirserve::testing
