// Runs the real dirserve binary in a directory, with pipes on its standard
// streams, for end-to-end tests.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace dirserve::testing {

using namespace std::chrono_literals;

// A temporary directory removed with everything in it at destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // Path of name inside the directory.
    std::string operator/(std::string_view name) const;
    // Creates a file (and missing parent directories) holding content.
    void write(std::string_view name, std::string_view content) const;
    void mkdir(std::string_view name) const;

  private:
    std::string path_;
};

struct ServerOptions {
    // Environment entries "NAME=value"; when empty the test's own environment
    // is passed with PATH pointing at a directory without xdg-open, so no
    // real browser opens.
    std::vector<std::string> env;
    bool passEnvironment = false; // pass the test's environment unchanged
    std::string runAsUser;        // when set and root: drop to this user
    // Standard descriptors (0, 1, 2) the program starts with closed; what it
    // writes to a closed one is not read.
    std::vector<int> closedStreams;
    // The program's sendfile(2) calls fail with EINVAL, as on a file system
    // that sendfile(2) cannot read.
    bool refuseSendfile = false;
    // When not 0: the program's opens of what requests name (openat(2) with
    // O_NOCTTY) fail with this errno.
    int failRequestOpensWith = 0;
    // The limit on open files (RLIMIT_NOFILE) the program starts with; when
    // unset, the test's own.
    std::optional<rlimit> openFileLimit;
    // When either is set (needs root; see namesAreSettable): the program runs
    // in a mount and host-name namespace of its own, where hostsFile stands
    // in for /etc/hosts and hostName is the machine's name.
    std::string hostsFile;
    std::string hostName;
};

// Whether this process may give a server a hosts file and host name of its
// own (ServerOptions::hostsFile, hostName).
bool namesAreSettable();

class ServerProcess {
  public:
    // Starts the binary in dir. Standard input is a pipe the test can write
    // to or close.
    explicit ServerProcess(const std::string& dir, ServerOptions options = {});
    ~ServerProcess(); // kills the process if it still runs

    pid_t pid() const { return pid_; }

    // Waits until standard output holds text; false on timeout.
    bool waitForOutput(std::string_view text, std::chrono::milliseconds timeout = 10s);
    // Waits for the banner and then until the port it names takes
    // connections; that port, or 0 on timeout.
    int waitForPort(std::chrono::milliseconds timeout = 10s);
    // Everything read from standard output / error so far (reads what is pending).
    std::string stdoutText();
    std::string stderrText();

    void writeStdin(std::string_view bytes);
    void closeStdin();
    void signal(int sig);

    // Waits for the process to end; its exit status, or nullopt on timeout.
    // An end by a signal is reported as 128 + the signal number.
    std::optional<int> waitExit(std::chrono::milliseconds timeout = 10s);

  private:
    void pump(std::chrono::milliseconds wait);

    pid_t pid_ = -1;
    bool exited_ = false;
    int exitStatus_ = 0;
    UniqueFd stdin_, stdout_, stderr_;
    std::string out_, err_;
};

} // namespace dirserve::testing
