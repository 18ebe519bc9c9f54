// The server over real sockets on the loopback address, with a small handler
// whose behaviour the request path selects.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fileservice/byte_ranges.h"
#include "fileservice/content_response.h"
#include "httpserver/http_server.h"
#include "support/gate.h"
#include "support/http_client.h"
#include "support/load_driver.h"
#include "support/port_holders.h"
#include "support/process_fds.h"
#include "support/syscall_faults.h"

namespace dirserve::http {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Gate;
using testing::Response;

constexpr int kPort = 8000;


class TestHandler : public Handler {
  public:
    // /bytes/N     N bytes of 'x', no length set
    // /length/N/M  "Content-Length: N" set, M bytes written
    // /status/N    status N with a body "body"
    // /file/N      N bytes of the test file through sendFile, length set; the
    //              reply is handed a descriptor of its own, so a large body
    //              is sent from the file as the socket drains
    // /filechunk/N the same without a length, the file lent for the call
    // /blocks/N    "Content-Length: N" set, N pattern bytes (seeded with N)
    //              written in blocks of many sizes
    // /blockschunk/N the same without a length
    // /headers     a few headers needing sorting and cleaning
    // /block       waits for the release gate, then writes "done"
    // /longblock   the same, handed on as long work
    // /probe       notes how many requests were served before it, writes "probe"
    // /quiet       100,000 bytes of 'q' and the whole test file, length set;
    //              then notes how many bytes the client at peekFd has received
    void serve(Request& request, ResponseWriter& reply) override {
        int before = calls.fetch_add(1);
        std::string_view path = request.path;
        auto number = [&](std::string_view prefix) {
            return std::atoll(std::string(path.substr(prefix.size())).c_str());
        };
        if (path.starts_with("/bytes/")) {
            reply.write(std::string(static_cast<std::size_t>(number("/bytes/")), 'x'));
        } else if (path.starts_with("/length/")) {
            std::string rest(path.substr(8));
            std::size_t slash = rest.find('/');
            reply.headers().set("Content-Length", rest.substr(0, slash));
            std::string body(std::stoul(rest.substr(slash + 1)), 'y');
            lastWriteOk = reply.write(body);
        } else if (path.starts_with("/status/")) {
            reply.headers().set("Content-Type", "text/plain");
            reply.headers().set("Content-Length", "4");
            reply.writeHeader(static_cast<int>(number("/status/")));
            reply.write("body");
        } else if (path.starts_with("/file/") || path.starts_with("/filechunk/")) {
            bool withLength = path.starts_with("/file/");
            auto n = number(withLength ? "/file/" : "/filechunk/");
            if (withLength) {
                reply.headers().set("Content-Length", std::to_string(n));
            }
            sent = withLength ? reply.sendFile(UniqueFd(::dup(fileFd)), 0, n)
                              : reply.sendFile(fileFd, 0, n);
        } else if (path.starts_with("/blocks/") || path.starts_with("/blockschunk/")) {
            bool withLength = path.starts_with("/blocks/");
            auto n = static_cast<std::size_t>(number(withLength ? "/blocks/" : "/blockschunk/"));
            if (withLength) {
                reply.headers().set("Content-Length", std::to_string(n));
            }
            writeBlocks(reply, n);
        } else if (path.starts_with("/longblocks/")) {
            auto n = static_cast<std::size_t>(number("/longblocks/"));
            reply.headers().set("Content-Length", std::to_string(n));
            struct Blocks final : ReplyWork {
                explicit Blocks(std::size_t size) : n(size) {}
                void run(ResponseWriter& out) override { writeBlocks(out, n); }
                std::size_t n;
            };
            reply.writeElsewhere(std::make_unique<Blocks>(n));
        } else if (path == "/starved" && !starvedPath.empty()) {
            serveStarved(request, reply);
        } else if (path == "/headers") {
            reply.headers().set("Zeta", "last");
            reply.headers().set("Alpha", "one\r\ntwo");
            reply.headers().add("Alpha", "three");
            reply.headers().set("Content-Type", "text/plain");
            reply.write("ok");
        } else if (path == "/block") {
            entered.open();
            release.waitOpen(5s);
            reply.write("done");
        } else if (path == "/longblock") {
            struct Blocking final : ReplyWork {
                explicit Blocking(TestHandler& h) : handler(h) {}
                void run(ResponseWriter& out) override {
                    handler.entered.open();
                    handler.release.waitOpen(5s);
                    out.write("done");
                }
                TestHandler& handler;
            };
            reply.writeElsewhere(std::make_unique<Blocking>(*this));
        } else if (path == "/probe") {
            probeAt = before;
            reply.write("probe");
        } else if (path == "/quiet") {
            reply.headers().set("Content-Length", std::to_string(100000 + 300000));
            reply.write(std::string(100000, 'q'));
            reply.sendFile(UniqueFd(::dup(fileFd)), 0, 300000);
            char peeked[4096];
            ssize_t n = ::recv(peekFd, peeked, sizeof peeked, MSG_PEEK | MSG_DONTWAIT);
            receivedWhileWriting = static_cast<int>(std::max<ssize_t>(n, 0));
        } else if (path == "/stuck") {
            // A body source that writes two bytes of ten, then reports
            // progress for ever without writing any.
            struct Stuck final : BodySource {
                bool writeNext(ResponseWriter& sink) override {
                    if (!wrote) {
                        wrote = true;
                        sink.write("ab");
                    }
                    return true;
                }
                bool wrote = false;
            };
            reply.headers().set("Content-Length", "10");
            reply.writeFrom(std::make_unique<Stuck>());
        } else {
            reply.write("hello");
        }
    }

    // n pattern bytes (seeded with n) written in blocks of many sizes.
    static void writeBlocks(ResponseWriter& reply, std::size_t n) {
        const std::string body = testing::patternContent(n, static_cast<unsigned>(n));
        // On both sides of the hold-back, of the size written directly
        // rather than buffered, and of the size that flushes the buffer.
        static constexpr std::size_t kSizes[] = {1,     700,   2047,  2049,   5000, 16383,
                                                 16384, 30000, 65535, 100001, 3,    65536};
        for (std::size_t at = 0, i = 0; at < n; ++i) {
            std::size_t size = std::min(kSizes[i % std::size(kSizes)], n - at);
            reply.write(std::string_view(body).substr(at, size));
            at += size;
        }
    }

    // The file at starvedPath through the file service, with every
    // descriptor the process may still open taken while it is handed over,
    // and given back only once the handler returns.
    void serveStarved(Request& request, ResponseWriter& reply) {
        UniqueFd file(::open(starvedPath.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        if (!file.valid() || ::fstat(file.get(), &st) != 0) {
            reply.writeHeader(500);
            return;
        }
        // Preset, so the media-type tables are not read now. Set, like the
        // throwaway body source, before the descriptors go: a sanitizer's
        // first check of each polymorphic type needs one.
        reply.headers().set("Content-Type", "application/octet-stream");
        (void)fileservice::ByteRangesBody({}, "", 0, UniqueFd(), "");
        std::vector<UniqueFd> taken;
        for (;;) {
            UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            if (!fd.valid()) {
                break;
            }
            taken.push_back(std::move(fd));
        }
        starvedOpens = static_cast<int>(taken.size());
        fileservice::sendContent(reply, request, "data.bin", fileservice::FileTime{}, st.st_size,
                                 std::move(file));
    }

    std::string starvedPath;
    std::atomic<int> starvedOpens{-1};
    std::atomic<int> calls{0};
    std::atomic<int> probeAt{-1};
    std::atomic<bool> lastWriteOk{true};
    std::atomic<std::int64_t> sent{0};
    std::atomic<int> peekFd{-1};
    std::atomic<int> receivedWhileWriting{-1};
    int fileFd = -1;
    Gate entered;
    Gate release;
};

class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::pipe2(logPipe_, O_CLOEXEC | O_NONBLOCK), 0);
        makeFile(300000);
        server_ = std::make_unique<Server>(":" + std::to_string(kPort), handler_,
                                           DiagnosticLog(logPipe_[1]));
        serving_ = std::thread([this] { serveResult_ = server_->serve(); });
        auto until = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < until) {
            if (testing::connectTo(kPort).valid()) {
                return;
            }
            std::this_thread::sleep_for(2ms);
        }
        FAIL() << "server did not start listening";
    }

    void TearDown() override {
        if (server_) {
            (void)server_->shutdown(std::chrono::steady_clock::now() + 2s);
        }
        if (serving_.joinable()) {
            serving_.join();
        }
        server_.reset();
        ::close(logPipe_[0]);
        ::close(logPipe_[1]);
        if (handler_.fileFd >= 0) {
            ::close(handler_.fileFd);
        }
    }

    void makeFile(std::size_t size) {
        char name[] = "/tmp/server_test_XXXXXX";
        int fd = ::mkstemp(name);
        ASSERT_GE(fd, 0);
        ::unlink(name);
        fileContent_.resize(size);
        for (std::size_t i = 0; i < size; ++i) {
            fileContent_[i] = static_cast<char>('a' + i % 26);
        }
        ASSERT_EQ(::write(fd, fileContent_.data(), size), static_cast<ssize_t>(size));
        handler_.fileFd = fd;
    }

    // The head of a reply with its Date line taken out, for exact comparison.
    static std::string withoutDate(const Response& r) {
        std::string head = r.head;
        std::size_t at = head.find("\r\nDate: ");
        if (at != std::string::npos) {
            std::size_t end = head.find("\r\n", at + 2);
            head.erase(at, end - at);
        }
        return head;
    }

    std::optional<Response> get(std::string_view request, bool expectBody = true) {
        return testing::roundTrip(kPort, request, expectBody);
    }

    TestHandler handler_;
    std::unique_ptr<Server> server_;
    std::thread serving_;
    std::optional<Error> serveResult_;
    int logPipe_[2] = {-1, -1};
    std::string fileContent_;
};

// --- the server's own replies ---------------------------------------------

struct OwnReplyCase {
    const char* name;
    std::string request;
    std::string reply;
};

void PrintTo(const OwnReplyCase& c, std::ostream* os) {
    *os << c.name;
}

const std::string kErrorHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
std::string reasoned(const std::string& status, const std::string& reason) {
    return "HTTP/1.1 " + status + ": " + reason + kErrorHeaders + status + ": " + reason;
}
const std::string k400 = "HTTP/1.1 400 Bad Request" + kErrorHeaders + "400 Bad Request";

class ServerOwnReplyTest : public ServerTest, public ::testing::WithParamInterface<OwnReplyCase> {};

TEST_P(ServerOwnReplyTest, WritesExactBytesAndCloses) {
    Client c(kPort);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(GetParam().request));
    EXPECT_EQ(testing::readUntilClose(c.fd(), 5s), GetParam().reply);
    EXPECT_EQ(handler_.calls.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServerOwnReplyTest,
    ::testing::Values(
        OwnReplyCase{"MissingHost", "GET / HTTP/1.1\r\n\r\n",
                     reasoned("400 Bad Request", "missing required Host header")},
        OwnReplyCase{"MalformedHost", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
                     reasoned("400 Bad Request", "malformed Host header")},
        OwnReplyCase{"Http2Get", "GET / HTTP/2.0\r\nHost: x\r\n\r\n",
                     reasoned("505 HTTP Version Not Supported", "unsupported protocol version")},
        OwnReplyCase{
            "GzipEncoding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
            "HTTP/1.1 501 Not Implemented" + kErrorHeaders + "Unsupported transfer encoding"},
        OwnReplyCase{"BadTarget", "GET nothing HTTP/1.1\r\nHost: x\r\n\r\n", k400},
        OwnReplyCase{"BadEscape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", k400},
        OwnReplyCase{"TwoLengths",
                     "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
                     k400},
        OwnReplyCase{"EmptyLineFirst", "\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", k400}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(ServerTest, HeadTooLargeGets431ThenHalfClose) {
    Client c(kPort);
    ASSERT_TRUE(c.connected());
    std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100000, 'a');
    // The server stops reading at the limit; the send may fail once it closes.
    std::thread sender([&] { c.send(head); });
    std::string got = testing::readUntilClose(c.fd(), 5s);
    sender.join();
    EXPECT_EQ(got, "HTTP/1.1 431 Request Header Fields Too Large" + kErrorHeaders +
                       "431 Request Header Fields Too Large");
}

// The silent close after the 431 waits for nothing but its time: the rest of
// the head, still unread in the socket, must not wake the loop over and over.
TEST_F(ServerTest, HeadTooLargeWaitsWithoutSpinning) {
    Client c(kPort);
    ASSERT_TRUE(c.connected());
    // Far more than the server reads before it answers: the rest stays unread.
    std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(3000000, 'a');
    std::thread sender([&] { c.send(head); });
    // The reply ends with the server's half close; the wait follows.
    std::string got = testing::readUntilClose(c.fd(), 5s);
    auto micros = [] {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000LL + u.ru_utime.tv_usec +
               u.ru_stime.tv_usec;
    };
    long long before = micros();
    std::this_thread::sleep_for(600ms);
    long long spent = micros() - before;
    sender.join();
    EXPECT_NE(got.find(" 431 "), std::string::npos);
    // Spinning through the 500 ms would cost about as much CPU time.
    EXPECT_LT(spent, 150000);
}

// A loop that has served looks for more work for a moment before it sleeps;
// once the clients go quiet, their connections still open, the loops must
// sleep and cost no CPU time.
TEST_F(ServerTest, LoopsSleepOnceTheirClientsGoQuiet) {
    std::vector<Client> clients;
    for (int i = 0; i < 16; ++i) {
        clients.emplace_back(kPort);
        ASSERT_TRUE(clients.back().connected());
    }
    for (int round = 0; round < 20; ++round) {
        for (Client& c : clients) {
            ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
        }
        for (Client& c : clients) {
            auto r = c.read();
            ASSERT_TRUE(r);
            EXPECT_EQ(r->body, "hello");
        }
    }
    auto micros = [] {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000LL + u.ru_utime.tv_usec +
               u.ru_stime.tv_usec;
    };
    std::this_thread::sleep_for(50ms);
    long long before = micros();
    std::this_thread::sleep_for(500ms);
    long long spent = micros() - before;
    // One loop that kept looking would cost about as much as the wait.
    EXPECT_LT(spent, 100000);
}

TEST_F(ServerTest, LargeHeadWithinLimitIsServed) {
    auto r = get("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(10000, 'a') + "\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello");
}

TEST_F(ServerTest, ServerWideOptions) {
    auto r = get("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(withoutDate(*r), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(r->header("Date"));
    EXPECT_EQ(handler_.calls.load(), 0);
}

TEST_F(ServerTest, UnmetExpectationGets417AndCloses) {
    Client c(kPort);
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\nExpect: something\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(withoutDate(*r),
              "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(testing::closedWithin(c.fd(), 2s));
    EXPECT_EQ(handler_.calls.load(), 0);
}

TEST_F(ServerTest, Http10WithoutHostIsServed) {
    auto r = get("GET / HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.0 200 OK");
    EXPECT_EQ(r->body, "hello");
}

TEST_F(ServerTest, PrefaceReachesHandlerThenCloses) {
    Client c(kPort);
    ASSERT_TRUE(c.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(testing::closedWithin(c.fd(), 2s));
    EXPECT_EQ(handler_.calls.load(), 1);
}

// Closing with input still unread makes the kernel answer with a reset,
// which can destroy the reply before the client reads it. Each request here
// ends its connection with a lot of input left behind; the client reads only
// after the server has closed, and must still get the whole reply.
struct LeftoverCase {
    const char* name;
    std::string request;
    std::string replyStart;
    std::string replyEnd;
};

void PrintTo(const LeftoverCase& c, std::ostream* os) {
    *os << c.name;
}

class ServerLeftoverInputTest : public ServerTest,
                                public ::testing::WithParamInterface<LeftoverCase> {};

TEST_P(ServerLeftoverInputTest, ReplySurvivesTheClose) {
    Client c(kPort);
    ASSERT_TRUE(c.connected());
    std::thread sender([&] { c.send(GetParam().request + std::string(200000, 'z')); });
    // Let the server answer and close before anything is read here.
    std::this_thread::sleep_for(150ms);
    std::string got = testing::readUntilClose(c.fd(), 5s);
    sender.join();
    EXPECT_TRUE(got.starts_with(GetParam().replyStart)) << got.substr(0, 200);
    EXPECT_TRUE(got.ends_with(GetParam().replyEnd)) << got.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServerLeftoverInputTest,
    ::testing::Values(
        LeftoverCase{"ConnectionClose",
                     "GET /bytes/200000 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                     "HTTP/1.1 200 OK\r\n", "\r\n0\r\n\r\n"},
        LeftoverCase{"Preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "HTTP/1.1 200 OK\r\n",
                     "\r\n\r\nhello"},
        LeftoverCase{"OwnErrorReply", "GET nothing HTTP/1.1\r\nHost: x\r\n\r\n", k400, k400},
        LeftoverCase{"UnmetExpectation", "GET / HTTP/1.1\r\nHost: x\r\nExpect: something\r\n\r\n",
                     "HTTP/1.1 417 Expectation Failed\r\n", "Content-Length: 0\r\n\r\n"}),
    [](const auto& param) { return std::string(param.param.name); });

// --- framing ---------------------------------------------------------------

TEST_F(ServerTest, HoldBackDecidesBetweenLengthAndChunked) {
    Client c(kPort);
    ASSERT_TRUE(c.send("GET /bytes/2048 HTTP/1.1\r\nHost: x\r\n\r\n"
                       "GET /bytes/2049 HTTP/1.1\r\nHost: x\r\n\r\n"
                       "GET /bytes/0 HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->header("Content-Length"), "2048");
    EXPECT_FALSE(a->chunked);
    EXPECT_EQ(a->body.size(), 2048u);
    auto b = c.read();
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->header("Content-Length"));
    EXPECT_EQ(b->header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(b->body, std::string(2049, 'x'));
    auto e = c.read();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->header("Content-Length"), "0");
}

TEST_F(ServerTest, Http10LongBodyEndsWithClose) {
    Client c(kPort);
    ASSERT_TRUE(c.send("GET /bytes/2049 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(withoutDate(*r), "HTTP/1.0 200 OK\r\n\r\n");
    EXPECT_EQ(r->body, std::string(2049, 'x'));
}

TEST_F(ServerTest, Http10KeepAlive) {
    Client c(kPort);
    ASSERT_TRUE(c.send("GET /bytes/10 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(withoutDate(*a),
              "HTTP/1.0 200 OK\r\nContent-Length: 10\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_TRUE(c.send("GET /bytes/3 HTTP/1.0\r\n\r\n"));
    auto b = c.read();
    ASSERT_TRUE(b);
    EXPECT_EQ(withoutDate(*b), "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n");
    EXPECT_TRUE(testing::closedWithin(c.fd(), 2s));
}

TEST_F(ServerTest, HeadAndNotModifiedFraming) {
    Client c(kPort);
    ASSERT_TRUE(c.send("HEAD /bytes/100 HTTP/1.1\r\nHost: x\r\n\r\n"
                       "HEAD /bytes/0 HTTP/1.1\r\nHost: x\r\n\r\n"
                       "GET /status/304 HTTP/1.1\r\nHost: x\r\n\r\n"
                       "GET /status/204 HTTP/1.1\r\nHost: x\r\n\r\n"
                       "GET /bytes/1 HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto head = c.read(false);
    ASSERT_TRUE(head);
    EXPECT_EQ(withoutDate(*head), "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    auto emptyHead = c.read(false);
    ASSERT_TRUE(emptyHead);
    EXPECT_EQ(withoutDate(*emptyHead), "HTTP/1.1 200 OK\r\n\r\n");
    auto notModified = c.read();
    ASSERT_TRUE(notModified);
    EXPECT_EQ(withoutDate(*notModified), "HTTP/1.1 304 Not Modified\r\n\r\n");
    auto noContent = c.read();
    ASSERT_TRUE(noContent);
    EXPECT_EQ(withoutDate(*noContent),
              "HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\n\r\n");
    // Nothing of the left-out bodies reached the wire: the next reply follows.
    auto last = c.read();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->body, "x");
}

TEST_F(ServerTest, HandlerHeadersSortedAndCleaned) {
    auto r = get("GET /headers HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(r);
    std::string head = r->head;
    std::size_t date = head.find("Date: ");
    ASSERT_NE(date, std::string::npos);
    EXPECT_EQ(head.substr(0, date), "HTTP/1.1 200 OK\r\nAlpha: one  two\r\nAlpha: three\r\n"
                                    "Content-Type: text/plain\r\nZeta: last\r\n");
    EXPECT_EQ(head.substr(head.find("\r\n", date)), "\r\nContent-Length: 2\r\n\r\n");
    EXPECT_EQ(r->header("Date")->size(), 29u);
}

TEST_F(ServerTest, DeclaredLengthIsKeptAndMismatchCloses) {
    Client c(kPort);
    ASSERT_TRUE(c.send("GET /length/5/8 HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto over = c.read();
    ASSERT_TRUE(over);
    EXPECT_EQ(over->body, "yyyyy");
    EXPECT_FALSE(handler_.lastWriteOk.load());
    // The bytes sent match the length, so the connection goes on.
    ASSERT_TRUE(c.send("GET /bytes/1 HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto next = c.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "x");

    Client d(kPort);
    ASSERT_TRUE(d.send("GET /length/10/3 HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got = testing::readUntilClose(d.fd(), 2s);
    EXPECT_EQ(got.find("Connection"), std::string::npos);
    EXPECT_TRUE(got.ends_with("\r\n\r\nyyy"));
    // The short body ends the connection at once: the read above stopped at
    // the end of the stream, not at its limit with the connection still open.
    EXPECT_TRUE(testing::closedWithin(d.fd(), 0ms));
}

// A source that stops producing ends its body short instead of holding the
// loop: the connection closes after what it did produce.
TEST_F(ServerTest, BodySourceWithoutProgressEndsTheBodyShort) {
    Client c(kPort);
    ASSERT_TRUE(c.send("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got = testing::readUntilClose(c.fd(), 2s);
    EXPECT_TRUE(got.ends_with("\r\n\r\nab")) << got;
    EXPECT_TRUE(testing::closedWithin(c.fd(), 0ms));
    // The loop goes on serving.
    EXPECT_TRUE(get("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
}

// More pipelined requests than one turn answers, all in one write: the rest
// are answered in later turns without more input arriving.
TEST_F(ServerTest, LongPipelineInOneWriteIsAnsweredWhole) {
    constexpr int kRequests = 300;
    std::string requests;
    for (int i = 0; i < kRequests; ++i) {
        requests += "GET /bytes/" + std::to_string(1 + i % 7) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    }
    Client c(kPort);
    ASSERT_TRUE(c.send(requests));
    for (int i = 0; i < kRequests; ++i) {
        auto r = c.read(true, 5s);
        ASSERT_TRUE(r) << i;
        ASSERT_EQ(r->body, std::string(static_cast<std::size_t>(1 + i % 7), 'x')) << i;
    }
}

TEST_F(ServerTest, PipelinedRequestsAnsweredInOrder) {
    Client c(kPort);
    ASSERT_TRUE(c.send("GET /bytes/1 HTTP/1.1\r\nHost: x\r\n\r\n"
                       "POST /bytes/2 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde\r\n"
                       "GET /bytes/3 HTTP/1.1\r\nHost: x\r\n\r\n"));
    for (std::size_t n = 1; n <= 3; ++n) {
        auto r = c.read();
        ASSERT_TRUE(r) << n;
        EXPECT_EQ(r->body, std::string(n, 'x'));
    }
}

// Heads that arrive in pieces wait between the pieces without holding a
// thread each, and are read correctly however they are cut.
TEST_F(ServerTest, HeadsArrivingInPiecesAreServed) {
    auto threads = [] {
        int n = 0;
        if (DIR* d = ::opendir("/proc/self/task")) {
            while (dirent* e = ::readdir(d)) {
                n += e->d_name[0] != '.';
            }
            ::closedir(d);
        }
        return n;
    };
    const int before = threads();
    constexpr int kClients = 200;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<Client>(kPort));
        // After a POST, so the parser's state across the pause matters too.
        ASSERT_TRUE(clients.back()->send(
            "POST /bytes/1 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab\r\n"
            "GET /bytes/" +
            std::to_string(i) + " HTTP/1.1\r\nHo"));
    }
    for (auto& c : clients) {
        ASSERT_TRUE(c->read());
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_LT(threads(), before + kClients / 4);
    for (int i = 0; i < kClients; ++i) {
        auto& c = clients[static_cast<std::size_t>(i)];
        ASSERT_TRUE(c->send("st: x\r\n\r\n"));
        auto r = c->read();
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->body, std::string(static_cast<std::size_t>(i), 'x'));
    }

    // One byte at a time.
    Client slow(kPort);
    int one = 1;
    ::setsockopt(slow.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string head =
        "GET /bytes/7 HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(40, 'v') + "\r\n\r\n";
    for (char ch : head) {
        ASSERT_TRUE(slow.send(std::string_view(&ch, 1)));
        std::this_thread::sleep_for(1ms);
    }
    auto r = slow.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "xxxxxxx");
}

TEST_F(ServerTest, ChunkedRequestBodyDiscarded) {
    Client c(kPort);
    ASSERT_TRUE(c.send("POST /bytes/1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "3\r\nabc\r\n0\r\n\r\nGET /bytes/2 HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "x");
    auto b = c.read();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->body, "xx");
}

TEST_F(ServerTest, LargeUnreadBodyClosesConnection) {
    Client c(kPort);
    ASSERT_TRUE(c.send("POST /bytes/1 HTTP/1.1\r\nHost: x\r\nContent-Length: 262144\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(testing::closedWithin(c.fd(), 2s));
}

TEST_F(ServerTest, ContinueExpectationWithUnreadBodyCloses) {
    Client c(kPort);
    ASSERT_TRUE(
        c.send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n"
               "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n"));
    auto noBody = c.read();
    ASSERT_TRUE(noBody);
    EXPECT_EQ(noBody->status, 200);
    EXPECT_FALSE(noBody->header("Connection"));
    auto withBody = c.read();
    ASSERT_TRUE(withBody);
    EXPECT_EQ(withBody->statusLine, "HTTP/1.1 200 OK"); // no interim 100 reply
    EXPECT_EQ(withBody->header("Connection"), "close");
    EXPECT_TRUE(testing::closedWithin(c.fd(), 2s));
}

// Nothing leaves while the handler writes, however much it writes: its
// reply goes out once it has returned.
TEST_F(ServerTest, NothingIsSentWhileTheHandlerWrites) {
    Client c(kPort);
    handler_.peekFd = c.fd();
    ASSERT_TRUE(c.send("GET /quiet HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto reply = c.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(handler_.receivedWhileWriting.load(), 0);
    ASSERT_EQ(reply->body.size(), 400000u);
    EXPECT_EQ(reply->body.find_first_not_of('q'), 100000u);
    EXPECT_TRUE(reply->body.compare(100000, 300000, fileContent_) == 0);
}

TEST_F(ServerTest, SendFileWithLengthAndChunked) {
    Client c(kPort);
    ASSERT_TRUE(c.send("GET /file/300000 HTTP/1.1\r\nHost: x\r\n\r\n"
                       "GET /file/100 HTTP/1.1\r\nHost: x\r\n\r\n"
                       "GET /filechunk/100000 HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto big = c.read();
    ASSERT_TRUE(big);
    EXPECT_EQ(big->header("Content-Length"), "300000");
    EXPECT_TRUE(big->body == fileContent_);
    auto small = c.read();
    ASSERT_TRUE(small);
    EXPECT_EQ(small->body, fileContent_.substr(0, 100));
    auto chunked = c.read();
    ASSERT_TRUE(chunked);
    EXPECT_TRUE(chunked->chunked);
    EXPECT_TRUE(chunked->body == fileContent_.substr(0, 100000));
}

// A reader far slower than the server: each reply goes out partly from the
// writer while the socket takes it and partly from the queue once it would
// not, and every partial send must resume exactly where the socket stopped.
class ServerSlowReaderTest : public ServerTest,
                             public ::testing::WithParamInterface<const char*> {};

TEST_P(ServerSlowReaderTest, GetsEveryByteOfManyBlockReplies) {
    const std::size_t sizes[] = {1536 * 1024, 1024 * 1024 + 12345};
    // A small window and Ethernet-sized segments keep the server's send
    // buffer small too: most of each reply waits in the server.
    UniqueFd fd = testing::connectWithReceiveBuffer(kPort, 8192, 1460);
    ASSERT_TRUE(fd.valid());
    timeval limit{5, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string target = "/" + std::string(GetParam()) + "/";
    ASSERT_TRUE(
        testing::sendAll(fd.get(), "GET " + target + std::to_string(sizes[0]) +
                                       " HTTP/1.1\r\nHost: x\r\n\r\n"
                                       "GET " +
                                       target + std::to_string(sizes[1]) +
                                       " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::this_thread::sleep_for(50ms); // the socket is full, the rest waits
    std::string raw;
    static constexpr std::size_t kPieces[] = {1, 13, 512, 1460, 4096, 777, 8192, 2};
    char buf[8192];
    for (std::size_t i = 0;; ++i) {
        ssize_t n = ::recv(fd.get(), buf, kPieces[i % std::size(kPieces)], 0);
        if (n <= 0) {
            break; // the close after the second reply (or the time limit)
        }
        raw.append(buf, static_cast<std::size_t>(n));
        if (i % 64 == 0) {
            std::this_thread::sleep_for(1ms);
        }
    }
    std::string_view rest = raw;
    for (std::size_t size : sizes) {
        Response r;
        testing::ReplyParse parse = testing::parseReply(rest, false, false, r);
        ASSERT_EQ(parse.kind, testing::ReplyParse::complete)
            << size << ", " << raw.size() << " bytes in all";
        rest.remove_prefix(parse.consumed);
        EXPECT_EQ(r.chunked, target == "/blockschunk/");
        const std::string want = testing::patternContent(size, static_cast<unsigned>(size));
        ASSERT_EQ(r.body.size(), size);
        auto diff = std::mismatch(r.body.begin(), r.body.end(), want.begin());
        EXPECT_TRUE(diff.first == r.body.end())
            << "reply of " << size << " bytes differs from byte " << (diff.first - r.body.begin());
    }
    EXPECT_TRUE(rest.empty()) << rest.size() << " bytes after the replies";
}

// The third produces the replies away from the loop; the connection stays
// open after them.
INSTANTIATE_TEST_SUITE_P(Framing, ServerSlowReaderTest,
                         ::testing::Values("blocks", "blockschunk", "longblocks"),
                         [](const auto& param) {
                             std::string p = param.param;
                             return p == "blocks"        ? "Fixed"
                                    : p == "blockschunk" ? "Chunked"
                                                         : "Elsewhere";
                         });

int highestOpenDescriptor() {
    int highest = 2;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return 1024;
    }
    while (const dirent* d = ::readdir(dir)) {
        highest = std::max(highest, std::atoi(d->d_name));
    }
    ::closedir(dir);
    return highest;
}

// Descriptors run out once the head of a large reply is out: the file handed
// to the reply is all the body needs, so it arrives whole.
TEST_F(ServerTest, BodyIsWholeWhenDescriptorsRunOutAfterTheHead) {
    const std::string content = testing::patternContent(8 * 1024 * 1024, 3);
    char name[] = "/tmp/server_test_starved_XXXXXX";
    UniqueFd file(::mkstemp(name));
    ASSERT_TRUE(file.valid());
    ASSERT_EQ(::write(file.get(), content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    file.reset();
    handler_.starvedPath = name;
    struct Case {
        const char* range;
        std::size_t bodyAtLeast;
    } cases[] = {{nullptr, content.size()}, {"bytes=0-3999999,4000000-7999999", 8000000}};
    // One reply before the descriptors go, for the same reason as the
    // handler's calls made before it takes them: a sanitizer's first check of
    // each polymorphic type on the reply's way needs a descriptor.
    ASSERT_TRUE(testing::roundTrip(kPort, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range != nullptr ? c.range : "whole");
        // A small window keeps most of the body in the server when the
        // handler returns.
        UniqueFd fd = testing::connectWithReceiveBuffer(kPort, 16 * 1024);
        ASSERT_TRUE(fd.valid());
        std::this_thread::sleep_for(20ms); // accepted
        // A few descriptors above those open now: the handler takes them.
        rlimit low = saved;
        low.rlim_cur = static_cast<rlim_t>(highestOpenDescriptor() + 16);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        std::string request = "GET /starved HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
        if (c.range != nullptr) {
            request += std::string("Range: ") + c.range + "\r\n";
        }
        ASSERT_TRUE(testing::sendAll(fd.get(), request + "\r\n"));
        std::string reply = testing::readUntilClose(fd.get(), 20s);
        ::setrlimit(RLIMIT_NOFILE, &saved);
        EXPECT_GT(handler_.starvedOpens.load(), 0);
        std::size_t end = reply.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos);
        std::string head = reply.substr(0, end + 4);
        std::size_t at = head.find("Content-Length: ");
        ASSERT_NE(at, std::string::npos) << head;
        std::size_t length = std::stoul(head.substr(at + 16));
        EXPECT_GE(length, c.bodyAtLeast);
        ASSERT_EQ(reply.size() - head.size(), length) << head;
        if (c.range == nullptr) {
            EXPECT_TRUE(reply.compare(head.size(), length, content) == 0);
        }
    }
    ::unlink(name);
}

// --- accepting --------------------------------------------------------------

std::string drainPipe(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

TEST_F(ServerTest, TemporaryAcceptErrorsAreLoggedAndRetried) {
    // Settle the connections so far, so that no descriptor is freed while the
    // limit is tight: accept4 then fails with EMFILE at once, connection or not.
    Client c(kPort);
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(c.read());
    std::this_thread::sleep_for(20ms);
    // A blocked accept4 holds its descriptor already; a connection made under
    // the limit takes it, and the accept4 after that one fails.
    UniqueFd early(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(early.valid());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    int rc = ::connect(early.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    std::this_thread::sleep_for(100ms); // failures after about 0, 5, 15, 35 and 75 ms
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_EQ(rc, 0);

    Client d(kPort);
    ASSERT_TRUE(d.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = d.read(true, 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello");

    std::string log = drainPipe(logPipe_[0]);
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < log.size();) {
        std::size_t end = log.find('\n', at);
        lines.push_back(log.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_GE(lines.size(), 3u) << log;
    const char* delays[] = {"5ms", "10ms", "20ms"};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string& line = lines[i];
        ASSERT_GT(line.size(), 20u);
        // "2026/12/20 01:53:01 " before the text.
        EXPECT_EQ(line[4], '/');
        EXPECT_EQ(line[10], ' ');
        EXPECT_EQ(line[19], ' ');
        std::string text = line.substr(20);
        std::string address = text.find("[::]") != std::string::npos ? "[::]:8000" : "0.0.0.0:8000";
        EXPECT_EQ(text, "http: Accept error: accept tcp " + address +
                            ": accept4: too many open files; retrying in " + delays[i]);
    }
}

TEST(ServerDiagnosticLog, PrefixAndLineBreak) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    DiagnosticLog log(p[1]);
    log.write("one");
    log.write("two\n");
    std::string got = drainPipe(p[0]);
    ::close(p[0]);
    ::close(p[1]);
    ASSERT_EQ(got.size(), 2 * 20 + 8u) << got;
    EXPECT_EQ(got.substr(20, 4), "one\n");
    EXPECT_EQ(got.substr(44, 4), "two\n");
}

// --- concurrency -------------------------------------------------------------

TEST_F(ServerTest, ConcurrentKeepAliveClients) {
    std::atomic<int> good{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 12; ++t) {
        clients.emplace_back([&, t] {
            Client c(kPort);
            for (int i = 0; i < 30; ++i) {
                std::size_t n = static_cast<std::size_t>((t * 997 + i * 131) % 5000);
                if (!c.send("GET /bytes/" + std::to_string(n) + " HTTP/1.1\r\nHost: x\r\n\r\n")) {
                    return;
                }
                auto r = c.read();
                if (r && r->body == std::string(n, 'x')) {
                    good.fetch_add(1);
                }
            }
        });
    }
    for (auto& t : clients) {
        t.join();
    }
    EXPECT_EQ(good.load(), 12 * 30);
}

TEST_F(ServerTest, DestructionCutsBlockedAndIdleConnections) {
    Client idle(kPort);
    ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(idle.read());
    Client silent(kPort);
    // A reply far larger than the socket buffers, never read by the client.
    Client stuck(kPort);
    ASSERT_TRUE(stuck.send("GET /bytes/16000000 HTTP/1.1\r\nHost: x\r\n\r\n"));
    int rcvbuf = 4096;
    ::setsockopt(stuck.fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    std::this_thread::sleep_for(50ms);
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(server_->shutdown(start).error().message() == "context deadline exceeded");
    serving_.join();
    server_.reset(); // must not wait for the clients, nor leave threads behind
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(testing::closedWithin(idle.fd(), 1s));
    EXPECT_TRUE(testing::closedWithin(silent.fd(), 1s));
}

TEST_F(ServerTest, ClientResetDuringSendfileEndsOnlyThatConnection) {
    // A sparse file far larger than what the socket buffers can take.
    constexpr std::int64_t kBig = 256 << 20;
    ASSERT_EQ(::ftruncate(handler_.fileFd, kBig), 0);
    {
        Client c(kPort);
        int small = 4096;
        ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ASSERT_TRUE(c.send("GET /file/" + std::to_string(kBig) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_FALSE(testing::readExactly(c.fd(), 1000, 2s).empty());
        linger reset{1, 0};
        ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    } // closed with a reset while the reply is still being sent
    // The connection lets go of the rest of the reply: no descriptor of the
    // file is left open but the handler's own.
    auto fileCopies = [&] {
        auto fds = testing::settledDescriptors(::getpid(), std::chrono::steady_clock::now() + 1s);
        std::string file = fds[handler_.fileFd];
        return std::count_if(fds.begin(), fds.end(),
                             [&](const auto& e) { return e.second == file; });
    };
    auto until = std::chrono::steady_clock::now() + 2s;
    while (fileCopies() > 1 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(fileCopies(), 1);
    auto r = get("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello");
}

// --- shutdown --------------------------------------------------------------

TEST_F(ServerTest, ShutdownClosesIdleConnectionAtOnce) {
    Client c(kPort);
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(c.read());
    auto start = std::chrono::steady_clock::now();
    auto result = server_->shutdown(start + 5s);
    EXPECT_TRUE(result.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_TRUE(testing::closedWithin(c.fd(), 1s));
    serving_.join();
    EXPECT_FALSE(serveResult_);
    EXPECT_FALSE(testing::connectTo(kPort).valid());
}

// Many more idle connections than the server has loops: they wait without a
// thread, are taken up again by their next request, and count as idle for
// the shutdown, which closes them at once.
TEST_F(ServerTest, ManyIdleConnectionsAreServedAgainAndClosedByShutdown) {
    const int count = 2 * static_cast<int>(std::thread::hardware_concurrency()) + 40;
    std::vector<std::unique_ptr<Client>> clients;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < count; ++i) {
            if (round == 0) {
                clients.push_back(std::make_unique<Client>(kPort));
            }
            ASSERT_TRUE(clients[static_cast<std::size_t>(i)]->send(
                "GET /bytes/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        }
        for (int i = 0; i < count; ++i) {
            auto r = clients[static_cast<std::size_t>(i)]->read();
            ASSERT_TRUE(r) << "connection " << i << " round " << round;
            EXPECT_EQ(r->body, std::string(static_cast<std::size_t>(i), 'x'));
        }
    }
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(server_->shutdown(start + 5s).ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    for (auto& c : clients) {
        EXPECT_TRUE(testing::closedWithin(c->fd(), 2s));
    }
}

// Connections opened together are served by the same loop while there are
// few of them; one whose reply cannot be sent must not hold up the others,
// neither those ready at the same moment nor later ones.
TEST_F(ServerTest, StalledReadersHoldNobodyElseUp) {
    std::vector<std::unique_ptr<Client>> stuck;
    std::vector<std::unique_ptr<Client>> quick;
    Client half(kPort); // a request that stops halfway through its head
    for (int i = 0; i < 2; ++i) {
        stuck.push_back(std::make_unique<Client>(kPort));
        int rcvbuf = 4096;
        ::setsockopt(stuck.back()->fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        quick.push_back(std::make_unique<Client>(kPort));
    }
    std::this_thread::sleep_for(20ms); // all accepted
    ASSERT_TRUE(half.send("GET / HTTP/1.1\r\nHo"));
    // Replies far larger than the socket buffers, never read by their
    // clients, requested together with small ones.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(stuck[static_cast<std::size_t>(i)]->send(
            "GET /bytes/16000000 HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(quick[static_cast<std::size_t>(i)]->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    for (int round = 0; round < 3; ++round) {
        for (auto& c : quick) {
            if (round > 0) {
                ASSERT_TRUE(c->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
            }
            auto r = c->read();
            ASSERT_TRUE(r) << round;
            EXPECT_EQ(r->body, "hello");
        }
    }
    for (int i = 0; i < 20; ++i) {
        auto r = get("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->body, "hello");
    }
}

// Work a handler hands on as long does not hold up the connections its loop
// serves.
TEST_F(ServerTest, LongWorkHoldsNobodyElseUp) {
    Client busy(kPort);
    Client other(kPort);
    std::this_thread::sleep_for(20ms); // both accepted
    ASSERT_TRUE(busy.send("GET /longblock HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(handler_.entered.waitOpen(5s));
    ASSERT_TRUE(other.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = other.read(true, 2s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello");
    handler_.release.open();
    auto done = busy.read();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->body, "done");
}

// A loop held in a long call gets no new connections: while a handler blocks
// its loop, every connection opened afterwards is answered. The client runs
// on one CPU, so that all its connections arrive where the held one did,
// which otherwise draws them to the same loop.
TEST_F(ServerTest, LoopHeldInALongCallGetsNoNewConnections) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    ASSERT_EQ(::sched_getaffinity(0, sizeof cpus, &cpus), 0);
    if (CPU_COUNT(&cpus) < 2) {
        GTEST_SKIP() << "one CPU: the server runs one loop";
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &cpus)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof one, &one), 0);
    struct Restore {
        ~Restore() { ::pthread_setaffinity_np(::pthread_self(), sizeof all, &all); }
        cpu_set_t all;
    } restore{cpus};
    Client busy(kPort);
    ASSERT_TRUE(busy.send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(handler_.entered.waitOpen(5s));
    std::this_thread::sleep_for(60ms);
    std::vector<std::unique_ptr<Client>> later;
    for (int i = 0; i < 24; ++i) {
        later.push_back(std::make_unique<Client>(kPort));
        ASSERT_TRUE(later.back()->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
        auto r = later.back()->read(true, 2s);
        ASSERT_TRUE(r) << "connection " << i << " was not answered";
        EXPECT_EQ(r->body, "hello");
    }
    handler_.release.open();
    auto done = busy.read();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->body, "done");
}

// Long bodies are sent by threads of their own: with every thread of the
// work pool held by long work, a long body still goes out whole.
TEST_F(ServerTest, LongBodyGoesOutWhileLongWorkHoldsThePool) {
    makeFile(8 * 1024 * 1024);
    std::vector<std::unique_ptr<Client>> busy;
    for (int i = 0; i < 4; ++i) { // as many as the pool has threads, at most
        busy.push_back(std::make_unique<Client>(kPort));
        ASSERT_TRUE(busy.back()->send("GET /longblock HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    ASSERT_TRUE(handler_.entered.waitOpen(5s));
    auto r = get("GET /file/8388608 HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->body == fileContent_);
    for (auto& c : busy) {
        pollfd p{c->fd(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 0), 0) << "the long work ended before the body was out";
    }
    handler_.release.open();
    for (auto& c : busy) {
        auto done = c->read();
        ASSERT_TRUE(done);
        EXPECT_EQ(done->body, "done");
    }
}

// A client that keeps its pipeline full while reading every reply never lets
// its socket run dry; the loop serving it must still take turns with the
// connections beside it.
TEST_F(ServerTest, EndlessPipelineHoldsNobodyElseUp) {
    Client hog(kPort);
    Client other(kPort);
    // Deep queues both ways, so neither side of the hog ever waits for the other.
    int big = 4 << 20;
    ::setsockopt(hog.fd(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ::setsockopt(hog.fd(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    std::this_thread::sleep_for(20ms); // both accepted, side by side
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        std::vector<char> sink(1 << 20);
        while (::recv(hog.fd(), sink.data(), sink.size(), 0) > 0) {
        }
    });
    std::thread sender([&] {
        std::string batch;
        while (batch.size() < (256u << 10)) {
            batch += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
        }
        auto until = std::chrono::steady_clock::now() + 8s;
        while (!stop.load() && std::chrono::steady_clock::now() < until && hog.send(batch)) {
        }
    });
    std::this_thread::sleep_for(100ms); // the pipeline is flowing
    // Served within a few turns of the hog's, not only once its socket
    // happens to run dry (which it does now and then, after tens of
    // thousands of requests).
    std::vector<int> waited; // the hog's requests served before each probe
    for (int probe = 0; probe < 3; ++probe) {
        int before = handler_.calls.load();
        if (!other.send("GET /probe HTTP/1.1\r\nHost: x\r\n\r\n")) {
            break;
        }
        auto r = other.read(true, 5s);
        if (!r || r->body != "probe") {
            break;
        }
        waited.push_back(handler_.probeAt.load() - before);
    }
    stop = true;
    ::shutdown(hog.fd(), SHUT_RDWR);
    sender.join();
    reader.join();
    ASSERT_EQ(waited.size(), 3u);
    for (int n : waited) {
        EXPECT_LT(n, 2000);
    }
}

TEST_F(ServerTest, ShutdownDoesNotWaitForConnectionBeingClosed) {
    Client c(kPort);
    // The server closes after this reply but lingers on the unread bytes.
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\nmore"));
    ASSERT_TRUE(c.read());
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(server_->shutdown(start + 5s).ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_TRUE(testing::closedWithin(c.fd(), 2s));
}

TEST_F(ServerTest, ShutdownWaitsForSilentNewConnectionUntilDeadline) {
    Client c(kPort);
    ASSERT_TRUE(c.connected());
    std::this_thread::sleep_for(20ms); // accepted by the server
    auto start = std::chrono::steady_clock::now();
    auto result = server_->shutdown(start + 1s);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "context deadline exceeded");
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 1500ms);
    // Left open: a request on it is still answered.
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection"), "close");
}

TEST_F(ServerTest, ShutdownLetsActiveReplyFinishWithClose) {
    Client c(kPort);
    ASSERT_TRUE(c.send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(handler_.entered.waitOpen(5s));
    std::optional<Result<void>> result;
    std::thread stopper(
        [&] { result.emplace(server_->shutdown(std::chrono::steady_clock::now() + 5s)); });
    std::this_thread::sleep_for(50ms);
    handler_.release.open();
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_EQ(r->body, "done");
    EXPECT_TRUE(testing::closedWithin(c.fd(), 2s));
    stopper.join();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->ok());
}

// A connection that cannot leave its loop's epoll set to wait for work
// elsewhere is closed, and the work is never started: no job is left to
// resume a connection that is gone.
void connectionThatCannotStopWaitingIsClosedWithoutItsJob() {
    // This thread's epoll_ctl(EPOLL_CTL_DEL) calls, and its new threads', fail.
    ASSERT_TRUE(testing::failSystemCall(
        SYS_epoll_ctl, ENOMEM,
        testing::ArgumentMatch{1, testing::ArgumentMatch::Kind::equals, EPOLL_CTL_DEL}));
    TestHandler handler;
    int logPipe[2];
    ASSERT_EQ(::pipe2(logPipe, O_CLOEXEC | O_NONBLOCK), 0);
    std::optional<Error> serveResult;
    {
        Server server(":" + std::to_string(kPort), handler, DiagnosticLog(logPipe[1]));
        std::thread serving([&] { serveResult = server.serve(); });
        bool up = false;
        for (auto until = std::chrono::steady_clock::now() + 5s;
             !up && std::chrono::steady_clock::now() < until;) {
            up = testing::connectTo(kPort).valid();
            std::this_thread::sleep_for(2ms);
        }
        EXPECT_TRUE(up);
        for (int i = 0; i < 3; ++i) {
            Client c(kPort);
            ASSERT_TRUE(c.send("GET /longblock HTTP/1.1\r\nHost: x\r\n\r\n"));
            EXPECT_TRUE(testing::closedWithin(c.fd(), 2s));
        }
        EXPECT_FALSE(handler.entered.waitOpen(100ms));
        auto r = testing::roundTrip(kPort, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "hello");
        handler.release.open();
        (void)server.shutdown(std::chrono::steady_clock::now() + 2s);
        serving.join();
    }
    ::close(logPipe[0]);
    ::close(logPipe[1]);
}

TEST(ServerJobs, ConnectionThatCannotStopWaitingIsClosedWithoutItsJob) {
    // Run on a thread of its own: the filter lasts for the thread that installs
    // it and the threads it starts, and would otherwise stay with the tests
    // that run after this one in the same process.
    std::thread([] { connectionThatCannotStopWaitingIsClosedWithoutItsJob(); }).join();
}

TEST(ServerLifecycle, ShutdownBeforeServe) {
    struct Nothing : Handler {
        void serve(Request&, ResponseWriter&) override {}
    } handler;
    Server server(":" + std::to_string(kPort), handler);
    EXPECT_TRUE(server.shutdown(std::chrono::steady_clock::now() + 1s).ok());
    EXPECT_FALSE(server.serve());
    EXPECT_FALSE(testing::connectTo(kPort).valid());
}

// Connections are queued from listen on and served by serve; a shutdown
// between the two closes the socket, which serve then never uses.
TEST(ServerLifecycle, ListenQueuesConnectionsForServe) {
    struct Hello : Handler {
        void serve(Request&, ResponseWriter& reply) override { reply.write("hello"); }
    } handler;
    {
        Server server(":" + std::to_string(kPort), handler);
        ASSERT_FALSE(server.listen());
        Client early(kPort);
        ASSERT_TRUE(early.connected());
        ASSERT_TRUE(early.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
        std::optional<Error> served;
        std::thread serving([&] { served = server.serve(); });
        std::optional<Response> reply = early.read();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->body, "hello");
        EXPECT_TRUE(server.shutdown(std::chrono::steady_clock::now() + 2s).ok());
        serving.join();
        EXPECT_FALSE(served);
    }
    Server server(":" + std::to_string(kPort), handler);
    ASSERT_FALSE(server.listen());
    EXPECT_TRUE(server.shutdown(std::chrono::steady_clock::now() + 1s).ok());
    EXPECT_FALSE(testing::connectTo(kPort).valid());
    EXPECT_FALSE(server.serve());
}

// What listen met is what serve reports, in the same words as when serve
// opens the socket itself.
TEST(ServerLifecycle, ListenFailureIsReportedByServe) {
    struct Nothing : Handler {
        void serve(Request&, ResponseWriter&) override {}
    } handler;
    UniqueFd holder = testing::holdWildcard(kPort);
    ASSERT_TRUE(holder.valid());
    const std::string expected = "listen tcp :8000: bind: address already in use";
    Server server(":" + std::to_string(kPort), handler);
    std::optional<Error> listened = server.listen();
    ASSERT_TRUE(listened);
    EXPECT_EQ(listened->message(), expected);
    std::optional<Error> served = server.serve();
    ASSERT_TRUE(served);
    EXPECT_EQ(served->message(), expected);
    EXPECT_EQ(served->errnoValue(), EADDRINUSE);
}

} // namespace
} // namespace dirserve::http
