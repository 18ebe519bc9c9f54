// A folder on storage that is slow or hangs holds up only the requests that
// read it. The folder is share/ inside the served directory, a FUSE mount of
// the stall_fs test file system (support/stall_fs.c): opening or reading
// slow* takes 2 s a call, stuck* hangs, a directory named slowdir takes as
// long to list, and everything else answers at once. While clients wait on
// those, small files of the served directory itself, on new connections, must
// be answered at once: no request may wait for a call on another request's
// file. A stop still ends the server within its grace.
//
// The bounds (1 s for a request that needs no stalled call, the grace plus
// 1.5 s for a stop) are far above what such a request takes and far below a
// stall: they tell a request that waited for a stalled call from one that did
// not, and measure nothing else. Each test skips, with the reason, where FUSE
// cannot be mounted (no /dev/fuse, no libfuse 3 when building).
//
// Their names all hold StalledStorage: `ctest -R StalledStorage` runs them alone.

#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/load_driver.h"
#include "support/server_process.h"
#include "support/stall_mount.h"

namespace dirserve::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Longest wait for a request that needs no stalled call.
constexpr auto kPrompt = 1000ms;
// The server's shutdown grace.
constexpr auto kGrace = 5000ms;

// Keeps the calling thread on one CPU (the first it may run on) until
// destroyed. Connections from one CPU arrive on that CPU, as a browser's do,
// and the server may keep them together on one loop.
class OnOneCpu {
  public:
    OnOneCpu() {
        pinned_ = ::sched_getaffinity(0, sizeof before_, &before_) == 0 &&
                  ::sched_setaffinity(0, sizeof(cpu_set_t), &one()) == 0;
    }
    ~OnOneCpu() {
        if (pinned_) {
            ::sched_setaffinity(0, sizeof before_, &before_);
        }
    }
    OnOneCpu(const OnOneCpu&) = delete;
    OnOneCpu& operator=(const OnOneCpu&) = delete;

  private:
    const cpu_set_t& one() {
        CPU_ZERO(&one_);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &before_)) {
                CPU_SET(cpu, &one_);
                break;
            }
        }
        return one_;
    }
    cpu_set_t before_{}, one_{};
    bool pinned_ = false;
};

// Clients that fetch one path over and over on connections of their own
// (each "Connection: close"), until destroyed; with oneCpu, all of them from
// the CPU that OnOneCpu picks.
class RepeatingClients {
  public:
    RepeatingClients(int port, std::string path, int count, bool oneCpu = false) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this, port, path, oneCpu] {
                std::optional<OnOneCpu> pin;
                if (oneCpu) {
                    pin.emplace();
                }
                run(port, path);
            });
        }
    }
    ~RepeatingClients() {
        stop_ = true;
        for (std::thread& t : threads_) {
            t.join();
        }
    }
    RepeatingClients(const RepeatingClients&) = delete;
    RepeatingClients& operator=(const RepeatingClients&) = delete;

    // Requests sent so far (each counted when its bytes are out).
    int started() const { return started_; }

  private:
    void run(int port, const std::string& path) {
        const std::string request =
            "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        while (!stop_) {
            UniqueFd fd = connectTo(port);
            if (!fd.valid() || !sendAll(fd.get(), request)) {
                std::this_thread::sleep_for(20ms);
                continue;
            }
            ++started_;
            // Reads to the close in short waits, so that a stop is seen soon.
            char buf[65536];
            while (!stop_) {
                pollfd ready{fd.get(), POLLIN, 0};
                if (::poll(&ready, 1, 50) <= 0) {
                    continue;
                }
                if (::read(fd.get(), buf, sizeof buf) <= 0) {
                    break;
                }
            }
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<int> started_{0};
    std::vector<std::thread> threads_;
};

struct Timed {
    std::optional<Response> reply;
    std::chrono::milliseconds took;
};

// One GET of path on a new connection, waiting at most limit for the reply.
Timed timedGet(int port, const std::string& path, std::chrono::milliseconds limit = kPrompt) {
    auto start = Clock::now();
    Client client(port);
    Timed result{std::nullopt, 0ms};
    if (client.connected() &&
        client.send("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) {
        result.reply = client.read(true, limit);
    }
    result.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return result;
}

class StalledStorageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        backing_.write("slow.bin", patternContent(64 * 1024, 1));
        backing_.write("slow-long.bin", patternContent(2 * 1024 * 1024, 2));
        backing_.write("stuck.bin", patternContent(4096, 3));
        backing_.write("fast.bin", patternContent(1024, 4));
        backing_.write("slowdir/inside.txt", "listed slowly\n");
        dir_.write("small.txt", "a small local file\n");
    }

    // Mounts share/ and starts the server. Skips the test where FUSE cannot
    // be mounted; the caller returns when IsSkipped() or HasFatalFailure().
    void start(StallOptions options) {
        mount_.emplace(backing_.path(), dir_ / "share", options);
        SKIP_UNLESS_MOUNTED(*mount_);
        server_.emplace(dir_.path());
        port_ = server_->waitForPort();
        ASSERT_NE(port_, 0) << server_->stdoutText();
        // The share answers at once where nothing stalls.
        Timed fast = timedGet(port_, "/share/fast.bin");
        ASSERT_TRUE(fast.reply) << "the share's fast file was not answered within 1 s";
        ASSERT_EQ(fast.reply->body, patternContent(1024, 4));
    }

    // Waits until clients has sent at least n requests, and a little longer
    // so that the server has begun the calls that stall.
    static void waitStarted(const RepeatingClients& clients, int n) {
        auto deadline = Clock::now() + 5s;
        while (clients.started() < n && Clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        std::this_thread::sleep_for(300ms);
    }

    // Fetches the local small file `count` times, one at a time on new
    // connections, and fails at the first that is not answered whole
    // within kPrompt.
    void expectSmallFilesPrompt(int count) {
        for (int i = 0; i < count; ++i) {
            Timed small = timedGet(port_, "/small.txt");
            ASSERT_TRUE(small.reply && small.reply->status == 200 &&
                        small.reply->body == "a small local file\n" && small.took <= kPrompt)
                << "small-file request " << i + 1 << " of " << count << " waited "
                << small.took.count() << " ms"
                << (small.reply ? "" : " and was not answered")
                << ": it waited for a stalled call on another request's file";
            std::this_thread::sleep_for(5ms);
        }
    }

    TempDir backing_;
    TempDir dir_;
    std::optional<StallMount> mount_;
    std::optional<ServerProcess> server_;
    int port_ = 0;
};

// What three clients fetch over and over while the small files are asked for.
struct SlowCase {
    const char* name;
    const char* path;
    bool stallLookups; // the status reads of slow names stall, and a listing
                       // reads the status of each entry
};

void PrintTo(const SlowCase& c, std::ostream* out) { *out << c.path; }

class StalledStorageSlowTest : public StalledStorageTest,
                               public ::testing::WithParamInterface<SlowCase> {};

// Three clients keep a slow call in progress nearly all the time. All
// connections come from one CPU, as a browser's may: a server that keeps
// them together on one loop must not make the small files wait for the
// slow calls of the others.
TEST_P(StalledStorageSlowTest, SmallFilesAnsweredWhileClientsWaitOnSlowCalls) {
    StallOptions options;
    options.slow = 2s;
    options.stuck = 2s; // a listing of share/ reads stuck.bin's status too
    options.stallLookups = GetParam().stallLookups;
    options.untypedListings = GetParam().stallLookups;
    start(options);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    OnOneCpu pin;
    RepeatingClients slowClients(port_, GetParam().path, 3, true);
    waitStarted(slowClients, 3);
    expectSmallFilesPrompt(200);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, StalledStorageSlowTest,
    ::testing::Values(SlowCase{"file", "/share/slow.bin", false},
                      SlowCase{"listing", "/share/slowdir/", false},
                      // Listing share/ reads the status of slow.bin, slowdir, ...
                      SlowCase{"listing_status", "/share/", true}),
    [](const ::testing::TestParamInfo<SlowCase>& param) { return std::string(param.param.name); });

// Two opens that never return hold nothing but their own requests: small
// files, the share's other files and its listing are still answered. All
// connections come from one CPU, as a browser's may: a server that keeps
// them together must not put new ones on a loop that is inside a call.
TEST_F(StalledStorageTest, OtherRequestsAnsweredWhileOpensHang) {
    StallOptions options;
    options.stuck = 30s;
    start(options);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    OnOneCpu pin;
    RepeatingClients hung(port_, "/share/stuck.bin", 2, true);
    waitStarted(hung, 2);
    expectSmallFilesPrompt(30);
    Timed fast = timedGet(port_, "/share/fast.bin");
    EXPECT_TRUE(fast.reply && fast.reply->status == 200)
        << "the share's fast file waited " << fast.took.count() << " ms";
    Timed listing = timedGet(port_, "/share/");
    EXPECT_TRUE(listing.reply && listing.reply->status == 200 &&
                listing.reply->body.find("stuck.bin") != std::string::npos)
        << "the share's listing waited " << listing.took.count() << " ms";
}

// SIGTERM while two clients wait on the share: the server stops within its
// grace (plus a margin), whether the calls in progress end every 2 s or hang.
// A hung call ends only when the exiting server is being killed (the file
// system's --end-on-kill), so a stop that waits for it, rather than ending
// the process at the deadline, shows as a late exit.
struct StopCase {
    const char* name;
    const char* path;
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.path; }

class StalledStorageStopTest : public StalledStorageTest,
                               public ::testing::WithParamInterface<StopCase> {};

TEST_P(StalledStorageStopTest, StopsWithinGraceWhileClientsWait) {
    StallOptions options;
    options.slow = 2s;
    options.stuck = 30s;
    start(options);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    RepeatingClients waiting(port_, GetParam().path, 2);
    waitStarted(waiting, 2);
    auto signalled = Clock::now();
    server_->signal(SIGTERM);
    std::optional<int> status = server_->waitExit(kGrace + 1500ms);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
    ASSERT_TRUE(status.has_value()) << "still running " << took.count() << " ms after SIGTERM";
    EXPECT_EQ(*status, 0);
    EXPECT_NE(server_->stdoutText().find("Shutting down server..."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Paths, StalledStorageStopTest,
                         ::testing::Values(StopCase{"slow_reads", "/share/slow-long.bin"},
                                           StopCase{"hung_opens", "/share/stuck.bin"}),
                         [](const ::testing::TestParamInfo<StopCase>& param) {
                             return std::string(param.param.name);
                         });

} // namespace
} // namespace dirserve::testing
