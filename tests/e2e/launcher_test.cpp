// The real binary's lifecycle: port search, banner, browser opening, the wait
// for Enter after a failed search, and shutdown on SIGINT and SIGTERM; also a
// start with standard descriptors closed, and a client that connects the
// moment the banner names the port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "httpserver/transport/listener.h"
#include "support/http_client.h"
#include "support/port_holders.h"
#include "support/process_fds.h"
#include "support/server_process.h"

namespace dirserve::testing {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kBanner = "Starting server on http://localhost:8000\n"
                            "Press Ctrl+C to stop the server, or close this window\n"
                            "---\n";
const std::string kNotFound =
    "Error opening browser: exec: \"xdg-open\": executable file not found in $PATH\n";
const std::string kGraceful = "\nShutting down server...\nServer stopped gracefully\n";
const std::string kForced =
    "\nShutting down server...\nServer forced to shutdown: context deadline exceeded\n";

ServerOptions withEnv(std::vector<std::string> env) {
    ServerOptions options;
    options.env = std::move(env);
    return options;
}

std::string signalName(int sig) {
    return sig == SIGINT ? "SIGINT" : "SIGTERM";
}

std::optional<std::string> readFileWhenComplete(const std::string& path,
                                                std::chrono::milliseconds timeout = 10s) {
    auto deadline = Clock::now() + timeout;
    do {
        std::ifstream f(path);
        std::stringstream all;
        all << f.rdbuf();
        std::string text = all.str();
        if (!text.empty() && text.back() == '\n') {
            return text;
        }
        std::this_thread::sleep_for(10ms);
    } while (Clock::now() < deadline);
    return std::nullopt;
}

// A stand-in "xdg-open" in a directory of its own. It records its arguments,
// an environment variable, its working directory and its pid, then becomes
// /bin/sleep so that its descriptors and signal mask can be read from outside
// without a shell's own descriptors in the way.
class FakeOpener {
  public:
    FakeOpener() {
        dir_.write("xdg-open", "#!/bin/sh\n"
                               "printf '%s\\n' \"$#\" \"$@\" \"$DIRSERVE_MARK\" \"$(pwd)\" > '" +
                                   (dir_ / "args.tmp") + "'\n/bin/mv '" + (dir_ / "args.tmp") +
                                   "' '" + (dir_ / "args") + "'\necho $$ > '" + (dir_ / "pid") +
                                   "'\nexec /bin/sleep 30\n");
        ::chmod((dir_ / "xdg-open").c_str(), 0755);
    }
    ~FakeOpener() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
        }
    }
    const std::string& dir() const { return dir_.path(); }
    bool ran() const { return std::filesystem::exists(dir_ / "args"); }
    std::optional<std::string> arguments(std::chrono::milliseconds timeout = 10s) {
        return readFileWhenComplete(dir_ / "args", timeout);
    }

    // "fd -> target" lines and the blocked-signal mask of the running opener.
    std::string descriptorsAndMask() {
        std::optional<std::string> pidText = readFileWhenComplete(dir_ / "pid");
        if (!pidText) {
            return "no pid recorded";
        }
        pid_ = std::stoi(*pidText);
        std::string proc = "/proc/" + std::to_string(pid_);
        for (auto deadline = Clock::now() + 10s;; std::this_thread::sleep_for(10ms)) {
            std::ifstream comm(proc + "/comm");
            std::string name;
            std::getline(comm, name);
            if (name == "sleep") {
                break;
            }
            if (Clock::now() > deadline) {
                return "opener never reached sleep";
            }
        }
        if (!waitUntilAsleep(pid_, Clock::now() + 10s)) {
            return "opener never went to sleep";
        }
        std::map<int, std::string> fds = settledDescriptors(pid_, Clock::now() + 5s);
        std::string out;
        for (const auto& [fd, target] : fds) {
            out += std::to_string(fd) + " -> " + target + "\n";
        }
        std::ifstream status(proc + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("SigBlk:", 0) == 0) {
                out += line + "\n";
            }
        }
        return out;
    }

  private:
    TempDir dir_;
    pid_t pid_ = -1;
};

TEST(Launcher, BannerThenNotFoundOpenerWithEmptyPath) {
    TempDir served;
    ServerProcess server(served.path(), withEnv({"PATH="}));
    ASSERT_EQ(server.waitForPort(), 8000);
    EXPECT_EQ(server.stdoutText(), kBanner);
    // The 404 placeholder or the file service: either way the server answers.
    EXPECT_TRUE(roundTrip(8000, "GET / HTTP/1.1\r\nHost: x\r\n\r\n").has_value());
    ASSERT_TRUE(server.waitForOutput(kNotFound, 5s));
    server.signal(SIGINT);
    EXPECT_EQ(server.waitExit(), 0);
    EXPECT_EQ(server.stdoutText(), kBanner + kNotFound + kGraceful);
}

TEST(Launcher, SkipsPortsHeldByOthers) {
    UniqueFd a = holdWildcard(8000);
    UniqueFd b = holdLoopbackV4(8001);
    TempDir served;
    ServerProcess server(served.path());
    ASSERT_EQ(server.waitForPort(), 8002);
    EXPECT_EQ(server.stdoutText(), "Port 8000 is in use, trying next port...\n"
                                   "Port 8001 is in use, trying next port...\n"
                                   "Starting server on http://localhost:8002\n"
                                   "Press Ctrl+C to stop the server, or close this window\n"
                                   "---\n");
    EXPECT_TRUE(roundTrip(8002, "GET / HTTP/1.1\r\nHost: x\r\n\r\n").has_value());
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitExit(), 0);
}

// How the wait for Enter after a failed search is ended.
enum class PromptEnd { enter, closeInput, typedLine, sigterm };

const char* promptEndName(PromptEnd end) {
    switch (end) {
    case PromptEnd::enter:
        return "Enter";
    case PromptEnd::closeInput:
        return "EndOfInput";
    case PromptEnd::typedLine:
        return "TypedLine";
    default:
        return "Sigterm";
    }
}

void PrintTo(PromptEnd end, std::ostream* os) {
    *os << promptEndName(end);
}

class AllPortsHeld : public ::testing::TestWithParam<PromptEnd> {};

TEST_P(AllPortsHeld, PrintsTheErrorAndWaitsForEnter) {
    std::vector<UniqueFd> held;
    std::string expected;
    for (int port = 8000; port < 8100; ++port) {
        held.push_back(holdWildcard(port));
        expected += "Port " + std::to_string(port) + " is in use, trying next port...\n";
    }
    expected += "Error finding free port: could not find a free port between 8000 and 8099 "
                "after 100 attempts\nPress Enter to exit...\n";
    TempDir served;
    ServerProcess server(served.path());
    ASSERT_TRUE(server.waitForOutput("Press Enter to exit...\n"));
    EXPECT_EQ(server.stdoutText(), expected);
    // Blanks are not enough to end the wait.
    server.writeStdin(" \t");
    EXPECT_EQ(server.waitExit(300ms), std::nullopt);

    switch (GetParam()) {
    case PromptEnd::enter:
        server.writeStdin("\n");
        EXPECT_EQ(server.waitExit(), 1);
        break;
    case PromptEnd::closeInput:
        server.closeStdin();
        EXPECT_EQ(server.waitExit(), 1);
        break;
    case PromptEnd::typedLine:
        server.writeStdin("ab\n");
        EXPECT_EQ(server.waitExit(), 1);
        break;
    case PromptEnd::sigterm:
        // No signal is taken on this path: the default action ends the process.
        server.signal(SIGTERM);
        EXPECT_EQ(server.waitExit(), 128 + SIGTERM);
        break;
    }
    EXPECT_EQ(server.stdoutText(), expected);
}

INSTANTIATE_TEST_SUITE_P(Ends, AllPortsHeld,
                         ::testing::Values(PromptEnd::enter, PromptEnd::closeInput,
                                           PromptEnd::typedLine, PromptEnd::sigterm),
                         [](const auto& param) { return promptEndName(param.param); });

// Whether the listening sockets on port have no connection left in their
// accept queues, as the kernel reports them (for a listening socket the
// receive-queue column counts the connections not yet accepted).
bool acceptQueuesEmpty(int port) {
    char local[16];
    std::snprintf(local, sizeof local, ":%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, address, remote, state, queues;
            fields >> slot >> address >> remote >> state >> queues;
            if (state == "0A" && address.ends_with(local) && !queues.ends_with(":00000000")) {
                return false;
            }
        }
    }
    return true;
}

// Waits until the server has accepted every connection made to port so far.
bool acceptedWithin(int port, std::chrono::milliseconds limit) {
    for (auto until = Clock::now() + limit; Clock::now() < until;) {
        if (acceptQueuesEmpty(port)) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return acceptQueuesEmpty(port);
}

class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, IdleKeepAliveConnectionStopsGracefullyAtOnce) {
    TempDir served;
    ServerProcess server(served.path());
    ASSERT_EQ(server.waitForPort(), 8000);
    Client client(8000);
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(client.read().has_value());
    // Three signals in a row: one shutdown, one set of messages.
    auto start = Clock::now();
    server.signal(GetParam());
    server.signal(GetParam());
    std::this_thread::sleep_for(20ms);
    server.signal(GetParam());
    EXPECT_EQ(server.waitExit(), 0);
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_TRUE(closedWithin(client.fd(), 2s));
    EXPECT_EQ(server.stdoutText(), kBanner + kGraceful);
}

TEST_P(StopSignal, SilentNewConnectionForcesShutdownAtDeadline) {
    TempDir served;
    ServerProcess server(served.path());
    ASSERT_EQ(server.waitForPort(), 8000);
    // Let the browser task have its say first, so the output is fixed.
    ASSERT_TRUE(server.waitForOutput(kNotFound, 5s));
    UniqueFd silent = connectTo(8000);
    ASSERT_TRUE(silent);
    // connect returns once the kernel queued the connection; the server must
    // have accepted it, or the shutdown would find it still queued.
    ASSERT_TRUE(acceptedWithin(8000, 5s));
    auto start = Clock::now();
    server.signal(GetParam());
    ASSERT_TRUE(server.waitForOutput("Shutting down server...\n", 2s));
    // Further signals during the shutdown neither shorten nor repeat it.
    server.signal(GetParam());
    std::this_thread::sleep_for(20ms);
    server.signal(GetParam());
    EXPECT_EQ(server.waitExit(300ms), std::nullopt);
    EXPECT_EQ(server.waitExit(10s), 0);
    auto took = Clock::now() - start;
    EXPECT_GE(took, 4800ms);
    EXPECT_LT(took, 8s);
    EXPECT_EQ(server.stdoutText(), kBanner + kNotFound + kForced);
}

// A request head over the size limit gets its 431 reply; the server then
// stops sending and waits a while before it closes, without reading. That
// connection is done with: a shutdown must not wait for it.
TEST(Launcher, ShutdownDoesNotWaitForConnectionClosedSilently) {
    TempDir served;
    ServerProcess server(served.path());
    ASSERT_EQ(server.waitForPort(), 8000);
    ASSERT_TRUE(server.waitForOutput(kNotFound, 5s));
    UniqueFd fd = connectTo(8000);
    ASSERT_TRUE(fd);
    // Sent only as far as the server reads it; it stops at the limit.
    const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100000, 'a');
    std::string_view unsent = head;
    pollfd p{fd.get(), POLLIN | POLLOUT, 0};
    while (!unsent.empty() && ::poll(&p, 1, 5000) > 0 && (p.revents & POLLIN) == 0) {
        ssize_t n = ::send(fd.get(), unsent.data(), unsent.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            unsent.remove_prefix(static_cast<std::size_t>(n));
        } else if (errno != EAGAIN && errno != EINTR) {
            break;
        }
    }
    // The reply, then the end of the server's sending side; the connection
    // itself stays open, the rest of the head unread.
    EXPECT_EQ(readUntilClose(fd.get(), 2s),
              "HTTP/1.1 431 Request Header Fields Too Large\r\n"
              "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
              "431 Request Header Fields Too Large");
    auto start = Clock::now();
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitExit(5s), 0);
    // A few milliseconds when the shutdown leaves that connection alone;
    // waiting for its close takes some 500 ms. The bound lies far from both,
    // for a machine busy with other work.
    EXPECT_LT(Clock::now() - start, 150ms);
    EXPECT_EQ(server.stdoutText(), kBanner + kNotFound + kGraceful);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& param) { return signalName(param.param); });

TEST(Launcher, OpensTheBrowserOnTheNullDeviceWithNothingInherited) {
    FakeOpener opener;
    TempDir served;
    auto start = Clock::now();
    ServerProcess server(served.path(), withEnv({"PATH=" + opener.dir(), "DIRSERVE_MARK=m1"}));
    ASSERT_EQ(server.waitForPort(), 8000);
    // Held so that a leaked connection descriptor would show in the opener.
    Client client(8000);
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(client.read().has_value());

    std::optional<std::string> args = opener.arguments();
    ASSERT_TRUE(args.has_value());
    EXPECT_GE(Clock::now() - start, 1400ms);
    std::string servedDir = std::filesystem::canonical(served.path()).string();
    EXPECT_EQ(*args, "1\nhttp://localhost:8000\nm1\n" + servedDir + "\n");
    EXPECT_EQ(opener.descriptorsAndMask(), "0 -> /dev/null\n1 -> /dev/null\n2 -> /dev/null\n"
                                           "SigBlk:\t0000000000000000\n");
    server.signal(SIGINT);
    EXPECT_EQ(server.waitExit(), 0);
    EXPECT_EQ(server.stdoutText(), kBanner + kGraceful);
}

TEST(Launcher, OpenerFoundThroughRelativePathElementIsNotRun) {
    FakeOpener opener;
    TempDir served;
    // The working directory holds an opener too, and the empty element comes first.
    std::filesystem::copy_file(opener.dir() + "/xdg-open", served / "xdg-open");
    ServerProcess server(served.path(), withEnv({"PATH=:" + opener.dir()}));
    ASSERT_EQ(server.waitForPort(), 8000);
    ASSERT_TRUE(server.waitForOutput("Error opening browser: exec: \"xdg-open\": cannot run "
                                     "executable found relative to current directory\n",
                                     5s));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(opener.ran());
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitExit(), 0);
}

TEST(Launcher, EarlyStopSignalMeansTheBrowserIsNeverOpened) {
    FakeOpener opener;
    TempDir served;
    auto start = Clock::now();
    ServerProcess server(served.path(), withEnv({"PATH=" + opener.dir()}));
    ASSERT_EQ(server.waitForPort(), 8000);
    std::this_thread::sleep_until(start + 500ms);
    server.signal(SIGINT);
    EXPECT_EQ(server.waitExit(), 0);
    EXPECT_EQ(server.stdoutText(), kBanner + kGraceful);
    std::this_thread::sleep_until(start + 2500ms);
    EXPECT_FALSE(opener.ran());
}

// A console write to a standard output whose reader has gone ends the
// process by SIGPIPE rather than being ignored.
TEST(Launcher, WriteToClosedOutputPipeEndsTheProcess) {
    TempDir served;
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    UniqueFd readEnd(out[0]);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, STDIN_FILENO);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        if (::chdir(served.path().c_str()) != 0) {
            ::_exit(126);
        }
        const char* binary = DIRSERVE_BINARY;
        char* argv[] = {const_cast<char*>(binary), nullptr};
        char* envp[] = {const_cast<char*>("PATH=/nonexistent-dirserve-test-path"), nullptr};
        ::execve(binary, argv, envp);
        ::_exit(127);
    }
    ::close(out[1]);
    // Read the banner, then leave.
    std::string got;
    for (auto deadline = Clock::now() + 10s;
         got.find("---\n") == std::string::npos && Clock::now() < deadline;) {
        char buf[256];
        ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, kBanner);
    readEnd.reset();
    ::kill(pid, SIGTERM);
    int status = 0;
    pid_t rc = 0;
    for (auto deadline = Clock::now() + 10s; rc == 0 && Clock::now() < deadline;) {
        rc = ::waitpid(pid, &status, WNOHANG);
        std::this_thread::sleep_for(10ms);
    }
    if (rc == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "the process did not end";
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGPIPE);
}

// What descriptor fd of pid refers to ("/dev/null", "pipe:[1234]"), or
// "closed".
std::string descriptorTarget(pid_t pid, int fd) {
    std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    char target[256];
    ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    return n < 0 ? "closed" : std::string(target, static_cast<std::size_t>(n));
}

struct ClosedStreams {
    const char* name;
    std::vector<int> fds;
};

void PrintTo(const ClosedStreams& closed, std::ostream* os) {
    *os << closed.name;
}

class ClosedAtStart : public ::testing::TestWithParam<ClosedStreams> {};

// A descriptor the program opens must not take the number of a closed
// standard stream: console text would then go to a client, or a client's
// bytes to the console. The closed streams hold the null device instead.
TEST_P(ClosedAtStart, ClientsGetOnlyTheirRepliesAndTheStreamsHoldTheNullDevice) {
    const std::string content = "the file's own bytes\n";
    TempDir served;
    served.write("file.txt", content);
    ServerOptions options;
    options.closedStreams = GetParam().fds;
    auto start = Clock::now();
    ServerProcess server(served.path(), options);
    // The banner may be unreadable: wait for the port itself.
    Client held(8000);
    for (auto deadline = start + 10s; !held.connected() && Clock::now() < deadline;) {
        std::this_thread::sleep_for(5ms);
        held = Client(8000);
    }
    ASSERT_TRUE(held.connected());
    // Held open across the browser task's report that no opener was found,
    // console text written while a client is connected.
    std::this_thread::sleep_until(start + 2s);
    ASSERT_TRUE(held.send("GET /file.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string bytes = readUntilClose(held.fd());
    std::size_t headEnd = bytes.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << bytes;
    std::string head = bytes.substr(0, headEnd + 4);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(content.size()) + "\r\n"),
              std::string::npos)
        << head;
    EXPECT_EQ(bytes.substr(headEnd + 4), content);

    std::optional<Response> again = roundTrip(8000, "GET /file.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->body, content);
    for (int fd = 0; fd <= 2; ++fd) {
        bool closed =
            std::find(GetParam().fds.begin(), GetParam().fds.end(), fd) != GetParam().fds.end();
        std::string target = descriptorTarget(server.pid(), fd);
        if (closed) {
            EXPECT_EQ(target, "/dev/null") << "descriptor " << fd;
        } else {
            EXPECT_TRUE(target.starts_with("pipe:")) << "descriptor " << fd << ": " << target;
        }
    }
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ClosedAtStart,
    ::testing::Values(ClosedStreams{"Output", {STDOUT_FILENO}},
                      ClosedStreams{"All", {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}}),
    [](const auto& param) { return std::string(param.param.name); });

// Keeps the calling thread, and the processes it starts, on the CPU it runs
// on, for as long as it lives.
class PinnedToOneCpu {
  public:
    PinnedToOneCpu() {
        restore_ = ::sched_getaffinity(0, sizeof previous_, &previous_) == 0;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(::sched_getcpu(), &one);
        ::sched_setaffinity(0, sizeof one, &one);
    }
    ~PinnedToOneCpu() {
        if (restore_) {
            ::sched_setaffinity(0, sizeof previous_, &previous_);
        }
    }
    PinnedToOneCpu(const PinnedToOneCpu&) = delete;
    PinnedToOneCpu& operator=(const PinnedToOneCpu&) = delete;

  private:
    cpu_set_t previous_;
    bool restore_ = false;
};

// The first banner line names the port only once the socket listens, so a
// client that connects the moment it reads the line is never refused. Many
// starts, as a refusal needs the client to win a narrow race.
TEST(Launcher, ClientConnectingOnTheBannerLineIsNeverRefused) {
    static constexpr std::string_view kPrefix = "Starting server on http://localhost:";
    // The race is widest with the program and this reader on one CPU and the
    // program at the lowest priority: the reader, woken by the banner, then
    // runs before the program's next step.
    PinnedToOneCpu pinned;
    TempDir served;
    for (int attempt = 0; attempt < 50; ++attempt) {
        ServerProcess server(served.path());
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(server.pid()), 19);
        ASSERT_TRUE(server.waitForOutput(kPrefix)) << server.stdoutText();
        // The line leaves in one write: the port came with its prefix.
        std::string out = server.stdoutText();
        int port = std::atoi(out.c_str() + out.find(kPrefix) + kPrefix.size());
        UniqueFd client = connectTo(port);
        int err = errno;
        ASSERT_TRUE(client.valid())
            << "start " << attempt << ", port " << port << ": " << std::strerror(err);
        // Closed before the server is killed, so the port's closing wait falls
        // on this side and the next start finds the port free.
        client.reset();
    }
}

} // namespace
} // namespace dirserve::testing
