#include "support/process_fds.h"

#include <filesystem>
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

} // namespace dirserve::testing
