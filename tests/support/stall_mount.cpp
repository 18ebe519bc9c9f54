#include "support/stall_mount.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace dirserve::testing {

namespace {

#ifdef STALL_FS_BINARY
constexpr const char* kStallFs = STALL_FS_BINARY;
#else
constexpr const char* kStallFs = nullptr; // libfuse 3 was not found when building
#endif

// Whether /proc/self/mountinfo lists a mount at path (absolute, without
// characters that the table escapes).
bool isMountPoint(const std::string& path) {
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (fields >> id >> parent >> device >> root >> point && point == path) {
            return true;
        }
    }
    return false;
}

// Waits for child to end within timeout; true when it has been reaped.
bool reapWithin(pid_t child, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t rc = ::waitpid(child, &status, WNOHANG);
        if (rc == child || (rc < 0 && errno == ECHILD)) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
}

// Runs a program with arguments and waits for it; true on exit status 0.
bool runQuietly(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// What the pipe fd holds, read until its writers are gone or nothing more
// comes for 100 ms.
std::string readWhatIsThere(int fd) {
    std::string text;
    pollfd ready{fd, POLLIN, 0};
    char buf[4096];
    while (::poll(&ready, 1, 100) > 0) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

} // namespace

StallMount::StallMount(const std::string& backing, const std::string& mountPoint,
                       StallOptions options) {
    if (kStallFs == nullptr) {
        whyNot_ = "the stall_fs test file system was not built: libfuse 3 was not found "
                  "(install libfuse3-dev, fuse3 and pkg-config: scripts/install-deps --test)";
        return;
    }
    std::error_code ec;
    std::filesystem::create_directories(mountPoint, ec);
    mountPoint_ = std::filesystem::weakly_canonical(mountPoint, ec).string();
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        whyNot_ = std::string("FUSE is not usable here: /dev/fuse: ") + std::strerror(errno);
        return;
    }
    std::vector<std::string> args = {kStallFs,
                                     "--slow-ms=" + std::to_string(options.slow.count()),
                                     "--stuck-ms=" + std::to_string(options.stuck.count())};
    if (options.stallLookups) {
        args.emplace_back("--stall-lookup");
    }
    if (options.untypedListings) {
        args.emplace_back("--untyped-listings");
    }
    if (options.endOnKill) {
        args.emplace_back("--end-on-kill");
    }
    args.insert(args.end(), {backing, mountPoint_, "-f"});
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    int errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        whyNot_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    errors_.reset(errPipe[0]);
    UniqueFd errWrite(errPipe[1]);
    pid_t parent = ::getpid();
    pid_t child = ::fork();
    if (child == 0) {
        // The file system stops (and unmounts itself) when the test that
        // started it ends in any way.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) {
            ::_exit(1);
        }
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(errWrite.get(), 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (child < 0) {
        whyNot_ = std::string("fork: ") + std::strerror(errno);
        return;
    }
    pid_ = child;
    errWrite.reset();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!isMountPoint(mountPoint_)) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            whyNot_ = "mounting the stall_fs test file system failed: " + readWhatIsThere(errors_.get());
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            unmount();
            whyNot_ = "the stall_fs test file system was not mounted within 10 s: " +
                      readWhatIsThere(errors_.get());
            return;
        }
        std::this_thread::sleep_for(5ms);
    }
    mounted_ = true;
}

StallMount::~StallMount() { unmount(); }

void StallMount::unmount() {
    if (pid_ > 0) {
        // On SIGTERM it fails its stalled calls and unmounts; after SIGKILL
        // the connection is cut (every waiting call fails) and the dead
        // mount is removed below.
        ::kill(pid_, SIGTERM);
        if (!reapWithin(pid_, 3s)) {
            ::kill(pid_, SIGKILL);
            reapWithin(pid_, 5s);
        }
        pid_ = -1;
    }
    if (!mountPoint_.empty() && isMountPoint(mountPoint_)) {
        if (::umount2(mountPoint_.c_str(), MNT_DETACH) != 0) {
            runQuietly({"fusermount3", "-u", "-z", mountPoint_});
        }
    }
    mounted_ = false;
}

} // namespace dirserve::testing
