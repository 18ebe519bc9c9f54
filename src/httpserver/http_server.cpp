#include "httpserver/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <new>
#include <random>
#include <thread>

#include "httpserver/connection.h"
#include "httpserver/listener.h"

namespace dirserve::http {

namespace {

using namespace std::chrono_literals;

// Finished connection threads kept waiting for the next connection.
constexpr int kMaxIdleWorkers = 32;
constexpr auto kIdleWorkerLifetime = 30s;
// New connections count as idle for the shutdown once their state is older
// than this many whole seconds.
constexpr std::int64_t kNewConnectionGrace = 5;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kWorkerStack = 4 * 1024 * 1024;
#else
// The deepest path measured, the first load of the media-type tables with
// its 64 KiB read buffer, touches about 56 KiB; a request otherwise about 12.
constexpr std::size_t kWorkerStack = 128 * 1024;
#endif

std::int64_t wallSecond() {
    return static_cast<std::int64_t>(::time(nullptr));
}

bool temporaryAcceptError(int e) {
    return e == EMFILE || e == ENFILE || e == EINTR || e == EAGAIN || e == EWOULDBLOCK ||
           e == ETIMEDOUT || e == ECONNRESET || e == ECONNABORTED;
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
    ServerImpl(std::string address, Handler& handler, DiagnosticLog log)
        : address_(std::move(address)), handler_(handler), log_(log) {}
    ~ServerImpl();

    std::optional<Error> serve();
    Result<void> shutdown(std::chrono::steady_clock::time_point deadline);

  private:
    // A connection thread with the connection it serves. It owns the
    // connection's descriptor; others only shut it down, under mu_.
    struct Worker final : ConnectionHost {
        Worker(ServerImpl& s) : server(s), connection(s.handler_, s.log_) {}
        bool enter(ConnState to) override { return server.enter(*this, to); }
        bool shuttingDown() const override { return server.shuttingDown_.load(); }
        void linger(std::chrono::milliseconds d) override { server.linger(d); }

        ServerImpl& server;
        Connection connection;
        std::condition_variable wake;
        int fd = -1;
        ConnState state = ConnState::fresh;
        std::int64_t since = 0;
        bool cut = false;     // shut down by the server and no longer tracked
        bool hasTask = false; // an idle worker was handed a connection
        Worker* prev = nullptr;
        Worker* next = nullptr;
        Worker* nextIdle = nullptr;
    };

    static void* runWorker(void* arg);
    std::optional<Error> acceptLoop(int listenFd, const std::string& addressText);
    void dispatch(int fd);
    bool startThread(Worker* w);
    bool enter(Worker& w, ConnState state);
    void linger(std::chrono::milliseconds d);
    void track(Worker* w);
    void untrack(Worker* w);
    bool closeIdleLocked();
    void workerGoneLocked();

    const std::string address_;
    Handler& handler_;
    const DiagnosticLog log_;

    std::mutex mu_;
    std::condition_variable changed_; // accept loop ended, worker gone, shutdown begun
    std::atomic<bool> shuttingDown_{false};
    bool destroying_ = false;
    bool serving_ = false;
    bool acceptRunning_ = false;
    int listenFd_ = -1;
    std::optional<Error> listenCloseError_;
    Worker* tracked_ = nullptr; // connections not yet closed or cut
    Worker* idle_ = nullptr;    // parked workers
    int idleCount_ = 0;
    int workers_ = 0; // threads alive, parked ones included
};

ServerImpl::~ServerImpl() {
    std::unique_lock lock(mu_);
    shuttingDown_ = true;
    destroying_ = true;
    if (listenFd_ >= 0) {
        ::shutdown(listenFd_, SHUT_RD);
    }
    changed_.notify_all();
    changed_.wait(lock, [&] { return !acceptRunning_; });
    // Wake every connection thread; each closes its own descriptor.
    while (tracked_ != nullptr) {
        Worker* w = tracked_;
        ::shutdown(w->fd, SHUT_RDWR);
        w->cut = true;
        untrack(w);
    }
    for (Worker* w = idle_; w != nullptr; w = w->nextIdle) {
        w->wake.notify_one();
    }
    changed_.wait(lock, [&] { return workers_ == 0; });
}

std::optional<Error> ServerImpl::serve() {
    {
        std::lock_guard lock(mu_);
        if (shuttingDown_) {
            return std::nullopt;
        }
        if (serving_) {
            return Error("http: Server already serving");
        }
        serving_ = true;
    }
    Result<UniqueFd> opened = listenTcp(address_);
    if (!opened) {
        std::lock_guard lock(mu_);
        serving_ = false;
        if (shuttingDown_) {
            return std::nullopt;
        }
        return opened.error();
    }
    UniqueFd listener = std::move(opened).value();
    std::string addressText = localAddressText(listener.get());
    {
        std::lock_guard lock(mu_);
        if (shuttingDown_) {
            serving_ = false;
            return std::nullopt;
        }
        listenFd_ = listener.get();
        acceptRunning_ = true;
    }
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
    serving_ = false;
    changed_.notify_all();
    return result;
}

std::optional<Error> ServerImpl::acceptLoop(int listenFd, const std::string& addressText) {
    std::chrono::milliseconds delay{0};
    for (;;) {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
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
        dispatch(fd);
    }
}

void ServerImpl::dispatch(int fd) {
    std::unique_lock lock(mu_);
    if (shuttingDown_) {
        // Accepted while the listener was being closed.
        lock.unlock();
        ::close(fd);
        return;
    }
    Worker* w = idle_;
    bool reused = w != nullptr;
    if (reused) {
        idle_ = w->nextIdle;
        w->nextIdle = nullptr;
        --idleCount_;
    } else {
        w = new (std::nothrow) Worker(*this);
        if (w == nullptr) {
            lock.unlock();
            ::close(fd);
            return;
        }
        ++workers_;
    }
    w->fd = fd;
    w->state = ConnState::fresh;
    w->since = wallSecond();
    w->cut = false;
    track(w);
    if (reused) {
        w->hasTask = true;
        w->wake.notify_one();
        return;
    }
    lock.unlock();
    if (startThread(w)) {
        return;
    }
    // No thread for it (EAGAIN under load): this one connection is closed.
    lock.lock();
    if (!w->cut) {
        untrack(w);
    }
    workerGoneLocked();
    lock.unlock();
    ::close(fd);
    delete w;
}

bool ServerImpl::startThread(Worker* w) {
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) {
        return false;
    }
    ::pthread_attr_setstacksize(&attr, kWorkerStack);
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The thread starts with these blocked: a failed sendfile(2) raises
    // SIGPIPE on its thread, and the stop signals belong to the launcher.
    sigset_t blocked;
    sigset_t previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGPIPE);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    pthread_t thread;
    int rc = ::pthread_create(&thread, &attr, &ServerImpl::runWorker, w);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::pthread_attr_destroy(&attr);
    return rc == 0;
}

void* ServerImpl::runWorker(void* arg) {
    auto* w = static_cast<Worker*>(arg);
    ServerImpl& s = w->server;
    for (;;) {
        try {
            w->connection.serve(w->fd, *w);
        } catch (...) {
            // Out of memory while serving: this connection ends, the server goes on.
        }
        std::unique_lock lock(s.mu_);
        if (!w->cut) {
            s.untrack(w);
        }
        // Closed only once nobody else can reach the descriptor.
        int fd = std::exchange(w->fd, -1);
        lock.unlock();
        ::close(fd);
        w->connection.trimBuffers();

        lock.lock();
        if (!s.destroying_ && s.idleCount_ < kMaxIdleWorkers) {
            w->nextIdle = s.idle_;
            s.idle_ = w;
            ++s.idleCount_;
            w->wake.wait_for(lock, kIdleWorkerLifetime,
                             [&] { return w->hasTask || s.destroying_; });
            if (w->hasTask) {
                w->hasTask = false;
                continue;
            }
            // Expired or torn down: leave the idle list.
            for (Worker** p = &s.idle_; *p != nullptr; p = &(*p)->nextIdle) {
                if (*p == w) {
                    *p = w->nextIdle;
                    --s.idleCount_;
                    break;
                }
            }
        }
        s.workerGoneLocked();
        lock.unlock();
        // Nothing of the server is touched from here on.
        delete w;
        return nullptr;
    }
}

void ServerImpl::workerGoneLocked() {
    --workers_;
    changed_.notify_all();
}

bool ServerImpl::enter(Worker& w, ConnState state) {
    std::lock_guard lock(mu_);
    if (w.cut || (state == ConnState::idle && shuttingDown_)) {
        return false;
    }
    w.state = state;
    w.since = wallSecond();
    return true;
}

void ServerImpl::linger(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, d, [&] { return destroying_; });
}

void ServerImpl::track(Worker* w) {
    w->prev = nullptr;
    w->next = tracked_;
    if (tracked_ != nullptr) {
        tracked_->prev = w;
    }
    tracked_ = w;
}

void ServerImpl::untrack(Worker* w) {
    if (w->prev != nullptr) {
        w->prev->next = w->next;
    } else {
        tracked_ = w->next;
    }
    if (w->next != nullptr) {
        w->next->prev = w->prev;
    }
    w->prev = w->next = nullptr;
}

// Closes the idle connections; true while others than closing ones are left.
bool ServerImpl::closeIdleLocked() {
    std::int64_t now = wallSecond();
    bool left = false;
    for (Worker* w = tracked_; w != nullptr;) {
        Worker* next = w->next;
        if (w->state == ConnState::closing) {
            // Its reply is out; it goes on its own within the linger time.
            w = next;
            continue;
        }
        bool idle = w->state == ConnState::idle ||
                    (w->state == ConnState::fresh && w->since < now - kNewConnectionGrace);
        if (idle) {
            // Wakes the connection's thread, which then closes it.
            ::shutdown(w->fd, SHUT_RDWR);
            w->cut = true;
            untrack(w);
        } else {
            left = true;
        }
        w = next;
    }
    return left;
}

Result<void> ServerImpl::shutdown(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    shuttingDown_ = true;
    if (listenFd_ >= 0) {
        ::shutdown(listenFd_, SHUT_RD); // wakes accept4; serve closes the socket
    }
    changed_.notify_all();
    changed_.wait(lock, [&] { return !acceptRunning_; });
    std::optional<Error> closeError = listenCloseError_;

    std::minstd_rand random(static_cast<std::minstd_rand::result_type>(
        std::chrono::steady_clock::now().time_since_epoch().count()));
    std::chrono::microseconds base = 1ms;
    for (;;) {
        if (!closeIdleLocked()) {
            if (closeError) {
                return *closeError;
            }
            return Ok{};
        }
        auto extraLimit = static_cast<unsigned long>(base.count() / 10);
        std::chrono::microseconds extra{extraLimit > 0 ? random() % extraLimit : 0};
        auto next = std::chrono::steady_clock::now() + base + extra;
        lock.unlock();
        if (next >= deadline) {
            std::this_thread::sleep_until(deadline);
            return Error("context deadline exceeded");
        }
        std::this_thread::sleep_until(next);
        lock.lock();
        base = std::min<std::chrono::microseconds>(base * 2, 500ms);
    }
}

Server::Server(std::string address, Handler& handler, DiagnosticLog log)
    : impl_(std::make_unique<ServerImpl>(std::move(address), handler, log)) {}

Server::~Server() = default;

std::optional<Error> Server::serve() {
    return impl_->serve();
}

Result<void> Server::shutdown(std::chrono::steady_clock::time_point deadline) {
    return impl_->shutdown(deadline);
}

} // namespace dirserve::http
