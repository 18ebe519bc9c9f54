#include "httpserver/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "httpserver/transport/body_senders.h"
#include "httpserver/transport/connection_table.h"
#include "httpserver/transport/event_loop.h"
#include "httpserver/transport/listener.h"
#include "httpserver/transport/server_thread.h"
#include "httpserver/transport/work_pool.h"

namespace dirserve::http {

namespace {

using namespace std::chrono_literals;

// Threads that produce replies taking long, and serve the requests whose
// file system calls may wait, away from the loops. A call hung on a share
// holds its thread until it returns, so the bound is high: hundreds of hung
// calls leave threads for the rest, and past the bound requests that need
// a thread wait for the first one free (those a loop serves do not).
constexpr int kMaxPoolThreads = 256;
// Threads that send long bodies, away from the loops: one per body up to
// this many, which then share them; as high, for the same reason.
constexpr int kMaxSenderThreads = 256;
// The CPUs this process may run on.
cpu_set_t allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) {
        int n = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, CPU_SETSIZE);
        for (int cpu = 0; cpu < n; ++cpu) {
            CPU_SET(cpu, &set);
        }
    }
    return set;
}

// One loop per CPU this process may run on, so that every CPU serves when
// the clients run elsewhere: with the server on 3 CPUs and wrk on others, 3
// loops answered 1.5 to 1.6 times the requests of 2, on 3 CPUs instead of 2.
int loopCount(const cpu_set_t& cpus) {
    return std::max(1, CPU_COUNT(&cpus));
}

// The loops that serve clients beside the server, on its own CPUs (see
// ConnectionTable::pickLoopLocked): one per two CPUs. With wrk on the same
// 15 CPUs, 8 loops answered 7 to 30 per cent more requests at 128 and 1,024
// connections than 15, with a fifth to a half of the context switches, and
// 10 no more than 8. Measured again at 1,024 connections, 10, 12 and 15 did
// no better than 8: against every count wrk's 5 threads kept 4.9 CPUs busy,
// so the clients set the rate, and more loops only took CPUs from them.
int besideLoopCount(int loops) {
    return (loops + 1) / 2;
}

// A client on this machine: a peer on a loopback address (IPv4 ones also in
// their IPv6-mapped form).
bool loopbackPeer(const sockaddr_storage& peer) {
    if (peer.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(peer);
        return (ntohl(a.sin_addr.s_addr) >> 24) == 127;
    }
    if (peer.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&a)) {
            return true;
        }
        return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
    }
    return false;
}

bool temporaryAcceptError(int e) {
    return e == EMFILE || e == ENFILE || e == EINTR || e == EAGAIN || e == EWOULDBLOCK ||
           e == ETIMEDOUT || e == ECONNRESET || e == ECONNABORTED;
}

// The CPU that received the connection's packets so far, or -1.
int arrivalCpu(int fd) {
    int cpu = -1;
    socklen_t len = sizeof cpu;
    if (::getsockopt(fd, SOL_SOCKET, SO_INCOMING_CPU, &cpu, &len) != 0) {
        return -1;
    }
    return cpu;
}

// "5ms", "640ms", "1s".
std::string durationText(std::chrono::milliseconds d) {
    auto ms = d.count();
    if (ms >= 1000 && ms % 1000 == 0) {
        return std::to_string(ms / 1000) + "s";
    }
    return std::to_string(ms) + "ms";
}

// The listening address as the system reports it: "[::]:8000", "0.0.0.0:8000".
std::string localAddressText(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        return "";
    }
    char host[INET6_ADDRSTRLEN] = "";
    if (ss.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
}

} // namespace

class ServerImpl {
  public:
    ServerImpl(std::string address, Handler& handler, DiagnosticLog log);
    ~ServerImpl();

    std::optional<Error> listen();
    std::optional<Error> serve();
    Result<void> shutdown(std::chrono::steady_clock::time_point deadline);

  private:
    std::optional<Error> acceptLoop(int listenFd, const std::string& addressText);
    void dispatch(UniqueFd fd, const sockaddr_storage& peer);

    const std::string address_;
    Handler& handler_;
    const DiagnosticLog log_;
    const cpu_set_t cpus_ = allowedCpus(); // those this process may run on
    std::atomic<bool> shuttingDown_{false};
    std::atomic<bool> destroying_{false};
    std::vector<std::unique_ptr<EventLoop>> loops_; // each also watches wake_
    UniqueFd wake_;                                 // readable once the server is being torn down
    std::optional<Error> setupError_;
    std::unique_ptr<WorkPool> pool_;
    // Long bodies are sent from threads of their own.
    std::unique_ptr<BodySenders> senders_;
    // Every connection not yet closed. Freed before the loops and after the
    // pool and the senders: once the loops are gone and those have stopped, nobody else can
    // reach what is left.
    ConnectionTable table_{shuttingDown_};

    std::mutex mu_;
    std::condition_variable changed_; // accept loop ended, shutdown begun
    bool running_ = false;            // inside serve
    bool acceptRunning_ = false;
    int listenFd_ = -1;
    std::optional<Error> listenCloseError_;
    // listen was called since serve last took what it left: the socket it
    // opened, or the failure it met.
    bool listened_ = false;
    UniqueFd listener_;
    std::optional<Error> listenError_;
};

ServerImpl::ServerImpl(std::string address, Handler& handler, DiagnosticLog log)
    : address_(std::move(address)), handler_(handler), log_(log),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wake_) {
        setupError_ = Error("eventfd: " + systemErrorText(errno), errno);
        return;
    }
    fixHeapThresholds();
    int count = loopCount(cpus_);
    pool_ = std::make_unique<WorkPool>(kMaxPoolThreads);
    senders_ = std::make_unique<BodySenders>(kMaxSenderThreads);
    for (int i = 0; i < count; ++i) {
        auto loop = std::make_unique<EventLoop>(handler_, log_, table_, *pool_, *senders_,
                                                shuttingDown_, destroying_);
        if (!loop->open(wake_.get())) {
            setupError_ = Error("epoll_create1: " + systemErrorText(errno), errno);
            break;
        }
        loops_.push_back(std::move(loop));
    }
    for (auto& loop : loops_) {
        if (!setupError_) {
            loop->start();
        }
    }
    // A loop that could not be started takes no connections; without any,
    // the server cannot serve.
    std::erase_if(loops_, [](const std::unique_ptr<EventLoop>& loop) { return !loop->started(); });
    std::vector<const LoopActivity*> activities;
    for (auto& loop : loops_) {
        activities.push_back(&loop->activity());
    }
    table_.setLoops(activities, besideLoopCount(static_cast<int>(activities.size())));
    if (loops_.empty() && !setupError_) {
        setupError_ = Error("pthread_create: " + systemErrorText(EAGAIN), EAGAIN);
    }
}

ServerImpl::~ServerImpl() {
    std::unique_lock lock(mu_);
    shuttingDown_ = true;
    destroying_ = true;
    if (listenFd_ >= 0) {
        ::shutdown(listenFd_, SHUT_RD);
    }
    changed_.notify_all();
    changed_.wait(lock, [&] { return !acceptRunning_; });
    lock.unlock();
    if (wake_) {
        std::uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
    }
    for (auto& loop : loops_) {
        loop->join();
    }
    // Waits for the work being done and the bodies being sent; what they
    // hand back is dropped with the loops.
    pool_.reset();
    senders_.reset();
}

std::optional<Error> ServerImpl::listen() {
    std::lock_guard lock(mu_);
    if (shuttingDown_) {
        return std::nullopt;
    }
    if (running_) {
        return Error("http: Server already serving");
    }
    if (listened_) {
        return Error("http: Server already listening");
    }
    listened_ = true;
    // Opened under mu_, so a shutdown finds it either not yet begun or done,
    // with the socket in listener_ to close.
    Result<UniqueFd> opened = listenTcp(address_);
    if (!opened) {
        listenError_ = opened.error();
        return listenError_;
    }
    listener_ = std::move(opened).value();
    return std::nullopt;
}

std::optional<Error> ServerImpl::serve() {
    UniqueFd listener;
    {
        std::lock_guard lock(mu_);
        if (shuttingDown_) {
            return std::nullopt;
        }
        if (running_) {
            return Error("http: Server already serving");
        }
        if (setupError_) {
            return setupError_;
        }
        if (listened_) {
            // Taken once: a later serve opens a socket of its own, as without listen.
            listened_ = false;
            if (std::optional<Error> failure = std::exchange(listenError_, std::nullopt)) {
                return failure;
            }
            // Handed over in the same step as the shutdown learns of it, so
            // that a shutdown always finds the socket to close or to wake.
            listener = std::move(listener_);
            listenFd_ = listener.get();
            acceptRunning_ = true;
        }
        running_ = true;
    }
    if (!listener) {
        Result<UniqueFd> opened = listenTcp(address_);
        if (!opened) {
            std::lock_guard lock(mu_);
            running_ = false;
            if (shuttingDown_) {
                return std::nullopt;
            }
            return opened.error();
        }
        listener = std::move(opened).value();
        std::lock_guard lock(mu_);
        if (shuttingDown_) {
            running_ = false;
            return std::nullopt;
        }
        listenFd_ = listener.get();
        acceptRunning_ = true;
    }
    std::string addressText = localAddressText(listener.get());
    std::optional<Error> result = acceptLoop(listener.get(), addressText);
    {
        // From here on nobody shuts the descriptor down: its number may be
        // reused as soon as it is closed.
        std::lock_guard lock(mu_);
        listenFd_ = -1;
    }
    int rc = listener.reset();
    int closeErrno = errno;
    std::lock_guard lock(mu_);
    if (rc != 0 && !listenCloseError_) {
        listenCloseError_ =
            Error("close tcp " + addressText + ": " + systemErrorText(closeErrno), closeErrno);
    }
    acceptRunning_ = false;
    running_ = false;
    changed_.notify_all();
    return result;
}

std::optional<Error> ServerImpl::acceptLoop(int listenFd, const std::string& addressText) {
    std::chrono::milliseconds delay{0};
    for (;;) {
        sockaddr_storage peer{};
        socklen_t peerLen = sizeof peer;
        int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLen,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            int e = errno;
            std::unique_lock lock(mu_);
            if (shuttingDown_) {
                return std::nullopt;
            }
            std::string text = "accept tcp " + addressText + ": accept4: " + systemErrorText(e);
            if (!temporaryAcceptError(e)) {
                return Error(std::move(text), e);
            }
            delay = delay.count() == 0 ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
            lock.unlock();
            log_.write("http: Accept error: " + text + "; retrying in " + durationText(delay));
            lock.lock();
            changed_.wait_for(lock, delay, [&] { return shuttingDown_.load(); });
            continue;
        }
        delay = 0ms;
        dispatch(UniqueFd(fd), peer);
    }
}

void ServerImpl::dispatch(UniqueFd fd, const sockaddr_storage& peer) {
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Arrival from;
    from.cpu = arrivalCpu(fd.get());
    // On loopback the packets are received on the sender's CPU: a client on
    // one of ours shares them with the loops.
    from.clientBeside = loopbackPeer(peer) &&
                        (from.cpu < 0 || from.cpu >= CPU_SETSIZE || CPU_ISSET(from.cpu, &cpus_));
    Connection* c = table_.add(std::move(fd), from);
    if (c == nullptr) {
        // Accepted while the listener was being closed, or out of memory.
        return;
    }
    if (!loops_[static_cast<std::size_t>(c->loop)]->adopt(*c)) {
        // Never registered, so no loop knows of it: freed here.
        table_.remove(*c);
    }
}

Result<void> ServerImpl::shutdown(std::chrono::steady_clock::time_point deadline) {
    // From now on no thread ends for want of work, and those that ended are
    // joined: the process may end once this returns, with none left unjoined.
    if (pool_) {
        pool_->keepThreads();
    }
    if (senders_) {
        senders_->keepThreads();
    }
    std::unique_lock lock(mu_);
    shuttingDown_ = true;
    if (listenFd_ >= 0) {
        ::shutdown(listenFd_, SHUT_RD); // wakes accept4; serve closes the socket
    }
    if (listener_) {
        // Opened by listen and never served on: nobody else closes it.
        std::string addressText = localAddressText(listener_.get());
        int rc = listener_.reset();
        int closeErrno = errno;
        if (rc != 0 && !listenCloseError_) {
            listenCloseError_ =
                Error("close tcp " + addressText + ": " + systemErrorText(closeErrno), closeErrno);
        }
    }
    changed_.notify_all();
    changed_.wait(lock, [&] { return !acceptRunning_; });
    std::optional<Error> closeError = listenCloseError_;
    lock.unlock();

    std::minstd_rand random(static_cast<std::minstd_rand::result_type>(
        std::chrono::steady_clock::now().time_since_epoch().count()));
    std::chrono::microseconds base = 1ms;
    for (;;) {
        if (!table_.closeIdle()) {
            if (closeError) {
                return *closeError;
            }
            return Ok{};
        }
        auto extraLimit = static_cast<unsigned long>(base.count() / 10);
        std::chrono::microseconds extra{extraLimit > 0 ? random() % extraLimit : 0};
        auto next = std::chrono::steady_clock::now() + base + extra;
        if (next >= deadline) {
            std::this_thread::sleep_until(deadline);
            return Error("context deadline exceeded");
        }
        std::this_thread::sleep_until(next);
        base = std::min<std::chrono::microseconds>(base * 2, 500ms);
    }
}

Server::Server(std::string address, Handler& handler, DiagnosticLog log)
    : impl_(std::make_unique<ServerImpl>(std::move(address), handler, log)) {}

Server::~Server() = default;

std::optional<Error> Server::listen() {
    return impl_->listen();
}

std::optional<Error> Server::serve() {
    return impl_->serve();
}

Result<void> Server::shutdown(std::chrono::steady_clock::time_point deadline) {
    return impl_->shutdown(deadline);
}

} // namespace dirserve::http
