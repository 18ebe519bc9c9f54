#include "browser_opener.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/unique_fd.h"
#include "console.h"

extern char** environ;

namespace dirserve::launcher {

namespace {

Error execError(std::string_view name, std::string_view reason) {
    std::string text = "exec: \"";
    text += name;
    text += "\": ";
    text += reason;
    return Error(std::move(text));
}

Error startError(const std::string& path, int err) {
    return Error("fork/exec " + path + ": " + systemErrorText(err), err);
}

bool isExecutableFile(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        return false;
    }
    if (::eaccess(path.c_str(), X_OK) == 0) {
        return true;
    }
    // Where the access check itself is unavailable, any execute bit will do.
    if (errno == ENOSYS || errno == EPERM) {
        return (st.st_mode & 0111) != 0;
    }
    return false;
}

std::string joinPath(std::string_view dir, std::string_view name) {
    while (dir.size() > 1 && dir.back() == '/') {
        dir.remove_suffix(1);
    }
    std::string path(dir);
    if (path != "/") {
        path += '/';
    }
    path += name;
    return path;
}

// The null device on a descriptor above the standard three, so that moving
// it onto 0, 1 or 2 in the child never overwrites the other one.
UniqueFd openNullDevice(int flags) {
    UniqueFd fd(::open("/dev/null", flags | O_CLOEXEC));
    if (fd && fd.get() <= STDERR_FILENO) {
        fd.reset(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    }
    return fd;
}

// Reports errno to the waiting parent through the status pipe and ends.
[[noreturn]] void failInChild(int statusFd) {
    int err = errno;
    ssize_t n = ::write(statusFd, &err, sizeof err);
    (void)n;
    ::_exit(127);
}

} // namespace

Result<std::string> lookPath(std::string_view name, std::optional<std::string_view> pathValue) {
    if (pathValue && !pathValue->empty()) {
        std::string_view rest = *pathValue;
        for (;;) {
            std::size_t colon = rest.find(':');
            std::string_view dir = rest.substr(0, colon);
            if (dir.empty()) {
                dir = ".";
            }
            std::string candidate = joinPath(dir, name);
            if (isExecutableFile(candidate)) {
                if (dir.front() != '/') {
                    return execError(name,
                                     "cannot run executable found relative to current directory");
                }
                return candidate;
            }
            if (colon == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(colon + 1);
        }
    }
    return execError(name, "executable file not found in $PATH");
}

Result<void> startDetached(const std::string& path, const std::vector<std::string>& args,
                           std::optional<rlimit> openFileLimit) {
    // Everything the children need is prepared here: between fork and exec
    // only async-signal-safe calls are allowed, since other threads run.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    UniqueFd nullIn = openNullDevice(O_RDONLY);
    UniqueFd nullOut = openNullDevice(O_WRONLY);
    if (!nullIn || !nullOut) {
        return startError(path, errno);
    }
    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0) {
        return startError(path, errno);
    }
    UniqueFd statusRead(status[0]);
    UniqueFd statusWrite(status[1]);
    sigset_t noSignals;
    sigemptyset(&noSignals);

    pid_t middle = ::fork();
    if (middle < 0) {
        return startError(path, errno);
    }
    if (middle == 0) {
        // The middle process only forks the program and ends, so the program
        // is adopted by init (or the nearest subreaper) and reaped there.
        pid_t child = ::fork();
        if (child != 0) {
            if (child < 0) {
                failInChild(statusWrite.get());
            }
            ::_exit(0);
        }
        // The stop signals are blocked in every thread of ours; the program
        // starts with none blocked.
        ::sigprocmask(SIG_SETMASK, &noSignals, nullptr);
        // We raised our soft limit on open files; programs that use select(2)
        // or walk every possible descriptor misbehave under a limit far above
        // the usual one. setrlimit is a plain system call, and lowering the
        // soft limit back cannot fail.
        if (openFileLimit) {
            ::setrlimit(RLIMIT_NOFILE, &*openFileLimit);
        }
        if (::dup2(nullIn.get(), STDIN_FILENO) < 0 || ::dup2(nullOut.get(), STDOUT_FILENO) < 0 ||
            ::dup2(nullOut.get(), STDERR_FILENO) < 0) {
            failInChild(statusWrite.get());
        }
        // Nothing beyond the standard three survives the exec, even a
        // descriptor we inherited without close-on-exec.
        ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execve(path.c_str(), argv.data(), environ);
        failInChild(statusWrite.get());
    }
    statusWrite.reset();
    int waitStatus;
    while (::waitpid(middle, &waitStatus, 0) < 0 && errno == EINTR) {
    }
    // End of file means the exec succeeded and closed the pipe's other end.
    int childErr = 0;
    ssize_t n;
    while ((n = ::read(statusRead.get(), &childErr, sizeof childErr)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof childErr)) {
        return startError(path, childErr);
    }
    return Ok{};
}

void openBrowser(std::string_view address, std::optional<rlimit> openFileLimit) {
    static constexpr std::string_view kOpener = "xdg-open";
    const char* pathEnv = std::getenv("PATH");
    Result<std::string> path =
        lookPath(kOpener, pathEnv ? std::optional<std::string_view>(pathEnv) : std::nullopt);
    Result<void> started =
        path.ok() ? startDetached(path.value(), {std::string(kOpener), std::string(address)},
                                  openFileLimit)
                  : Result<void>(path.error());
    if (!started.ok()) {
        printText("Error opening browser: " + started.error().message() + "\n");
    }
}

void runBrowserTask(int port, std::optional<rlimit> openFileLimit) {
    auto wakeAt = std::chrono::steady_clock::now() + kBrowserDelay;
    std::this_thread::sleep_until(wakeAt);
    openBrowser("http://localhost:" + std::to_string(port), openFileLimit);
}

} // namespace dirserve::launcher
