#include "support/server_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/http_client.h"
#include "support/syscall_faults.h"

extern char** environ;

namespace dirserve::testing {

namespace {

// Gives this process its own mount and host-name namespaces, with hostsFile
// mounted over /etc/hosts and hostName as the machine's name.
bool ownNames(const std::string& hostsFile, const std::string& hostName) {
    // Mounts are made private first, because on a shared root the bind mount below would spread
    // back to the machine's own namespace.
    if (::unshare(CLONE_NEWNS | CLONE_NEWUTS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return false;
    }
    if (!hostsFile.empty() &&
        ::mount(hostsFile.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        return false;
    }
    return hostName.empty() || ::sethostname(hostName.data(), hostName.size()) == 0;
}

} // namespace

// Tries the change in a forked child, since unshare would alter the calling process for good. The
// hosts file is left empty, so the bind mount itself is not tried.
bool namesAreSettable() {
    if (::geteuid() != 0) {
        return false;
    }
    pid_t child = ::fork();
    if (child == 0) {
        ::_exit(ownNames({}, "probe") ? 0 : 1);
    }
    int status = 0;
    // The child > 0 test comes first because waitpid(-1) would wait for any child of the test
    // runner.
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dirserve-test-XXXXXX").string();
    // mkdtemp fills in the X's in place and creates the directory as 0700; the chmod after it lets
    // a server running as another user enter.
    if (::mkdtemp(tmpl.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    ::chmod(tmpl.c_str(), 0755);
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Restore permissions that tests took away so everything can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // chmod follows links, so symlinks are skipped to leave their targets alone. The mode is
        // restored before the iterator advances, which is when it descends into this directory.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            ::chmod(it->path().c_str(), 0755);
        }
    }
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view name) const {
    // Plain joining keeps a name with a leading slash below the directory, where the path type's
    // own operator would replace the whole path.
    return path_ + "/" + std::string(name);
}

void TempDir::write(std::string_view name, std::string_view content) const {
    std::filesystem::path p = *this / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void TempDir::mkdir(std::string_view name) const {
    std::filesystem::create_directories(*this / name);
}

namespace {

// A copy of the binary in a directory every user may enter, made once per
// test process and left for the system's temporary-file cleaning.
std::string unprivilegedCopy(const std::string& binary) {
    // The static is initialised once, so the first call's binary decides the copy for all later
    // calls. If the directory or the copy cannot be made, the original path is used.
    static const std::string copy = [&] {
        std::string dir = (std::filesystem::temp_directory_path() / "dirserve-bin-XXXXXX").string();
        if (::mkdtemp(dir.data()) == nullptr) {
            return binary;
        }
        ::chmod(dir.c_str(), 0755);
        std::string target = dir + "/dirserve";
        std::error_code ec;
        std::filesystem::copy_file(binary, target, ec);
        ::chmod(target.c_str(), 0755);
        return ec ? binary : target;
    }();
    return copy;
}

} // namespace

ServerProcess::ServerProcess(const std::string& dir, ServerOptions options) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    std::vector<std::string> env = options.env;
    if (options.passEnvironment) {
        env.clear();
        for (char** e = environ; *e != nullptr; ++e) {
            env.emplace_back(*e);
        }
    } else if (env.empty()) {
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, "PATH=", 5) != 0) {
                env.emplace_back(*e);
            }
        }
        env.emplace_back("PATH=/nonexistent-dirserve-test-path");
    }
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    uid_t uid = 0;
    gid_t gid = 0;
    bool drop = false;
    if (!options.runAsUser.empty() && ::geteuid() == 0) {
        passwd* pw = ::getpwnam(options.runAsUser.c_str());
        if (pw != nullptr) {
            uid = pw->pw_uid;
            gid = pw->pw_gid;
            drop = true;
        }
    }
    std::string binary = DIRSERVE_BINARY;
    if (drop) {
        // The build tree may sit below a directory the other user cannot
        // enter (mktemp -d makes them 0700): run a copy from a place it can.
        binary = unprivilegedCopy(binary);
    }

    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        for (int fd : options.closedStreams) {
            ::close(fd);
        }
        // The test runner may have set signal dispositions; start clean.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        if (::chdir(dir.c_str()) != 0) {
            ::_exit(126);
        }
        if (options.openFileLimit && ::setrlimit(RLIMIT_NOFILE, &*options.openFileLimit) != 0) {
            ::_exit(124);
        }
        if ((!options.hostsFile.empty() || !options.hostName.empty()) &&
            !ownNames(options.hostsFile, options.hostName)) {
            ::_exit(123);
        }
        if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
            ::_exit(125);
        }
        if (options.refuseSendfile && !failSystemCall(SYS_sendfile, EINVAL)) {
            ::_exit(124);
        }
        // The file service opens what a request names with O_NOCTTY, on a
        // loop with openat2(2), which nothing else here calls.
        if (options.failRequestOpensWith != 0 &&
            (!failSystemCall(SYS_openat, options.failRequestOpensWith,
                             ArgumentMatch{2, ArgumentMatch::Kind::hasAnyBit, O_NOCTTY}) ||
             !failSystemCall(SYS_openat2, options.failRequestOpensWith))) {
            ::_exit(124);
        }
        char* argv[] = {binary.data(), nullptr};
        ::execve(binary.c_str(), argv, envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_.reset(in[1]);
    stdout_.reset(out[0]);
    stderr_.reset(err[0]);
    ::fcntl(stdout_.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(stderr_.get(), F_SETFL, O_NONBLOCK);
}

ServerProcess::~ServerProcess() {
    // The kill is followed by waitpid so no zombie is left. A reaped pid may already belong to
    // another process, hence the exited_ check.
    if (!exited_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status;
        ::waitpid(pid_, &status, 0);
    }
}

// Waits up to the given time for either stream, then reads everything available from those that
// are ready.
void ServerProcess::pump(std::chrono::milliseconds wait) {
    pollfd fds[2] = {{stdout_.get(), POLLIN, 0}, {stderr_.get(), POLLIN, 0}};
    int nfds = 0;
    pollfd active[2];
    for (auto& f : fds) {
        if (f.fd >= 0) {
            active[nfds++] = f;
        }
    }
    if (nfds == 0) {
        return;
    }
    if (::poll(active, static_cast<nfds_t>(nfds), static_cast<int>(wait.count())) <= 0) {
        return;
    }
    char buf[65536];
    for (int i = 0; i < nfds; ++i) {
        // Any event counts, not just POLLIN: a closed pipe may report only POLLHUP, and the read
        // must still run to find the end of file.
        if (active[i].revents == 0) {
            continue;
        }
        bool isOut = active[i].fd == stdout_.get();
        for (;;) {
            ssize_t n = ::read(active[i].fd, buf, sizeof buf);
            if (n > 0) {
                (isOut ? out_ : err_).append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0) {
                (isOut ? stdout_ : stderr_).reset();
            }
            break;
        }
    }
}

// Searches all output since the start, so text printed before the call counts too. Gives up early
// once stdout is closed.
bool ServerProcess::waitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pump(0ms);
        if (out_.find(text) != std::string::npos) {
            return true;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline || (!stdout_.valid())) {
            return out_.find(text) != std::string::npos;
        }
        pump(std::min<std::chrono::milliseconds>(
            50ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)));
    }
}

int ServerProcess::waitForPort(std::chrono::milliseconds timeout) {
    static constexpr std::string_view kPrefix = "Starting server on http://localhost:";
    // Waiting for the separator ensures the banner's port digits have arrived in full. The timeout
    // applies to this wait and again to the connection attempts, so the call can take about twice
    // as long.
    if (!waitForOutput("\n---\n", timeout)) {
        return 0;
    }
    std::size_t at = out_.find(kPrefix);
    if (at == std::string::npos) {
        return 0;
    }
    int port = std::atoi(out_.c_str() + at + kPrefix.size());
    // The socket listens before the banner is written; the port is still
    // tried, so a banner naming a port nobody serves shows here.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!connectTo(port).valid()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return 0;
        }
        std::this_thread::sleep_for(5ms);
    }
    return port;
}

std::string ServerProcess::stdoutText() {
    pump(0ms);
    return out_;
}

std::string ServerProcess::stderrText() {
    pump(0ms);
    return err_;
}

void ServerProcess::writeStdin(std::string_view bytes) {
    if (stdin_.valid()) {
        ssize_t rc = ::write(stdin_.get(), bytes.data(), bytes.size());
        (void)rc;
    }
}

void ServerProcess::closeStdin() {
    stdin_.reset();
}

void ServerProcess::signal(int sig) {
    if (!exited_) {
        ::kill(pid_, sig);
    }
}

std::optional<int> ServerProcess::waitExit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exited_) {
        int status;
        pid_t rc = ::waitpid(pid_, &status, WNOHANG);
        if (rc == pid_) {
            exited_ = true;
            // A death by signal is reported the way shells do: SIGKILL (9) gives 137.
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        // Reading while waiting matters: a server blocked on a full pipe would never exit.
        pump(10ms);
    }
    // Collect what is still in the pipes.
    for (int i = 0; i < 5 && (stdout_.valid() || stderr_.valid()); ++i) {
        // Stops once both streams end. The five rounds cap the wait near 100 ms in case a process
        // started by the server still holds a pipe open.
        pump(20ms);
    }
    return exitStatus_;
}

} // namespace dirserve::testing
