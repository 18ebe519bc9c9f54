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

#include "httpserver/collected_reply.h"
#include "httpserver/connection.h"
#include "httpserver/listener.h"
#include "httpserver/server_thread.h"
#include "httpserver/work_pool.h"

namespace dirserve::http {

namespace {

using namespace std::chrono_literals;

// Connections per loop below which a loop takes new ones; see pickLoopLocked.
constexpr int kFillTo = 4;
// Readiness events taken from a loop's epoll set at once.
constexpr int kBatch = 64;
// Threads that produce replies taking long, away from the loops.
constexpr int kMaxPoolThreads = 4;
// New connections count as idle for the shutdown once their state is older
// than this many whole seconds.
constexpr std::int64_t kNewConnectionGrace = 5;
// The state of a connection the server has cut.
constexpr int kCut = -1;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kLoopStack = 4 * 1024 * 1024;
#else
// The deepest path measured, the first load of the media-type tables with
// its 64 KiB read buffer, touches about 56 KiB; a request otherwise about 12,
// and reading a request body or a closing connection's input 16 more.
constexpr std::size_t kLoopStack = 256 * 1024;
#endif

// How many loops serve connections: one per two CPUs this process may run
// on, at least one. Loops that share CPUs with the clients (as on a machine
// that runs its own load) sleep and wake far more often than they work when
// there is one per CPU: measured with wrk on the same 15 CPUs, 8 loops
// instead of 15 answered 7 to 30 per cent more requests at 128 and 1,024
// connections, with a fifth to a half of the context switches.
int loopCount() {
    int cpus = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        cpus = CPU_COUNT(&set);
    } else {
        cpus = static_cast<int>(std::thread::hardware_concurrency());
    }
    return std::max(1, (cpus + 1) / 2);
}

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
    struct Loop;

    // One open connection. Its loop owns it for its whole life: only that
    // loop's thread serves it and closes it. Others only shut its socket
    // down, under mu_.
    struct Conn {
        Loop* loop = nullptr;
        UniqueFd fd; // closed with the record, once nobody else can reach it
        // A ConnState, or kCut once the server has shut the socket down and
        // stopped waiting for it. Changed without mu_ by its loop; the
        // shutdown cuts only by compare-and-swap, so a connection turning
        // active is never cut.
        std::atomic<int> state{static_cast<int>(ConnState::fresh)};
        std::int64_t since = 0; // when it was accepted
        ConnectionState work;
        std::uint32_t events = 0; // registered in the loop's epoll set; 0: not registered
        // In the server's connection table, under mu_.
        Conn* prev = nullptr;
        Conn* next = nullptr;
        // In the loop's deadline list, in deadline order; only its loop.
        bool timed = false;
        std::chrono::steady_clock::time_point deadline{};
        Conn* timerPrev = nullptr;
        Conn* timerNext = nullptr;
        bool again = false; // on its loop's list to serve again
    };

    // A reply produced away from the loop, and the connection it belongs to.
    struct ReplyJob final : PoolJob {
        ReplyJob(std::unique_ptr<ReplyWork> w, const HeaderMap& headers, Loop& l, Conn* c)
            : work(std::move(w)), reply(headers), loop(l), conn(c) {}
        void run() override {
            try {
                work->run(reply);
            } catch (...) {
                failed = true; // the connection ends without a reply
            }
            work.reset();
        }
        void finished(std::unique_ptr<PoolJob> self) override {
            loop.post(std::unique_ptr<ReplyJob>(static_cast<ReplyJob*>(self.release())));
        }

        std::unique_ptr<ReplyWork> work;
        CollectedReply reply;
        Loop& loop;
        Conn* conn;
        bool failed = false;
    };

    // One thread with its own epoll set, serving its connections' ready
    // sockets inline, several per wake-up, and their deadlines.
    struct Loop final : ConnectionHost {
        Loop(ServerImpl& s) : server(s), connection(s.handler_, s.log_) {}
        bool enter(ConnState to) override { return server.enter(*current, to); }
        bool shuttingDown() const override { return server.shuttingDown_.load(); }
        bool runElsewhere(std::unique_ptr<ReplyWork>& work, const HeaderMap& headers) override {
            return server.runElsewhere(*this, work, headers);
        }
        // Hands a finished job back; any thread.
        void post(std::unique_ptr<ReplyJob> job) {
            {
                std::lock_guard lock(doneMu);
                done.push_back(std::move(job));
            }
            std::uint64_t one = 1;
            (void)!::write(doneEvent.get(), &one, sizeof one);
        }

        ServerImpl& server;
        UniqueFd epoll;
        UniqueFd doneEvent; // readable while finished jobs wait in done
        std::mutex doneMu;
        std::vector<std::unique_ptr<ReplyJob>> done;
        pthread_t thread{};
        bool started = false;
        Connection connection;
        Conn* current = nullptr; // the connection being served
        Conn* timersHead = nullptr;
        Conn* timersTail = nullptr;
        std::vector<Conn*> again;
        // Open connections assigned to this loop; under the server's mu_.
        int connections = 0;
        // One bit per CPU (modulo 64) that the loop's connections arrived on
        // since it last had none; under mu_.
        std::uint64_t arrivalCpus = 0;
    };

    bool runElsewhere(Loop& loop, std::unique_ptr<ReplyWork>& work, const HeaderMap& headers);
    void completeJobs(Loop& loop);
    static void* runLoop(void* arg);
    void run(Loop& loop);
    void serveReady(Loop& loop, Conn* c);
    void apply(Loop& loop, Conn* c, const ConnectionWait& wait);
    void expireDeadlines(Loop& loop);
    int nextTimeout(const Loop& loop) const;
    void setDeadline(Loop& loop, Conn* c, const ConnectionWait& wait);
    void clearDeadline(Loop& loop, Conn* c);
    void closeConnection(Loop& loop, Conn* c);
    Loop& pickLoopLocked(int arrivalCpu);
    std::optional<Error> acceptLoop(int listenFd, const std::string& addressText);
    void dispatch(UniqueFd fd);
    bool enter(Conn& c, ConnState state);
    void link(Conn* c);
    void unlink(Conn* c);
    bool closeIdleLocked();

    const std::string address_;
    Handler& handler_;
    const DiagnosticLog log_;
    std::vector<std::unique_ptr<Loop>> loops_; // each also watches wake_
    UniqueFd wake_;                            // readable once the server is being torn down
    std::optional<Error> setupError_;
    std::unique_ptr<WorkPool> pool_;

    std::mutex mu_;
    std::condition_variable changed_; // accept loop ended, shutdown begun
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
    Conn* connections_ = nullptr; // every connection not yet closed
};

ServerImpl::ServerImpl(std::string address, Handler& handler, DiagnosticLog log)
    : address_(std::move(address)), handler_(handler), log_(log),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wake_) {
        setupError_ = Error("eventfd: " + systemErrorText(errno), errno);
        return;
    }
    int count = loopCount();
    pool_ = std::make_unique<WorkPool>(std::min(kMaxPoolThreads, count));
    for (int i = 0; i < count; ++i) {
        auto loop = std::make_unique<Loop>(*this);
        loop->epoll = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
        loop->doneEvent = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = nullptr;
        epoll_event doneEv{};
        doneEv.events = EPOLLIN;
        doneEv.data.ptr = loop.get();
        if (!loop->epoll || !loop->doneEvent ||
            ::epoll_ctl(loop->epoll.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0 ||
            ::epoll_ctl(loop->epoll.get(), EPOLL_CTL_ADD, loop->doneEvent.get(), &doneEv) != 0) {
            setupError_ = Error("epoll_create1: " + systemErrorText(errno), errno);
            break;
        }
        loops_.push_back(std::move(loop));
    }
    for (auto& loop : loops_) {
        if (!setupError_) {
            loop->started =
                startServerThread(loop->thread, &ServerImpl::runLoop, loop.get(), kLoopStack);
        }
    }
    // A loop that could not be started takes no connections; without any,
    // the server cannot serve.
    std::erase_if(loops_, [](const std::unique_ptr<Loop>& loop) { return !loop->started; });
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
        ::pthread_join(loop->thread, nullptr);
    }
    // Waits for the work being done; what it hands back is dropped with the
    // loops.
    pool_.reset();
    // The loops are gone: nobody else can reach what is left.
    lock.lock();
    while (connections_ != nullptr) {
        Conn* c = connections_;
        unlink(c);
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
        return;
    }
    c->since = wallSecond();
    Loop& loop = pickLoopLocked(arrivalCpu(fd.get()));
    c->fd = std::move(fd);
    c->loop = &loop;
    c->events = EPOLLIN;
    ++loop.connections;
    link(c);
    lock.unlock();
    // From here on the loop owns it: c is not touched again here.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c;
    int epollFd = loop.epoll.get();
    int sock = c->fd.get();
    if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, sock, &ev) != 0) {
        // Never registered, so no loop knows of it.
        lock.lock();
        unlink(c);
        --loop.connections;
        lock.unlock();
        delete c;
    }
}

// A loop serving several busy connections takes their requests in batches
// and sleeps less, so connections are spread only when there are enough of
// them to keep several loops busy. Connections that arrive on the same CPU
// usually come from one client thread (or one receive queue): served by one
// loop, one batch answers all of them and wakes that client once. So a
// connection goes to a loop with fewer than kFillTo connections that already
// has one from its CPU; else to an empty loop; else to the first loop with
// fewer than kFillTo, or the one with the fewest.
ServerImpl::Loop& ServerImpl::pickLoopLocked(int arrivalCpu) {
    const std::uint64_t bit = arrivalCpu >= 0 ? std::uint64_t{1} << (arrivalCpu % 64) : 0;
    Loop* sameCpu = nullptr;
    Loop* empty = nullptr;
    Loop* notFull = nullptr;
    Loop* fewest = loops_.front().get();
    for (auto& loop : loops_) {
        Loop* l = loop.get();
        if (l->connections == 0) {
            l->arrivalCpus = 0;
            empty = empty != nullptr ? empty : l;
        }
        if (l->connections < kFillTo) {
            notFull = notFull != nullptr ? notFull : l;
            if ((l->arrivalCpus & bit) != 0 && sameCpu == nullptr) {
                sameCpu = l;
            }
        }
        if (l->connections < fewest->connections) {
            fewest = l;
        }
    }
    Loop* chosen = sameCpu != nullptr   ? sameCpu
                   : empty != nullptr   ? empty
                   : notFull != nullptr ? notFull
                                        : fewest;
    chosen->arrivalCpus |= bit;
    return *chosen;
}

void* ServerImpl::runLoop(void* arg) {
    auto* loop = static_cast<Loop*>(arg);
    loop->server.run(*loop);
    return nullptr;
}

void ServerImpl::run(Loop& loop) {
    epoll_event events[kBatch];
    std::vector<Conn*> serveAgain;
    while (!destroying_.load()) {
        int n = ::epoll_wait(loop.epoll.get(), events, kBatch,
                             loop.again.empty() ? nextTimeout(loop) : 0);
        for (int i = 0; i < n && !destroying_.load(); ++i) {
            void* ptr = events[i].data.ptr;
            if (ptr == &loop) {
                completeJobs(loop);
            } else if (ptr != nullptr) {
                serveReady(loop, static_cast<Conn*>(ptr));
            }
        }
        expireDeadlines(loop);
        serveAgain.swap(loop.again);
        for (Conn* c : serveAgain) {
            if (c != nullptr) {
                c->again = false;
                serveReady(loop, c);
            }
        }
        serveAgain.clear();
    }
}

// Serves a connection whose socket is ready, as far as it goes without
// waiting.
void ServerImpl::serveReady(Loop& loop, Conn* c) {
    if (c->state.load() == kCut) {
        closeConnection(loop, c);
        return;
    }
    ConnectionWait wait;
    wait.closed = true;
    loop.current = c;
    try {
        wait = loop.connection.resume(c->work, c->fd.get(), loop);
    } catch (...) {
        // Out of memory while serving: this connection ends, the server goes on.
    }
    loop.current = nullptr;
    apply(loop, c, wait);
}

bool ServerImpl::runElsewhere(Loop& loop, std::unique_ptr<ReplyWork>& work,
                              const HeaderMap& headers) {
    std::unique_ptr<PoolJob> job =
        std::make_unique<ReplyJob>(std::move(work), headers, loop, loop.current);
    if (pool_->submit(job)) {
        return true;
    }
    work = std::move(static_cast<ReplyJob&>(*job).work);
    return false;
}

// Resumes the connections whose replies were produced elsewhere.
void ServerImpl::completeJobs(Loop& loop) {
    std::uint64_t count;
    (void)!::read(loop.doneEvent.get(), &count, sizeof count);
    std::vector<std::unique_ptr<ReplyJob>> finished;
    {
        std::lock_guard lock(loop.doneMu);
        finished.swap(loop.done);
    }
    for (std::unique_ptr<ReplyJob>& job : finished) {
        Conn* c = job->conn;
        ConnectionWait wait;
        wait.closed = true;
        loop.current = c;
        try {
            wait = loop.connection.complete(c->work, c->fd.get(), loop,
                                            job->failed ? nullptr : &job->reply);
        } catch (...) {
            // Out of memory while sending: this connection ends.
        }
        loop.current = nullptr;
        job.reset();
        apply(loop, c, wait);
    }
}

// Registers what the connection waits for next, or closes it.
void ServerImpl::apply(Loop& loop, Conn* c, const ConnectionWait& wait) {
    if (wait.closed) {
        closeConnection(loop, c);
        return;
    }
    if (wait.again && !c->again) {
        c->again = true;
        loop.again.push_back(c);
    }
    std::uint32_t events = 0;
    if (wait.interest == ConnectionWait::Interest::readable) {
        events = EPOLLIN;
    } else if (wait.interest == ConnectionWait::Interest::writable) {
        events = EPOLLOUT;
    }
    if (events != c->events) {
        epoll_event ev{};
        ev.events = events;
        ev.data.ptr = c;
        int rc = 0;
        if (events == 0) {
            rc = ::epoll_ctl(loop.epoll.get(), EPOLL_CTL_DEL, c->fd.get(), nullptr);
        } else {
            rc = ::epoll_ctl(loop.epoll.get(), c->events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD,
                             c->fd.get(), &ev);
        }
        if (rc != 0) {
            closeConnection(loop, c);
            return;
        }
        c->events = events;
    }
    if (wait.hasDeadline) {
        setDeadline(loop, c, wait);
    } else {
        clearDeadline(loop, c);
    }
}

// Deadlines are all the same time ahead, so appending keeps the list in
// deadline order.
void ServerImpl::setDeadline(Loop& loop, Conn* c, const ConnectionWait& wait) {
    if (c->timed && c->deadline == wait.deadline) {
        return;
    }
    clearDeadline(loop, c);
    c->timed = true;
    c->deadline = wait.deadline;
    c->timerPrev = loop.timersTail;
    c->timerNext = nullptr;
    if (loop.timersTail != nullptr) {
        loop.timersTail->timerNext = c;
    } else {
        loop.timersHead = c;
    }
    loop.timersTail = c;
}

void ServerImpl::clearDeadline(Loop& loop, Conn* c) {
    if (!c->timed) {
        return;
    }
    (c->timerPrev != nullptr ? c->timerPrev->timerNext : loop.timersHead) = c->timerNext;
    (c->timerNext != nullptr ? c->timerNext->timerPrev : loop.timersTail) = c->timerPrev;
    c->timerPrev = c->timerNext = nullptr;
    c->timed = false;
}

int ServerImpl::nextTimeout(const Loop& loop) const {
    if (loop.timersHead == nullptr) {
        return -1;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(loop.timersHead->deadline -
                                                             std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

void ServerImpl::expireDeadlines(Loop& loop) {
    auto now = std::chrono::steady_clock::now();
    while (loop.timersHead != nullptr && loop.timersHead->deadline <= now) {
        Conn* c = loop.timersHead;
        clearDeadline(loop, c);
        apply(loop, c, loop.connection.expire(c->work));
    }
}

void ServerImpl::closeConnection(Loop& loop, Conn* c) {
    std::unique_lock lock(mu_);
    unlink(c);
    --loop.connections;
    lock.unlock();
    clearDeadline(loop, c);
    if (c->again) {
        std::erase(loop.again, c);
    }
    // Taken out of the set explicitly: a registration outlives close(2) while
    // any other copy of the descriptor exists (a child between fork and exec).
    if (c->events != 0) {
        ::epoll_ctl(loop.epoll.get(), EPOLL_CTL_DEL, c->fd.get(), nullptr);
    }
    // Closed only once nobody else can reach the descriptor.
    delete c;
    loop.connection.trimBuffers();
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

void ServerImpl::link(Conn* c) {
    c->prev = nullptr;
    c->next = connections_;
    if (connections_ != nullptr) {
        connections_->prev = c;
    }
    connections_ = c;
}

void ServerImpl::unlink(Conn* c) {
    (c->prev != nullptr ? c->prev->next : connections_) = c->next;
    if (c->next != nullptr) {
        c->next->prev = c->prev;
    }
    c->prev = c->next = nullptr;
}

// Cuts the idle connections; true while others than closing ones are left.
bool ServerImpl::closeIdleLocked() {
    std::int64_t now = wallSecond();
    bool left = false;
    for (Conn* c = connections_; c != nullptr; c = c->next) {
        int state = c->state.load();
        if (state == kCut || state == static_cast<int>(ConnState::closing)) {
            // Cut already, or its reply is out: it goes on its own within the
            // linger time.
            continue;
        }
        bool idle =
            state == static_cast<int>(ConnState::idle) ||
            (state == static_cast<int>(ConnState::fresh) && c->since < now - kNewConnectionGrace);
        // Lost to the connection turning active: it is left alone.
        idle = idle && c->state.compare_exchange_strong(state, kCut);
        if (idle) {
            // Makes the socket readable, which its loop answers by closing it.
            ::shutdown(c->fd.get(), SHUT_RDWR);
        } else {
            left = true;
        }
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
