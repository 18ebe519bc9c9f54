// Load and fault runs against the real binary: many keep-alive connections,
// crowds of idle ones, clients that vanish, reset or read slowly, requests
// with many ranges, and a stop signal in the middle of traffic. After each
// run the server must hold no more descriptors or threads than before.
//
// CTest runs the short form (a few seconds per test). The long form, with
// thousands of connections and about a million requests, is run by hand:
//     DIRSERVE_LOAD_LONG=1 tests/support/in_netns.sh build/tests/e2e_load_test
// Every run prints "[figures]" lines: requests, errors, peak memory (VmHWM),
// threads and descriptors before, at the peak and after.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

#include "support/http_client.h"
#include "support/load_driver.h"
#include "support/load_proc.h"
#include "support/server_process.h"

namespace dirserve::testing {
namespace {

// Sizes of the short form and the long form.
struct Scale {
    int keepAliveConnections, keepAliveRequests;
    int idleConnections;
    int faultClients;
    int slowReaders;
    int rangeConnections;
    int sigtermConnections;
};

const Scale& scale() {
    static const Scale s = longLoadRun() ? Scale{5000, 200, 10000, 4000, 64, 2000, 1000}
                                         : Scale{500, 40, 1000, 240, 8, 300, 64};
    return s;
}

// Finished connection threads the server keeps for the next connections.
constexpr int kParkedWorkers = 32;

constexpr std::size_t kSmall = 1000;
constexpr std::size_t kMedium = 64 * 1024;
constexpr std::size_t kBig = 8 * 1024 * 1024;
constexpr std::size_t kRanged = 1024 * 1024;
constexpr std::size_t kDownload = 1024 * 1024;

void figures(const std::string& name, const std::string& text) {
    std::printf("[figures] %s: %s\n", name.c_str(), text.c_str());
    std::fflush(stdout);
    ::testing::Test::RecordProperty(name, text);
}

std::string get(std::string_view path, std::string_view extra = "") {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\n" + std::string(extra) +
           "\r\n";
}

class LoadTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Both this process and the server (which inherits the limit) hold
        // one descriptor per connection.
        int want = scale().idleConnections + scale().keepAliveConnections + 1000;
        raiseFileLimit(static_cast<std::uint64_t>(want));
    }

    void SetUp() override {
        small_ = patternContent(kSmall, 1);
        medium_ = patternContent(kMedium, 2);
        big_ = patternContent(kBig, 3);
        ranged_ = patternContent(kRanged, 4);
        download_ = patternContent(kDownload, 5);
        dir_.write("small.txt", small_);
        dir_.write("medium.bin", medium_);
        dir_.write("big.bin", big_);
        dir_.write("ranged.bin", ranged_);
        dir_.write("download.bin", download_);
        dir_.mkdir("sub");
        server_ = std::make_unique<ServerProcess>(dir_.path());
        port_ = server_->waitForPort();
        ASSERT_NE(port_, 0) << server_->stdoutText();
        // One request first, so that tables built on first use are in place.
        auto r = roundTrip(port_, get("/small.txt"));
        ASSERT_TRUE(r);
        ASSERT_EQ(r->body, small_);
        before_ = readUsage(server_->pid());
        sampler_ = std::make_unique<UsageSampler>(server_->pid());
    }

    void TearDown() override {
        if (sampler_) {
            sampler_->stop();
        }
        if (server_) {
            std::string err = server_->stderrText();
            if (!err.empty()) {
                std::printf("server diagnostics:\n%.2000s\n", err.c_str());
            }
        }
    }

    // Once every client is gone, the server must be back to the descriptors
    // it had before the run, and to its threads plus at most the workers it
    // parks for reuse (up to 32, each leaving after 30 s idle). The long form
    // waits for those to leave too.
    void expectNothingLeftBehind(const std::string& name) {
        sampler_->stop();
        const int parked = longLoadRun() ? 0 : kParkedWorkers;
        ProcUsage after = settleUsage(server_->pid(), before_.fds, before_.threads + parked,
                                      longLoadRun() ? 40s : 5s);
        figures(name, "before: " + describeUsage(before_) +
                          " | peak: threads=" + std::to_string(sampler_->peakThreads()) +
                          " fds=" + std::to_string(sampler_->peakFds()) +
                          " | after: " + describeUsage(after));
        EXPECT_LE(after.fds, before_.fds) << "descriptors left behind";
        EXPECT_LE(after.threads, before_.threads + parked) << "threads left behind";
        // Still serving.
        auto r = roundTrip(port_, get("/small.txt"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, small_);
    }

    Exchange fileExchange(std::string_view path, const std::string& content) {
        Exchange e;
        e.request = get(path);
        e.check = [&content](const Response& r) { return r.status == 200 && r.body == content; };
        return e;
    }

    TempDir dir_;
    std::string small_, medium_, big_, ranged_, download_;
    std::unique_ptr<ServerProcess> server_;
    int port_ = 0;
    ProcUsage before_;
    std::unique_ptr<UsageSampler> sampler_;
};

// A mix of replies, each checked to the byte: files, HEAD, 404, a listing, a
// redirect.
Exchange mixedExchange(int conn, int seq, const std::string& small, const std::string& medium) {
    Exchange e;
    switch ((conn + seq) % 6) {
    case 0:
        e.request = get("/small.txt");
        e.check = [&small](const Response& r) { return r.status == 200 && r.body == small; };
        break;
    case 1:
        e.request = get("/medium.bin");
        e.check = [&medium](const Response& r) { return r.status == 200 && r.body == medium; };
        break;
    case 2:
        e.request = "HEAD /medium.bin HTTP/1.1\r\nHost: localhost\r\n\r\n";
        e.headRequest = true;
        e.check = [](const Response& r) {
            return r.status == 200 && r.header("Content-Length") == std::to_string(kMedium);
        };
        break;
    case 3:
        e.request = get("/missing");
        e.check = [](const Response& r) {
            return r.status == 404 && r.body == "404 page not found\n";
        };
        break;
    case 4:
        e.request = get("/");
        e.check = [](const Response& r) {
            return r.status == 200 && r.body.find("medium.bin") != std::string::npos;
        };
        break;
    default:
        e.request = get("/sub?x=1");
        e.check = [](const Response& r) {
            return r.status == 301 && r.header("Location") == "sub/?x=1";
        };
        break;
    }
    return e;
}

TEST_F(LoadTest, ManyKeepAliveConnectionsGetEveryReplyRight) {
    LoadPlan plan;
    plan.connections = scale().keepAliveConnections;
    plan.requestsPerConnection = scale().keepAliveRequests;
    plan.timeout = longLoadRun() ? 600s : 120s;
    plan.exchange = [this](int conn, int seq) { return mixedExchange(conn, seq, small_, medium_); };
    LoadResult result = runLoad(port_, plan);
    figures("keep-alive load", result.describe());
    EXPECT_EQ(result.errors(), 0u);
    EXPECT_EQ(result.requests, static_cast<std::uint64_t>(plan.connections) *
                                   static_cast<std::uint64_t>(plan.requestsPerConnection));
    expectNothingLeftBehind("keep-alive load usage");
}

TEST_F(LoadTest, IdleConnectionsDoNotHoldUpAnotherClient) {
    int n = scale().idleConnections;
    std::vector<UniqueFd> idle;
    idle.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        UniqueFd fd = connectTo(port_);
        ASSERT_TRUE(fd.valid()) << "connection " << i;
        // Every other one has had a reply and waits for its next request.
        if (i % 2 == 1) {
            ASSERT_TRUE(sendAll(fd.get(), get("/small.txt")));
        }
        idle.push_back(std::move(fd));
    }
    std::size_t answered = 0;
    for (int i = 1; i < n; i += 2) {
        std::string head = readExactly(idle[static_cast<std::size_t>(i)].get(), 1, 10s);
        answered += head.size();
    }
    ASSERT_EQ(answered, static_cast<std::size_t>(n / 2));
    ProcUsage held = readUsage(server_->pid());

    auto started = std::chrono::steady_clock::now();
    Client other(port_);
    ASSERT_TRUE(other.connected());
    ASSERT_TRUE(other.send(get("/medium.bin")));
    auto r = other.read(true, 5s);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    ASSERT_TRUE(r) << "not answered while " << n << " connections sat idle";
    EXPECT_EQ(r->body, medium_);
    other.close();
    figures("idle connections", std::to_string(n) + " held; another client answered in " +
                                    std::to_string(took.count()) +
                                    "ms; while held: " + describeUsage(held));
    idle.clear();
    expectNothingLeftBehind("idle connections usage");
}

void resetClose(UniqueFd& fd) {
    linger l{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    fd.reset();
}

// One client that misbehaves in the way kind selects, then goes away.
void misbehave(int port, int kind) {
    UniqueFd fd = connectTo(port);
    if (!fd) {
        return;
    }
    char buf[16384];
    switch (kind % 6) {
    case 0: // vanishes in the middle of a download
    case 1: // the same, with a reset
        sendAll(fd.get(), get("/big.bin"));
        for (int got = 0; got < 64 * 1024;) {
            ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
            if (n <= 0) {
                break;
            }
            got += static_cast<int>(n);
        }
        if (kind % 6 == 1) {
            resetClose(fd);
        }
        break;
    case 2: // half a head, then gone
        sendAll(fd.get(), "GET /big.bin HTTP/1.1\r\nHo");
        break;
    case 3: // half a head, then reset
        sendAll(fd.get(), "GET /big.bin HTTP/1.1\r\nHost: local");
        std::this_thread::sleep_for(2ms);
        resetClose(fd);
        break;
    case 4: // a whole request, reset before reading anything
        sendAll(fd.get(), get("/big.bin"));
        std::this_thread::sleep_for(1ms);
        resetClose(fd);
        break;
    default: // connects and resets at once
        resetClose(fd);
        break;
    }
}

TEST_F(LoadTest, VanishingAndResettingClientsLeaveNothingBehind) {
    std::atomic<int> nextClient{0};
    int total = scale().faultClients;
    std::vector<std::thread> faults;
    for (int t = 0; t < 8; ++t) {
        faults.emplace_back([&] {
            for (int i; (i = nextClient.fetch_add(1)) < total;) {
                misbehave(port_, i);
            }
        });
    }
    LoadPlan plan;
    plan.connections = 50;
    plan.requestsPerConnection = 20;
    plan.timeout = 60s;
    plan.exchange = [this](int conn, int seq) { return mixedExchange(conn, seq, small_, medium_); };
    LoadResult result = runLoad(port_, plan);
    for (auto& t : faults) {
        t.join();
    }
    figures("vanishing clients",
            std::to_string(total) + " misbehaving clients; others: " + result.describe());
    EXPECT_EQ(result.errors(), 0u);
    expectNothingLeftBehind("vanishing clients usage");
}

TEST_F(LoadTest, SlowReadersHoldUpNobodyElse) {
    struct Slow {
        UniqueFd fd;
        std::string got;
    };
    std::vector<Slow> slow(static_cast<std::size_t>(scale().slowReaders));
    for (auto& s : slow) {
        s.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int small = 4096;
        ::setsockopt(s.fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(s.fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_TRUE(sendAll(s.fd.get(), get("/big.bin")));
    }
    std::atomic<bool> loadDone{false};
    std::thread trickle([&] {
        // A few kilobytes per reader every 10 ms until the others are done.
        for (int round = 0; round < 2000 && !loadDone.load(); ++round) {
            for (auto& s : slow) {
                s.got += readExactly(s.fd.get(), 1024, 1ms);
            }
            std::this_thread::sleep_for(10ms);
        }
    });
    LoadPlan plan;
    plan.connections = 100;
    plan.requestsPerConnection = 20;
    plan.timeout = 30s;
    plan.exchange = [this](int conn, int seq) { return mixedExchange(conn, seq, small_, medium_); };
    LoadResult result = runLoad(port_, plan);
    loadDone.store(true);
    trickle.join();
    std::size_t slowest = kBig;
    for (auto& s : slow) {
        slowest = std::min(slowest, s.got.size());
    }
    figures("slow readers", std::to_string(slow.size()) + " readers had " +
                                std::to_string(slowest) +
                                "+ bytes each when the others were "
                                "done; others: " +
                                result.describe());
    EXPECT_EQ(result.errors(), 0u);
    EXPECT_LT(slowest, kBig) << "the slow readers were not slow";
    // The slow replies are still intact once read at full speed.
    for (auto& s : slow) {
        std::size_t headEnd;
        while ((headEnd = s.got.find("\r\n\r\n")) == std::string::npos) {
            std::string more = readExactly(s.fd.get(), 1, 5s);
            ASSERT_FALSE(more.empty());
            s.got += more;
        }
        std::size_t want = headEnd + 4 + kBig;
        s.got += readExactly(s.fd.get(), want - s.got.size(), 30s);
        ASSERT_EQ(s.got.size(), want);
        EXPECT_TRUE(s.got.compare(headEnd + 4, kBig, big_) == 0) << "slow reply corrupted";
    }
    slow.clear();
    expectNothingLeftBehind("slow readers usage");
}

TEST_F(LoadTest, ParallelRequestsWithManyRanges) {
    // Each connection asks for its own set of ranges, in a shuffled order,
    // adding up to less than the size.
    int n = scale().rangeConnections;
    std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>> sets(
        static_cast<std::size_t>(n));
    std::vector<std::string> requests(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        std::mt19937 rng(static_cast<unsigned>(i));
        auto& set = sets[static_cast<std::size_t>(i)];
        int count = 20 + i % 40;
        std::int64_t slice = static_cast<std::int64_t>(kRanged) / count;
        std::string value = "bytes=";
        for (int k = 0; k < count; ++k) {
            std::int64_t start = k * slice + static_cast<std::int64_t>(rng() % 100);
            std::int64_t length =
                1 + static_cast<std::int64_t>(rng() % static_cast<unsigned>(slice / 2));
            set.emplace_back(start, length);
        }
        std::shuffle(set.begin(), set.end(), rng);
        for (std::size_t k = 0; k < set.size(); ++k) {
            value += (k ? "," : "") + std::to_string(set[k].first) + "-" +
                     std::to_string(set[k].first + set[k].second - 1);
        }
        requests[static_cast<std::size_t>(i)] = get("/ranged.bin", "Range: " + value + "\r\n");
    }
    LoadPlan plan;
    plan.connections = n;
    plan.requestsPerConnection = 2;
    plan.timeout = 60s;
    plan.exchange = [&](int conn, int seq) {
        Exchange e;
        if (seq == 0) {
            e.request = requests[static_cast<std::size_t>(conn)];
            e.check = [this, &sets, conn](const Response& r) {
                return checkMultipart(r, ranged_, sets[static_cast<std::size_t>(conn)]);
            };
        } else {
            // A single range on the same connection afterwards.
            std::int64_t start = conn * 997 % static_cast<std::int64_t>(kRanged - 5000);
            e.request = get("/ranged.bin", "Range: bytes=" + std::to_string(start) + "-" +
                                               std::to_string(start + 4999) + "\r\n");
            e.check = [this, start](const Response& r) {
                return r.status == 206 &&
                       r.body == ranged_.substr(static_cast<std::size_t>(start), 5000);
            };
        }
        return e;
    };
    LoadResult result = runLoad(port_, plan);
    figures("many ranges", result.describe());
    EXPECT_EQ(result.errors(), 0u);
    EXPECT_EQ(result.requests, static_cast<std::uint64_t>(2 * n));
    expectNothingLeftBehind("many ranges usage");
}

TEST_F(LoadTest, StopSignalInTheMiddleOfTraffic) {
    // Idle connections of both kinds, and clients stuck half-way in a head.
    std::vector<UniqueFd> idle;
    for (int i = 0; i < 200; ++i) {
        UniqueFd fd = connectTo(port_);
        ASSERT_TRUE(fd.valid());
        if (i % 3 == 1) {
            sendAll(fd.get(), get("/small.txt"));
        } else if (i % 3 == 2) {
            sendAll(fd.get(), "GET /small.txt HTTP/1.1\r\nHost: loc");
        }
        idle.push_back(std::move(fd));
    }
    std::atomic<std::uint64_t> completed{0};
    LoadPlan plan;
    plan.connections = scale().sigtermConnections;
    plan.requestsPerConnection = 1000;
    plan.timeout = 30s;
    plan.exchange = [this, &completed](int, int) {
        Exchange e;
        e.request = get("/download.bin");
        e.check = [this, &completed](const Response& r) {
            completed.fetch_add(1);
            return r.status == 200 && r.body == download_;
        };
        return e;
    };
    LoadResult result;
    std::thread traffic([&] { result = runLoad(port_, plan); });
    // Signal once downloads are under way on every connection.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (completed.load() < static_cast<std::uint64_t>(plan.connections) &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
    }
    auto signalled = std::chrono::steady_clock::now();
    server_->signal(SIGTERM);
    auto status = server_->waitExit(5s + 3s);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - signalled);
    traffic.join();
    sampler_->stop();
    std::string out = server_->stdoutText();
    figures("stop signal", "exit after " + std::to_string(took.count()) +
                               "ms; peak threads=" + std::to_string(sampler_->peakThreads()) +
                               " fds=" + std::to_string(sampler_->peakFds()) + "; downloads: " +
                               result.describe() + "; output: " + out.substr(out.find("---")));
    ASSERT_TRUE(status) << "still running 8 s after SIGTERM";
    EXPECT_EQ(*status, 0);
    EXPECT_NE(out.find("\nShutting down server...\n"), std::string::npos) << out;
    // Every download that completed is intact; the rest were cut or refused.
    EXPECT_EQ(result.wrongReplies, 0u);
    EXPECT_GT(result.requests, 0u);
}

} // namespace
} // namespace dirserve::testing
