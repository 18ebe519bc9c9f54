// Load and fault runs against the real binary: many keep-alive connections,
// crowds of idle ones, clients that vanish, reset or read slowly, requests
// with many ranges and slow readers of them, crowds of clients that stall in
// the middle of a reply or of a request body, and a stop signal in the middle
// of traffic. After each run the server must hold no more descriptors than
// before, and after most no more threads than before plus those it parks
// (after a stalled crowd its threads are printed, not judged).
//
// CTest runs the short form (a few seconds per test). The long form, with
// thousands of connections and about a million requests, is run by hand:
//     DIRSERVE_LOAD_LONG=1 tests/support/in_netns.sh build/tests/e2e_load_test
// Every run prints "[figures]" lines: requests, errors, peak memory (VmHWM),
// threads and descriptors before, at the peak and after.

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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
    int stalledClients;
    int rangeReaders;
};

const Scale& scale() {
    static const Scale s = longLoadRun() ? Scale{5000, 200, 10000, 4000, 64, 2000, 1000, 10000, 200}
                                         : Scale{500, 40, 1000, 240, 8, 300, 64, 200, 10};
    return s;
}

// Threads the server may start beside its loops and keep: those that produce
// long replies (large listings) away from the loops.
constexpr int kPoolThreads = 4;

constexpr std::size_t kSmall = 1000;
constexpr std::size_t kMedium = 64 * 1024;
constexpr std::size_t kBig = 8 * 1024 * 1024;
constexpr std::size_t kRanged = 1024 * 1024;
constexpr std::size_t kDownload = 1024 * 1024;
constexpr std::size_t kStalledDownload = 64 * 1024 * 1024;
// Ranges asked for in one request by the slow range readers.
constexpr int kOneByteRanges = 10000;
// The receive buffer of clients that read little or nothing, and the segment
// size of those that come in crowds: what the server sends them waits in its
// own send buffer, which then stays at some 100 KiB each rather than 4 MiB
// (TCP buffer memory counts against the kernel's tcp_mem limits, shared by
// all sockets).
constexpr int kClientReceiveBuffer = 4096;
constexpr int kEthernetSegment = 1460;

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
        // one descriptor per connection; the server one more for the file of
        // each stalled download.
        int want = std::max(scale().idleConnections + scale().keepAliveConnections,
                            2 * scale().stalledClients) +
                   kSpareFds;
        fileLimit_ = raiseFileLimit(static_cast<std::uint64_t>(want));
    }

    // Descriptors kept free of the limit for everything but the clients.
    static constexpr int kSpareFds = 1000;
    static inline std::uint64_t fileLimit_ = 0;

    // How many stalled clients a test holds: the scale's number, or fewer
    // when the descriptor limit cannot be raised far enough for the server to
    // hold fdsEach descriptors for every one of them.
    static int stalledCrowd(int fdsEach) {
        auto fit = (static_cast<std::int64_t>(fileLimit_) - kSpareFds) / fdsEach;
        int n = static_cast<int>(std::min<std::int64_t>(scale().stalledClients, fit));
        if (n < scale().stalledClients) {
            figures("descriptor limit", std::to_string(n) + " stalled clients instead of " +
                                            std::to_string(scale().stalledClients) +
                                            ": RLIMIT_NOFILE stays at " +
                                            std::to_string(fileLimit_));
        }
        return n;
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
        tcpBefore_ = tcpBufferMemoryKiB();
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
    // it had before the run, and to its threads plus at most the threads of
    // its work pool.
    void expectNothingLeftBehind(const std::string& name) {
        sampler_->stop();
        ProcUsage after =
            settleUsage(server_->pid(), before_.fds, before_.threads + kPoolThreads, 5s);
        figures(name, "before: " + describeUsage(before_) +
                          " | peak: threads=" + std::to_string(sampler_->peakThreads()) +
                          " fds=" + std::to_string(sampler_->peakFds()) +
                          " | after: " + describeUsage(after));
        EXPECT_LE(after.fds, before_.fds) << "descriptors left behind";
        EXPECT_LE(after.threads, before_.threads + kPoolThreads) << "threads left behind";
        // Still serving.
        auto r = roundTrip(port_, get("/small.txt"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, small_);
    }

    // The figures while a crowd of stalled clients is held, and another
    // client's request answered meanwhile.
    void checkWhileStalled(const std::string& name, std::size_t stalled) {
        // Read once the server's threads and descriptors have stopped
        // changing: it may start threads for the clients after taking them in.
        ProcUsage held = readUsage(server_->pid());
        auto until = std::chrono::steady_clock::now() + (longLoadRun() ? 20s : 5s);
        for (int same = 0; same < 3 && std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(50ms);
            ProcUsage now = readUsage(server_->pid());
            same = now.threads == held.threads && now.fds == held.fds ? same + 1 : 0;
            held = now;
        }
        std::int64_t tcpHeld = tcpBufferMemoryKiB();
        auto started = std::chrono::steady_clock::now();
        Client other(port_);
        ASSERT_TRUE(other.connected());
        ASSERT_TRUE(other.send(get("/small.txt")));
        auto r = other.read(true, 10s);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        ASSERT_TRUE(r) << "not answered while " << stalled << " stalled clients were held";
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, small_);
        // Waiting clients hold no thread of the server.
        EXPECT_LE(held.threads, before_.threads + kPoolThreads);
        figures(name, std::to_string(stalled) + " held; while held: " + describeUsage(held) +
                          " tcpBuffers(sockstat)=" + std::to_string(tcpHeld) + "KiB (" +
                          std::to_string(tcpHeld - tcpBefore_) +
                          "KiB more than before); another client answered in " +
                          std::to_string(took.count()) + "ms");
    }

    // Closes the stalled clients. The server must then be back to the
    // descriptors it had before; how long that took, its threads and its
    // resident size are printed (they go back only as far as the server gives
    // them back).
    void closeStalled(const std::string& name, std::vector<UniqueFd>& stalled) {
        auto closing = std::chrono::steady_clock::now();
        stalled.clear();
        ProcUsage released =
            settleUsage(server_->pid(), before_.fds, 1 << 30, longLoadRun() ? 60s : 10s);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - closing);
        figures(name + " closed", "descriptors down to " + std::to_string(released.fds) + " in " +
                                      std::to_string(took.count()) + "ms");
        expectDescriptorsReleased(name + " usage");
    }

    void expectDescriptorsReleased(const std::string& name) {
        sampler_->stop();
        // Waits for the threads as well, so that the resident size is read
        // once they are gone; only the descriptors are judged.
        ProcUsage after = settleUsage(server_->pid(), before_.fds, before_.threads + kPoolThreads,
                                      longLoadRun() ? 40s : 3s);
        figures(name, "before: " + describeUsage(before_) +
                          " | peak: threads=" + std::to_string(sampler_->peakThreads()) +
                          " fds=" + std::to_string(sampler_->peakFds()) +
                          " | after: " + describeUsage(after) +
                          " tcpBuffers(sockstat)=" + std::to_string(tcpBufferMemoryKiB()) + "KiB");
        EXPECT_LE(after.fds, before_.fds) << "descriptors left behind";
        // Still serving.
        auto r = roundTrip(port_, get("/small.txt"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, small_);
    }

    // Waits until the server holds at least fds descriptors; the last reading.
    ProcUsage waitForServerFds(int fds, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            ProcUsage u = readUsage(server_->pid());
            if (u.fds >= fds || std::chrono::steady_clock::now() >= deadline) {
                return u;
            }
            std::this_thread::sleep_for(20ms);
        }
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
    std::int64_t tcpBefore_ = -1;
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
        s.fd = connectWithReceiveBuffer(port_, kClientReceiveBuffer);
        ASSERT_TRUE(s.fd.valid());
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

// Waits until every one of fds has input; the number still without any at
// the deadline.
std::size_t waitAllReadable(const std::vector<UniqueFd>& fds, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<pollfd> waiting;
    for (const auto& fd : fds) {
        waiting.push_back(pollfd{fd.get(), POLLIN, 0});
    }
    while (!waiting.empty() && std::chrono::steady_clock::now() < deadline) {
        if (::poll(waiting.data(), waiting.size(), 100) > 0) {
            std::erase_if(waiting, [](const pollfd& p) { return p.revents != 0; });
        }
    }
    return waiting.size();
}

TEST_F(LoadTest, StalledReadersLetGoOfEverythingOnceGone) {
    // Each client asks for a large file and reads nothing: the server fills
    // what the connection takes and waits for room that never comes.
    dir_.write("huge.bin", std::string(kStalledDownload, 'h'));
    int n = stalledCrowd(2); // the server holds the file open too
    std::vector<UniqueFd> stalled;
    stalled.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        UniqueFd fd = connectWithReceiveBuffer(port_, kClientReceiveBuffer, kEthernetSegment);
        ASSERT_TRUE(fd.valid()) << "connection " << i;
        ASSERT_TRUE(sendAll(fd.get(), get("/huge.bin")));
        stalled.push_back(std::move(fd));
    }
    std::size_t unanswered = waitAllReadable(stalled, longLoadRun() ? 120s : 30s);
    ASSERT_EQ(unanswered, 0u) << "stalled readers without a reply";
    // What each has received starts the right reply; looked at without
    // taking it from the socket.
    int wrongHeads = 0;
    for (const auto& fd : stalled) {
        char buf[2048];
        ssize_t got = ::recv(fd.get(), buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
        std::string_view bytes(buf, got > 0 ? static_cast<std::size_t>(got) : 0);
        Response head;
        // Parsed as the reply to HEAD: the head alone.
        if (parseReply(bytes, true, false, head).kind != ReplyParse::complete ||
            head.status != 200 ||
            head.header("Content-Length") != std::to_string(kStalledDownload)) {
            ++wrongHeads;
        }
    }
    EXPECT_EQ(wrongHeads, 0) << "stalled readers whose reply started wrong";
    checkWhileStalled("stalled readers", stalled.size());
    closeStalled("stalled readers", stalled);
}

TEST_F(LoadTest, StalledRequestBodiesLetGoOfEverythingOnceGone) {
    // Each client announces a body of 100 bytes and sends one: the server
    // waits for the rest before it answers.
    const std::string stalledPost =
        "POST /small.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\nx";
    int n = stalledCrowd(1);
    std::vector<UniqueFd> stalled;
    stalled.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        UniqueFd fd = connectWithReceiveBuffer(port_, kClientReceiveBuffer, kEthernetSegment);
        ASSERT_TRUE(fd.valid()) << "connection " << i;
        ASSERT_TRUE(sendAll(fd.get(), stalledPost));
        stalled.push_back(std::move(fd));
    }
    // Every one taken in by the server. Its count before may still have held
    // the connection of the first request, which it closes on its own time.
    int takenIn = before_.fds - 1 + n;
    ProcUsage taken = waitForServerFds(takenIn, longLoadRun() ? 60s : 20s);
    ASSERT_GE(taken.fds, takenIn) << "the server did not take every stalled client in";
    checkWhileStalled("stalled bodies", stalled.size());
    // A stalled body that comes in after all is answered.
    Client late(std::move(stalled.back()));
    stalled.pop_back();
    ASSERT_TRUE(late.send(std::string(99, 'x')));
    auto r = late.read(true, 10s);
    ASSERT_TRUE(r) << "no reply once the body was complete";
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, small_);
    late.close();
    closeStalled("stalled bodies", stalled);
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

// True when bytes start a 206 multipart/byteranges reply whose first part is
// firstRange ("bytes 0-0/65536"); sets head to the reply's head.
bool startsMultipart(std::string_view bytes, std::string_view firstRange, Response& head) {
    // Parsed as the reply to HEAD: the head alone.
    if (parseReply(bytes, true, false, head).kind != ReplyParse::complete || head.status != 206) {
        return false;
    }
    auto type = head.header("Content-Type");
    static constexpr std::string_view kPrefix = "multipart/byteranges; boundary=";
    if (!type || type->compare(0, kPrefix.size(), kPrefix) != 0) {
        return false;
    }
    std::string delimiter = "--" + type->substr(kPrefix.size()) + "\r\n";
    std::string_view body = bytes.substr(head.head.size());
    if (head.header("Transfer-Encoding")) {
        body.remove_prefix(std::min(body.size(), body.find("\r\n") + 2)); // the first chunk's size
    }
    std::size_t partHeadEnd = body.find("\r\n\r\n");
    return body.substr(0, delimiter.size()) == delimiter && partHeadEnd != std::string_view::npos &&
           body.substr(0, partHeadEnd).find("Content-Range: " + std::string(firstRange)) !=
               std::string_view::npos;
}

TEST_F(LoadTest, SlowReadersOfManyOneByteRanges) {
    // Every other byte from the start: a multipart reply many times the size
    // of the bytes it carries, read a few kilobytes at a time.
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    std::string value = "bytes=";
    for (int k = 0; k < kOneByteRanges; ++k) {
        std::string at = std::to_string(2 * k);
        value += (k ? "," : "") + at + "-" + at;
        ranges.emplace_back(2 * k, 1);
    }
    const std::string request = get("/medium.bin", "Range: " + value + "\r\n");
    const std::string firstRange = "bytes 0-0/" + std::to_string(kMedium);
    struct Reader {
        UniqueFd fd;
        std::string got;
        std::size_t total = 0; // head and body, once the head is in
        bool chunked = false;  // the body's end is known only by its last chunk
        bool ended = false;    // complete, or the connection ended
    };
    std::vector<Reader> readers(static_cast<std::size_t>(scale().rangeReaders));
    for (auto& rd : readers) {
        rd.fd = connectWithReceiveBuffer(port_, kClientReceiveBuffer, kEthernetSegment);
        ASSERT_TRUE(rd.fd.valid());
        ASSERT_TRUE(sendAll(rd.fd.get(), request));
    }
    auto started = std::chrono::steady_clock::now();
    auto deadline = started + (longLoadRun() ? 300s : 60s);
    std::int64_t peakRssKiB = 0;
    std::size_t left = readers.size();
    for (int round = 0; left > 0 && std::chrono::steady_clock::now() < deadline; ++round) {
        for (auto& rd : readers) {
            if (rd.ended) {
                continue;
            }
            char buf[4096];
            ssize_t got = ::recv(rd.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
            if (got > 0) {
                rd.got.append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                rd.ended = true;
            }
            Response head;
            // Parsed as the reply to HEAD: the head alone.
            if (rd.total == 0 && !rd.chunked &&
                parseReply(rd.got, true, false, head).kind == ReplyParse::complete) {
                auto length = head.header("Content-Length");
                rd.chunked = !length;
                rd.total = length ? head.head.size() + std::stoull(*length) : 0;
            }
            bool complete = rd.total > 0 ? rd.got.size() >= rd.total
                                         : rd.chunked && rd.got.ends_with("\r\n0\r\n\r\n");
            rd.ended = rd.ended || complete;
            left -= rd.ended ? 1 : 0;
        }
        if (round % 20 == 0) {
            peakRssKiB = std::max(peakRssKiB, readUsage(server_->pid()).vmRssKiB);
        }
        std::this_thread::sleep_for(10ms);
    }
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    ProcUsage usage = readUsage(server_->pid());
    int wrongStarts = 0, incomplete = 0, wrongBodies = 0;
    std::size_t replySize = 0;
    for (auto& rd : readers) {
        Response head;
        if (!startsMultipart(rd.got, firstRange, head)) {
            ++wrongStarts;
            continue;
        }
        Response whole;
        ReplyParse p = parseReply(rd.got, false, false, whole);
        if (p.kind != ReplyParse::complete || p.consumed != rd.got.size()) {
            ++incomplete;
        } else if (!checkMultipart(whole, medium_, ranges)) {
            ++wrongBodies;
        }
        replySize = std::max(replySize, rd.got.size());
    }
    figures("slow range readers",
            std::to_string(readers.size()) + " readers of " + std::to_string(kOneByteRanges) +
                " one-byte ranges, replies of " + std::to_string(replySize) + "B read in " +
                std::to_string(took.count()) + "ms; server peak VmRSS(sampled)=" +
                std::to_string(peakRssKiB) + "KiB VmHWM=" + std::to_string(usage.vmHwmKiB) +
                "KiB (before: VmHWM=" + std::to_string(before_.vmHwmKiB) + "KiB)");
    EXPECT_EQ(wrongStarts, 0) << "replies that did not start as a 206 multipart reply";
    EXPECT_EQ(incomplete, 0) << "replies cut short, or longer than they said";
    EXPECT_EQ(wrongBodies, 0) << "replies with the wrong parts";
    readers.clear();
    expectDescriptorsReleased("slow range readers usage");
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
