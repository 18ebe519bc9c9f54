// The real binary under limits on open files: it serves as many clients as
// its hard limit allows whatever soft limit it was started with, hands the
// browser opener the limit it was started with, and answers an existing file
// it has no descriptor left for as a server failure, never as missing.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/load_proc.h"
#include "support/server_process.h"

namespace dirserve::testing {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kGetFile = "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr std::string_view kContent = "hello\n";

ServerOptions withOpenFileLimit(rlim_t soft, rlim_t hard) {
    ServerOptions options;
    options.openFileLimit = rlimit{soft, hard};
    return options;
}

// The "Max open files" line of a /proc/<pid>/limits text, as "soft hard"
// ("Max open files  1024  4096  files" gives "1024 4096"); "" when absent.
std::string openFilesLine(const std::string& limitsText) {
    std::istringstream lines(limitsText);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Max open files", 0) != 0) {
            continue;
        }
        std::istringstream words(line.substr(std::string_view("Max open files").size()));
        std::string soft, hard;
        words >> soft >> hard;
        return soft + " " + hard;
    }
    return "";
}

std::string fileText(const std::string& path) {
    std::ifstream f(path);
    std::stringstream all;
    all << f.rdbuf();
    return all.str();
}

TEST(DescriptorLimits, ThousandsOfKeepAliveClientsAreAllAnsweredDespiteALowSoftLimit) {
    constexpr int kClients = 3000;
    // The clients live in this process, with room for the test's own files.
    if (raiseFileLimit(kClients + 200) < kClients + 200) {
        GTEST_SKIP() << "this process may not hold " << kClients << " connections";
    }
    TempDir dir;
    dir.write("a.txt", kContent);
    ServerProcess server(dir.path(), withOpenFileLimit(1024, 4096));
    int port = server.waitForPort();
    ASSERT_NE(port, 0) << server.stdoutText();

    std::vector<Client> clients;
    clients.reserve(kClients);
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back(port);
        ASSERT_TRUE(clients.back().connected()) << "client " << i;
        ASSERT_TRUE(clients.back().send(kGetFile)) << "client " << i;
    }
    // Every client stays connected, so each one needs a descriptor of the
    // server's at the same time.
    const auto deadline = Clock::now() + 10s;
    int answered = 0;
    for (Client& c : clients) {
        auto left = std::max(
            0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        std::optional<Response> r = c.read(true, left);
        if (r && r->status == 200 && r->body == kContent) {
            ++answered;
        }
    }
    EXPECT_EQ(answered, kClients);
}

TEST(DescriptorLimits, TheOpenerGetsTheLimitTheProgramWasStartedWith) {
    // A stand-in "xdg-open" that records its own limits on open files.
    TempDir opener;
    opener.write("xdg-open", "#!/bin/sh\ncat /proc/$$/limits > '" + (opener / "limits.tmp") +
                                 "'\nmv '" + (opener / "limits.tmp") + "' '" + (opener / "limits") +
                                 "'\n");
    ::chmod((opener / "xdg-open").c_str(), 0755);
    TempDir served;
    ServerOptions options = withOpenFileLimit(1024, 4096);
    options.env = {"PATH=" + opener.path() + ":/usr/bin:/bin"};
    ServerProcess server(served.path(), options);
    ASSERT_NE(server.waitForPort(), 0) << server.stdoutText();

    EXPECT_EQ(openFilesLine(fileText("/proc/" + std::to_string(server.pid()) + "/limits")),
              "4096 4096");
    std::string recorded;
    for (auto deadline = Clock::now() + 10s; Clock::now() < deadline && recorded.empty();) {
        std::this_thread::sleep_for(20ms);
        recorded = openFilesLine(fileText(opener / "limits"));
    }
    EXPECT_EQ(recorded, "1024 4096");
}

TEST(DescriptorLimits, AnExistingFileIsNeverMissingWhenDescriptorsRunOut) {
    TempDir dir;
    dir.write("a.txt", kContent);
    constexpr rlim_t kLimit = 64;
    ServerProcess server(dir.path(), withOpenFileLimit(kLimit, kLimit));
    int port = server.waitForPort();
    ASSERT_NE(port, 0) << server.stdoutText();
    // The browser task is done first: it has its own failure to report
    // when no descriptor is left, and sanitizer runtimes need descriptors
    // of their own to check the end of its thread.
    ASSERT_TRUE(server.waitForOutput("Error opening browser: "));

    // Clients one after another, each holding its connection, until one is
    // not answered: the server has no descriptor left to accept it. The
    // client accepted on the last descriptor finds none for the file.
    std::vector<Client> held;
    held.reserve(kLimit);
    std::vector<int> statuses;
    bool waiting = false;
    for (rlim_t i = 0; i < kLimit && !waiting; ++i) {
        Client& c = held.emplace_back(port);
        ASSERT_TRUE(c.connected());
        ASSERT_TRUE(c.send(kGetFile));
        std::optional<Response> r = c.read(true, 2s);
        if (r) {
            statuses.push_back(r->status);
        } else {
            waiting = true;
        }
    }
    std::string seen;
    for (int s : statuses) {
        seen += std::to_string(s) + " ";
    }
    SCOPED_TRACE(seen + (waiting ? "then waiting" : ""));
    EXPECT_TRUE(std::none_of(statuses.begin(), statuses.end(), [](int s) { return s == 404; }));
    EXPECT_TRUE(
        std::all_of(statuses.begin(), statuses.end(), [](int s) { return s == 200 || s == 500; }));
    const bool ranOut = waiting || std::count(statuses.begin(), statuses.end(), 500) > 0;
    ASSERT_TRUE(ranOut) << "the server never ran out of descriptors";

    // Once the others leave, the waiting client is accepted after the back-off
    // and answered, and the same request gets the file again.
    std::optional<Client> last;
    if (waiting) {
        last.emplace(std::move(held.back()));
        held.pop_back();
    }
    held.clear();
    if (last) {
        std::optional<Response> r = last->read(true, 5s);
        ASSERT_TRUE(r.has_value()) << server.stderrText();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, kContent);
    }
    Client fresh(port);
    ASSERT_TRUE(fresh.send(kGetFile));
    std::optional<Response> again = fresh.read(true, 5s);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->status, 200);
    EXPECT_EQ(again->body, kContent);
}

// Running out of descriptors or memory, here or system-wide, says nothing
// about the path: the file is there, and the server failed to open it.
TEST(DescriptorLimits, AnOpenFailingForWantOfResourcesIsAServerFailure) {
    TempDir dir;
    dir.write("a.txt", kContent);
    for (int error : {EMFILE, ENFILE, ENOMEM}) {
        SCOPED_TRACE(error);
        ServerOptions options;
        options.failRequestOpensWith = error;
        ServerProcess server(dir.path(), options);
        int port = server.waitForPort();
        ASSERT_NE(port, 0) << server.stdoutText();
        std::optional<Response> r = roundTrip(port, kGetFile);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 500);
        EXPECT_EQ(r->body, "500 Internal Server Error\n");
    }
}

} // namespace
} // namespace dirserve::testing
