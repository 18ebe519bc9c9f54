#include "browser_opener.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "support/process_fds.h"
#include "support/server_process.h"

namespace dirserve::launcher {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

constexpr const char* kNotFound = "exec: \"xdg-open\": executable file not found in $PATH";
constexpr const char* kRelative =
    "exec: \"xdg-open\": cannot run executable found relative to current directory";

// A directory tree of candidate openers; the tests run with it as working
// directory, so relative PATH elements resolve inside it.
class LookPathTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_.write("exec/xdg-open", "#!/bin/sh\n");
        ::chmod((dir_ / "exec/xdg-open").c_str(), 0755);
        dir_.write("noexec/xdg-open", "#!/bin/sh\n");
        ::chmod((dir_ / "noexec/xdg-open").c_str(), 0644);
        dir_.mkdir("isdir/xdg-open");
        ::chmod((dir_ / "isdir/xdg-open").c_str(), 0755);
        dir_.mkdir("empty");
        dir_.mkdir("linked");
        std::filesystem::create_symlink(dir_ / "exec/xdg-open", dir_ / "linked/xdg-open");
        dir_.write("xdg-open", "#!/bin/sh\n"); // in the working directory
        ::chmod((dir_ / "xdg-open").c_str(), 0755);
        saved_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
    }
    void TearDown() override { std::filesystem::current_path(saved_); }

    std::string abs(const char* rel) const { return dir_ / rel; }

    TempDir dir_;
    std::filesystem::path saved_;
};

TEST_F(LookPathTest, SearchOrderAndFailures) {
    struct Case {
        std::optional<std::string> path;
        std::string expected; // the path found, or the failure text
    };
    const std::string exec = abs("exec");
    const Case cases[] = {
        {std::nullopt, kNotFound},
        {"", kNotFound},
        {abs("empty"), kNotFound},
        {abs("empty") + ":/nonexistent:" + exec, exec + "/xdg-open"},
        {abs("noexec") + ":" + exec, exec + "/xdg-open"},
        {abs("isdir") + ":" + exec, exec + "/xdg-open"},
        {exec + "/", exec + "/xdg-open"},
        {exec + "//:" + abs("empty"), exec + "/xdg-open"},
        {abs("linked"), abs("linked") + "/xdg-open"},
        {abs("noexec") + ":" + abs("isdir"), kNotFound},
        // An empty element is the working directory, which holds one.
        {":" + exec, kRelative},
        {exec + "::", exec + "/xdg-open"},
        {abs("empty") + "::" + exec, kRelative},
        {".", kRelative},
        {"exec", kRelative},
        {"empty:noexec", kNotFound},
    };
    for (const Case& c : cases) {
        std::optional<std::string_view> value;
        if (c.path) {
            value = *c.path;
        }
        Result<std::string> found = lookPath("xdg-open", value);
        std::string got = found.ok() ? found.value() : found.error().message();
        EXPECT_EQ(got, c.expected) << "PATH=" << c.path.value_or("(unset)");
    }
}

// Reads a file the detached program writes, once it holds endMark.
std::optional<std::string> waitForFile(const std::string& path, std::string_view endMark) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream f(path);
        std::stringstream all;
        all << f.rdbuf();
        std::string text = all.str();
        if (text.find(endMark) != std::string::npos) {
            return text;
        }
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

// A stand-in program that records its arguments and its pid, then becomes
// "sleep" so that its descriptors can be read from outside without a
// shell's own ones in the way.
std::string recorderScript(const TempDir& dir) {
    return "#!/bin/sh\n"
           "printf '%s\\n' \"$#\" \"$@\" > '" +
           (dir / "args") + "'\necho $$ > '" + (dir / "pid") + "'\nexec sleep 30\n";
}

// The descriptors of the recorder once it runs "sleep", as "fd -> target"
// lines; the process is killed afterwards.
std::string recordedDescriptors(const TempDir& dir) {
    std::optional<std::string> pidText = waitForFile(dir / "pid", "\n");
    if (!pidText) {
        return "no pid recorded";
    }
    pid_t pid = std::stoi(*pidText);
    std::string proc = "/proc/" + std::to_string(pid);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        std::ifstream comm(proc + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "sleep") {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return "recorder never ran sleep";
        }
        std::this_thread::sleep_for(10ms);
    }
    if (!testing::waitUntilAsleep(pid, std::chrono::steady_clock::now() + 10s)) {
        return "recorder never went to sleep";
    }
    std::map<int, std::string> fds =
        testing::settledDescriptors(pid, std::chrono::steady_clock::now() + 5s);
    ::kill(pid, SIGKILL);
    std::string out;
    for (const auto& [fd, target] : fds) {
        out += std::to_string(fd) + " -> " + target + "\n";
    }
    return out;
}

TEST(StartDetached, RunsWithArgumentsOnTheNullDeviceOnly) {
    TempDir dir;
    const std::string script = dir / "record";
    dir.write("record", recorderScript(dir));
    ::chmod(script.c_str(), 0755);
    // A descriptor without close-on-exec must not reach the program either.
    UniqueFd leaky(::open("/dev/zero", O_RDONLY));
    ASSERT_TRUE(leaky);

    Result<void> started = startDetached(script, {"xdg-open", "http://localhost:8000"});
    ASSERT_TRUE(started.ok()) << started.error().message();
    EXPECT_EQ(recordedDescriptors(dir), "0 -> /dev/null\n1 -> /dev/null\n2 -> /dev/null\n");
    EXPECT_EQ(waitForFile(dir / "args", "\n").value_or(""), "1\nhttp://localhost:8000\n");
    // The program was handed to init: nothing is left for us to reap.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(StartDetached, StartFailuresNameThePathAndTheSystemError) {
    TempDir dir;
    dir.write("noexec", "#!/bin/sh\n");
    ::chmod((dir / "noexec").c_str(), 0644);
    dir.write("noshebang", "echo hi\n");
    ::chmod((dir / "noshebang").c_str(), 0755);

    Result<void> r = startDetached(dir / "noexec", {"xdg-open", "x"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "fork/exec " + (dir / "noexec") + ": permission denied");
    r = startDetached(dir / "noshebang", {"xdg-open", "x"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "fork/exec " + (dir / "noshebang") + ": exec format error");
    r = startDetached(dir / "missing", {"xdg-open", "x"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "fork/exec " + (dir / "missing") + ": no such file or directory");
}

} // namespace
} // namespace dirserve::launcher
