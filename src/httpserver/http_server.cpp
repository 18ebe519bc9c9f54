#include "httpserver/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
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
#include <utility>
#include <vector>

#include "httpserver/connection.h"
#include "httpserver/listener.h"

namespace dirserve::http {

namespace {

using namespace std::chrono_literals;

// Threads kept per epoll set for taking over its loop, and how long an
// unused one stays.
constexpr int kMaxFollowers = 4;
constexpr auto kIdleWorkerLifetime = 30s;
// Cores per epoll set, each set served by one thread at a time.
constexpr int kCoresPerShard = 2;
// Connections per set below which a set takes new ones; see pickShardLocked.
constexpr int kFillTo = 4;
// Readiness events taken from the set at once.
constexpr int kBatch = 64;
// New connections count as idle for the shutdown once their state is older
// than this many whole seconds.
constexpr std::int64_t kNewConnectionGrace = 5;
// The state of a connection the server has cut.
constexpr int kCut = -1;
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
    // One epoll set of connections, registered level-triggered. One thread at
    // a time, its leader, takes readiness events from it and serves the ready
    // connections in turn, so the set needs no re-arming per request. A leader
    // about to wait for one connection's socket takes that connection out of
    // the set and hands the loop to a follower (or a new thread) first, which
    // finds the rest of the ready connections reported again; so a slow client
    // or a large reply never holds up the others.
    struct Shard {
        UniqueFd epoll;
        std::mutex mu;
        std::condition_variable asked; // a follower is to take the loop
        // A thread leads, or has been asked to. Read without mu only as a hint.
        std::atomic<bool> led{false};
        int followers = 0;  // threads waiting to be asked
        int askedCount = 0; // of those, asked and not yet awake
        // Open connections assigned to this set; under the server's mu_.
        int connections = 0;
        // One bit per CPU (modulo 64) that the set's connections arrived on
        // since it was last empty; under mu_.
        std::uint64_t arrivalCpus = 0;
    };

    // One open connection. While it is in its epoll set, the set's leader
    // owns it; a thread that took it out to wait on it owns it until it puts
    // it back or closes it. Others only shut its socket down, under mu_.
    struct Conn {
        Shard* shard = nullptr;
        UniqueFd fd; // closed with the record, once nobody else can reach it
        // A ConnState, or kCut once the server has shut the socket down and
        // stopped tracking it. Changed without mu_ by its owner; the shutdown
        // cuts only by compare-and-swap, so a connection turning active is
        // never cut.
        std::atomic<int> state{static_cast<int>(ConnState::fresh)};
        std::int64_t since = 0; // when it was accepted
        ConnectionCarry carry;
        bool inSet = false;   // registered in its shard's epoll set
        Conn* prev = nullptr; // in tracked_
        Conn* next = nullptr;
        Conn* allPrev = nullptr; // in all_
        Conn* allNext = nullptr;
    };

    // A thread serving one connection at a time with its reusable buffers.
    struct Worker final : ConnectionHost {
        Worker(ServerImpl& s) : server(s), connection(s.handler_, s.log_) {}
        bool enter(ConnState to) override { return server.enter(*conn, to); }
        bool shuttingDown() const override { return server.shuttingDown_.load(); }
        void linger(std::chrono::milliseconds d) override {
            aboutToBlock();
            server.linger(d);
        }
        void aboutToBlock() override {
            if (leading) {
                server.handOff(*this);
            }
        }

        ServerImpl& server;
        Connection connection;
        Conn* conn = nullptr;
        Shard* shard = nullptr;
        bool leading = false;
        // The events of the leader's batch after the one being served.
    };

    static void* runWorker(void* arg);
    void work(Worker& w);
    // Leads until the loop is handed over (true) or the thread is to end.
    bool lead(Worker& w);
    bool retireIfUnused(Worker& w);
    bool follow(Worker& w);
    void serveReady(Worker& w, Conn* c);
    void handOff(Worker& w);
    void ensureLeaderLocked(std::unique_lock<std::mutex>& lock, Shard& shard);
    void closeConnection(Conn* c);
    Shard& pickShardLocked(int arrivalCpu);
    std::optional<Error> acceptLoop(int listenFd, const std::string& addressText);
    void dispatch(UniqueFd fd);
    bool startThread(Worker* w);
    // Puts the connection into its epoll set; false when that failed.
    bool attach(Conn* c);
    bool enter(Conn& c, ConnState state);
    void linger(std::chrono::milliseconds d);
    void track(Conn* c);
    void untrack(Conn* c);
    void forget(Conn* c);
    bool closeIdleLocked();

    const std::string address_;
    Handler& handler_;
    const DiagnosticLog log_;
    std::vector<std::unique_ptr<Shard>> shards_; // each also watches wake_
    UniqueFd wake_;                              // readable once the server is being torn down
    int setupErrno_ = 0;

    std::mutex mu_;
    std::condition_variable changed_; // accept loop ended, worker gone, shutdown begun
    std::atomic<bool> shuttingDown_{false};
    std::atomic<bool> destroying_{false};
    bool running_ = false; // inside serve
    bool acceptRunning_ = false;
    int listenFd_ = -1;
    std::optional<Error> listenCloseError_;
    // listen was called since serve last took what it left: the socket it
    // opened, or the failure it met.
    bool listened_ = false;
    UniqueFd listener_;
    std::optional<Error> listenError_;
    Conn* tracked_ = nullptr; // connections not yet closed or cut
    Conn* all_ = nullptr;     // every connection record not yet freed
    int workers_ = 0;         // threads alive
};

ServerImpl::ServerImpl(std::string address, Handler& handler, DiagnosticLog log)
    : address_(std::move(address)), handler_(handler), log_(log),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    setupErrno_ = wake_ ? 0 : errno;
    int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    int count = std::max(1, cores / kCoresPerShard);
    for (int i = 0; i < count && setupErrno_ == 0; ++i) {
        auto shard = std::make_unique<Shard>();
        shard->epoll = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = nullptr;
        if (!shard->epoll ||
            ::epoll_ctl(shard->epoll.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0) {
            setupErrno_ = errno;
            break;
        }
        shards_.push_back(std::move(shard));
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
    // Cut every connection: a thread serving one sees its socket fail.
    for (Conn* c = all_; c != nullptr; c = c->allNext) {
        if (c->state.exchange(kCut) != kCut) {
            ::shutdown(c->fd.get(), SHUT_RDWR);
            untrack(c);
        }
    }
    if (wake_) {
        std::uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
    }
    lock.unlock();
    for (auto& shard : shards_) {
        std::lock_guard shardLock(shard->mu);
        shard->asked.notify_all();
    }
    lock.lock();
    changed_.wait(lock, [&] { return workers_ == 0; });
    // What is left was parked: nobody else can reach it now.
    while (all_ != nullptr) {
        Conn* c = all_;
        forget(c);
        delete c;
    }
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
        if (setupErrno_ != 0) {
            return Error("epoll_create1: " + systemErrorText(setupErrno_), setupErrno_);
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
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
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
        dispatch(UniqueFd(fd));
    }
}

void ServerImpl::dispatch(UniqueFd fd) {
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::unique_lock lock(mu_);
    Conn* c = shuttingDown_ ? nullptr : new (std::nothrow) Conn;
    if (c == nullptr) {
        // Accepted while the listener was being closed, or out of memory.
        lock.unlock();
        return;
    }
    c->since = wallSecond();
    Shard& shard = pickShardLocked(arrivalCpu(fd.get()));
    c->fd = std::move(fd);
    ++shard.connections;
    c->shard = &shard;
    track(c);
    c->allNext = all_;
    if (all_ != nullptr) {
        all_->allPrev = c;
    }
    all_ = c;
    // From here on the set's leader owns it.
    if (!attach(c)) {
        if (c->state.load() != kCut) {
            untrack(c);
        }
        forget(c);
        --shard.connections;
        lock.unlock();
        delete c;
        return;
    }
    lock.unlock();
    if (!shard.led.load()) {
        std::unique_lock shardLock(shard.mu);
        ensureLeaderLocked(shardLock, shard);
    }
}

// A thread serving several busy connections takes their requests in batches
// and sleeps less, so connections are spread only when there are enough of
// them to keep several threads busy. Connections that arrive on the same CPU
// usually come from one client thread (or one receive queue): served by one
// thread, one batch answers all of them and wakes that client once. So a
// connection goes to a set with fewer than kFillTo connections that already
// has one from its CPU; else to an empty set; else to the first set with
// fewer than kFillTo, or the one with the fewest.
ServerImpl::Shard& ServerImpl::pickShardLocked(int arrivalCpu) {
    const std::uint64_t bit = arrivalCpu >= 0 ? std::uint64_t{1} << (arrivalCpu % 64) : 0;
    Shard* sameCpu = nullptr;
    Shard* empty = nullptr;
    Shard* notFull = nullptr;
    Shard* fewest = shards_.front().get();
    for (auto& shard : shards_) {
        Shard* s = shard.get();
        if (s->connections == 0) {
            s->arrivalCpus = 0;
            empty = empty != nullptr ? empty : s;
        }
        if (s->connections < kFillTo) {
            notFull = notFull != nullptr ? notFull : s;
            if ((s->arrivalCpus & bit) != 0 && sameCpu == nullptr) {
                sameCpu = s;
            }
        }
        if (s->connections < fewest->connections) {
            fewest = s;
        }
    }
    Shard* chosen = sameCpu != nullptr   ? sameCpu
                    : empty != nullptr   ? empty
                    : notFull != nullptr ? notFull
                                         : fewest;
    chosen->arrivalCpus |= bit;
    return *chosen;
}

// Makes sure some thread leads the shard: asks a follower, or starts a thread.
// When no thread can be started, the next connection or the next thread to
// finish its work takes the loop.
void ServerImpl::ensureLeaderLocked(std::unique_lock<std::mutex>& lock, Shard& shard) {
    if (shard.led.load() || destroying_.load()) {
        return;
    }
    shard.led = true;
    if (shard.followers > shard.askedCount) {
        ++shard.askedCount;
        shard.asked.notify_one();
        return;
    }
    auto* w = new (std::nothrow) Worker(*this);
    if (w == nullptr) {
        shard.led = false;
        return;
    }
    w->shard = &shard;
    w->leading = true;
    {
        std::lock_guard serverLock(mu_);
        ++workers_;
    }
    lock.unlock();
    bool started = startThread(w);
    lock.lock();
    if (!started) {
        // No thread now (EAGAIN under load).
        delete w;
        shard.led = false;
        std::lock_guard serverLock(mu_);
        --workers_;
        changed_.notify_all();
    }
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
    try {
        s.work(*w);
    } catch (...) {
        // Only thread-level failures get here; the connections are served on.
    }
    if (w->leading) {
        // Leaves with the loop (only when torn down, or after a failure).
        std::unique_lock shardLock(w->shard->mu);
        w->shard->led = false;
        s.ensureLeaderLocked(shardLock, *w->shard);
    }
    std::unique_lock lock(s.mu_);
    --s.workers_;
    s.changed_.notify_all();
    lock.unlock();
    // Nothing of the server is touched from here on.
    delete w;
    return nullptr;
}

// Leads while asked to, then serves as a follower until the idle lifetime
// ends or the server is torn down.
void ServerImpl::work(Worker& w) {
    for (;;) {
        if (w.leading && !lead(w)) {
            return;
        }
        if (destroying_.load() || !follow(w)) {
            return;
        }
    }
}

bool ServerImpl::lead(Worker& w) {
    Shard& shard = *w.shard;
    epoll_event events[kBatch];
    while (w.leading) {
        int n = ::epoll_wait(shard.epoll.get(), events, kBatch,
                             static_cast<int>(kIdleWorkerLifetime / 1ms));
        if (n == 0 && retireIfUnused(w)) {
            return false;
        }
        if (n <= 0) {
            continue; // interrupted, or still in use
        }
        for (int i = 0; i < n && w.leading; ++i) {
            auto* c = static_cast<Conn*>(events[i].data.ptr);
            if (c == nullptr) {
                // Woken for the teardown: whatever is not served now is
                // closed by it.
                if (destroying_.load()) {
                    return false;
                }
                continue;
            }
            serveReady(w, c);
        }
    }
    return true;
}

// A leader whose set has had no connection for the idle lifetime ends. The
// count is read under mu_, where new connections are counted before they are
// added to the set and look at led afterwards: either this sees one, or its
// dispatch sees the set unled and starts a thread.
bool ServerImpl::retireIfUnused(Worker& w) {
    Shard& shard = *w.shard;
    std::lock_guard shardLock(shard.mu);
    std::lock_guard lock(mu_);
    if (shard.connections > 0) {
        return false;
    }
    shard.led = false;
    w.leading = false;
    return true;
}

bool ServerImpl::follow(Worker& w) {
    Shard& shard = *w.shard;
    std::unique_lock lock(shard.mu);
    if (!shard.led.load()) {
        // Nobody leads (a thread could not be started): this one does.
        shard.led = true;
        w.leading = true;
        return true;
    }
    if (shard.followers >= kMaxFollowers) {
        return false;
    }
    ++shard.followers;
    bool asked = shard.asked.wait_for(lock, kIdleWorkerLifetime,
                                      [&] { return shard.askedCount > 0 || destroying_.load(); });
    --shard.followers;
    if (!asked || destroying_.load()) {
        return false;
    }
    --shard.askedCount;
    w.leading = true;
    return true;
}

// Serves a connection whose readiness event this thread took, until it waits
// for input again (parked) or ends (closed).
void ServerImpl::serveReady(Worker& w, Conn* c) {
    bool end = c->state.load() == kCut;
    if (!end) {
        w.conn = c;
        Connection::End how = Connection::End::closed;
        try {
            how = w.connection.serve(c->fd.get(), c->carry, w);
        } catch (...) {
            // Out of memory while serving: this connection ends, the server goes on.
        }
        w.conn = nullptr;
        // Once back in the set, another thread may own it: c is not touched then.
        end = how != Connection::End::waiting || (!c->inSet && !attach(c));
    }
    if (end) {
        closeConnection(c);
        w.connection.trimBuffers();
    }
}

void ServerImpl::handOff(Worker& w) {
    w.leading = false;
    // Out of the set before the next leader starts, so it never sees this
    // one; the other ready connections of this batch it sees reported again.
    if (w.conn != nullptr && w.conn->inSet) {
        ::epoll_ctl(w.shard->epoll.get(), EPOLL_CTL_DEL, w.conn->fd.get(), nullptr);
        w.conn->inSet = false;
    }
    Shard& shard = *w.shard;
    std::unique_lock lock(shard.mu);
    shard.led = false;
    ensureLeaderLocked(lock, shard);
}

void ServerImpl::closeConnection(Conn* c) {
    std::unique_lock lock(mu_);
    if (c->state.load() != kCut) {
        untrack(c);
    }
    forget(c);
    --c->shard->connections;
    lock.unlock();
    // Taken out of the set explicitly: a registration outlives close(2) while
    // any other copy of the descriptor exists (a child between fork and exec).
    if (c->inSet) {
        ::epoll_ctl(c->shard->epoll.get(), EPOLL_CTL_DEL, c->fd.get(), nullptr);
    }
    // Closed only once nobody else can reach the descriptor.
    delete c;
}

bool ServerImpl::attach(Conn* c) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c;
    // Set first: once added, the leader may be serving it.
    c->inSet = true;
    if (::epoll_ctl(c->shard->epoll.get(), EPOLL_CTL_ADD, c->fd.get(), &ev) != 0) {
        c->inSet = false;
        return false;
    }
    return true;
}

bool ServerImpl::enter(Conn& c, ConnState state) {
    int now = c.state.load();
    do {
        if (now == kCut) {
            return false;
        }
    } while (!c.state.compare_exchange_weak(now, static_cast<int>(state)));
    // Pairs with the shutdown, which marks itself before it looks at states:
    // either this sees the mark, or the shutdown sees the connection idle.
    return !(state == ConnState::idle && shuttingDown_.load());
}

void ServerImpl::linger(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, d, [&] { return destroying_.load(); });
}

void ServerImpl::track(Conn* c) {
    c->prev = nullptr;
    c->next = tracked_;
    if (tracked_ != nullptr) {
        tracked_->prev = c;
    }
    tracked_ = c;
}

void ServerImpl::untrack(Conn* c) {
    if (c->prev != nullptr) {
        c->prev->next = c->next;
    } else {
        tracked_ = c->next;
    }
    if (c->next != nullptr) {
        c->next->prev = c->prev;
    }
    c->prev = c->next = nullptr;
}

void ServerImpl::forget(Conn* c) {
    if (c->allPrev != nullptr) {
        c->allPrev->allNext = c->allNext;
    } else {
        all_ = c->allNext;
    }
    if (c->allNext != nullptr) {
        c->allNext->allPrev = c->allPrev;
    }
    c->allPrev = c->allNext = nullptr;
}

// Closes the idle connections; true while others than closing ones are left.
bool ServerImpl::closeIdleLocked() {
    std::int64_t now = wallSecond();
    bool left = false;
    for (Conn* w = tracked_; w != nullptr;) {
        Conn* next = w->next;
        int state = w->state.load();
        if (state == static_cast<int>(ConnState::closing)) {
            // Its reply is out; it goes on its own within the linger time.
            w = next;
            continue;
        }
        bool idle =
            state == static_cast<int>(ConnState::idle) ||
            (state == static_cast<int>(ConnState::fresh) && w->since < now - kNewConnectionGrace);
        // Lost to the connection turning active: it is left alone.
        idle = idle && w->state.compare_exchange_strong(state, kCut);
        if (idle) {
            // Wakes the connection's thread, or its readiness event, either
            // of which then closes it.
            ::shutdown(w->fd.get(), SHUT_RDWR);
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
