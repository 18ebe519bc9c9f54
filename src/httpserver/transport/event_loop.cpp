#include "httpserver/transport/event_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include "httpserver/transport/collected_reply.h"
#include "httpserver/transport/server_thread.h"

namespace dirserve::http {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kLoopStack = 4 * 1024 * 1024;
#else
// The deepest path measured, the first load of the media-type tables with
// its 64 KiB read buffer, touches about 56 KiB; a request otherwise about 12,
// and reading a request body or a closing connection's input 16 more.
constexpr std::size_t kLoopStack = 256 * 1024;
#endif

} // namespace

// A reply produced away from the loop, on the work pool.
struct EventLoop::ReplyJob final : LoopJob, PoolJob {
    ReplyJob(std::unique_ptr<ReplyWork> w, const HeaderMap& headers, EventLoop& loop, Connection& c)
        : LoopJob(loop, c), work(std::move(w)), reply(headers) {}
    void run() override {
        try {
            work->run(reply);
        } catch (...) {
            failed = true; // the connection ends without a reply
        }
        work.reset();
    }
    void finished(std::unique_ptr<PoolJob> self) override {
        handBack(std::unique_ptr<LoopJob>(static_cast<ReplyJob*>(self.release())));
    }
    ConnectionWait resume(TurnRunner& turns, ConnectionHost& host) override {
        Connection& c = connection();
        return turns.complete(c, c.fd.get(), host, failed ? nullptr : &reply);
    }

    std::unique_ptr<ReplyWork> work;
    CollectedReply reply;
    bool failed = false;
};

EventLoop::EventLoop(Handler& handler, const DiagnosticLog& log, ConnectionTable& table,
                     WorkPool& pool, BodySenders& senders, const std::atomic<bool>& shuttingDown,
                     const std::atomic<bool>& destroying)
    : table_(table), pool_(pool), senders_(senders), shuttingDown_(shuttingDown),
      destroying_(destroying), turns_(handler, log) {}

// Jobs handed back and never resumed go with the loop.
EventLoop::~EventLoop() {
    while (done_ != nullptr) {
        std::unique_ptr<LoopJob> job(std::exchange(done_, done_->nextDone));
    }
}

bool EventLoop::open(int wakeFd) {
    epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    doneEvent_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    epoll_event doneEv{};
    doneEv.events = EPOLLIN;
    doneEv.data.ptr = this;
    return epoll_ && doneEvent_ && ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wakeFd, &ev) == 0 &&
           ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, doneEvent_.get(), &doneEv) == 0;
}

bool EventLoop::start() {
    started_ = startServerThread(thread_, &EventLoop::runThread, this, kLoopStack);
    return started_;
}

void EventLoop::join() {
    if (started_) {
        ::pthread_join(thread_, nullptr);
    }
}

bool EventLoop::adopt(Connection& c) {
    c.interest = EPOLLIN;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &c;
    int sock = c.fd.get();
    // Once registered the loop owns it: c is not touched again here.
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, sock, &ev) == 0;
}

bool EventLoop::enter(Connection& conn, Lifecycle to) {
    return table_.enter(conn, to);
}

void EventLoop::sendingLong(Connection& conn, bool on) {
    if (conn.sendingLong() != on) {
        longBodies_ += on ? 1 : -1;
    }
    table_.sendingLong(conn, on);
}

bool EventLoop::shuttingDown() const {
    return shuttingDown_.load();
}

void* EventLoop::runThread(void* arg) {
    static_cast<EventLoop*>(arg)->run();
    return nullptr;
}

// While connections wait to be served again, the set is only polled, so that
// the connections that turned ready meanwhile are served in between. While a
// long body is being sent, by this loop or by a body sender, the loop does
// not look before it sleeps: sending one keeps CPUs busy, which a looking
// loop would take from it and from the other loops. With 4 curl downloads of
// a 4 GiB file not in memory beside wrk's 1 KiB requests, the requests' p99
// was 6.4 ms looking and 2.8 ms not, and the downloads 8.7 against 10.3 GB/s.
void EventLoop::run() {
    while (!destroying_.load()) {
        int timeout = again_.size() != 0 ? 0 : nextTimeout();
        activity_.waiting(passes_);
        bool mayLook = longBodies_ == 0 && !senders_.sending();
        int n = wait_.wait(epoll_.get(), events_, kBatch, timeout, mayLook);
        ++passes_;
        activity_.awake(passes_);
        batchEnd_ = std::max(n, 0);
        for (batchPos_ = 0; batchPos_ < batchEnd_ && !destroying_.load(); ++batchPos_) {
            void* ptr = events_[batchPos_].data.ptr;
            if (ptr == this) {
                completeJobs();
            } else if (ptr != nullptr) {
                auto* c = static_cast<Connection*>(ptr);
                // One that had more to do is served from the list, once a
                // pass, whatever its socket says meanwhile.
                if (!c->again.linked) {
                    serveReady(c);
                }
            }
        }
        batchEnd_ = 0;
        expireDeadlines();
        if (again_.front() != nullptr) {
            serveAgain();
        }
    }
}

namespace {

std::uint32_t eventsFor(ConnectionWait::Interest interest) {
    switch (interest) {
    case ConnectionWait::Interest::none:
        break;
    case ConnectionWait::Interest::readable:
        return EPOLLIN;
    case ConnectionWait::Interest::writable:
        return EPOLLOUT;
    }
    return 0;
}

// How a connection stands with its loop: what its socket is watched for,
// whether it waits in the list of those served again at once, and its place
// in the deadline list (the deadline counts only with it).
struct Registration {
    std::uint32_t events;
    bool again;
    bool hasDeadline;
    std::chrono::steady_clock::time_point deadline;

    friend bool operator==(const Registration& a, const Registration& b) {
        return a.events == b.events && a.again == b.again && a.hasDeadline == b.hasDeadline &&
               (!a.hasDeadline || a.deadline == b.deadline);
    }
};

Registration registrationOf(const Connection& c) {
    return {c.interest, c.again.linked, c.timer.linked, c.deadline};
}

// What a wait that the loop serves itself (no work elsewhere, no close)
// registers the connection for.
Registration registrationFor(const ConnectionWait& wait) {
    return {eventsFor(wait.interest), wait.again, wait.hasDeadline, wait.deadline};
}

} // namespace

// Registers what the connection waits for next, or closes it. Most turns end
// waiting as the connection is registered already: nothing changes then.
inline void EventLoop::apply(Connection* c, const ConnectionWait& wait) {
    if (pending_ == nullptr && !wait.closed && !wait.sendAway &&
        registrationFor(wait) == registrationOf(*c)) {
        return;
    }
    change(c, wait);
}

// Serves a connection whose socket is ready, as far as it goes without
// waiting.
void EventLoop::serveReady(Connection* c) {
    if (c->lifecycle.load() == Lifecycle::cut) {
        closeConnection(c);
        return;
    }
    ConnectionWait wait;
    wait.closed = true;
    try {
        wait = turns_.resume(*c, c->fd.get(), *this);
    } catch (...) {
        // Out of memory while serving: this connection ends, the server goes on.
    }
    apply(c, wait);
}

// Serves once, in the order they asked, the connections that had more to do
// at once when served in an earlier pass; those that asked in this pass, and
// those that ask again now, wait for the next.
void EventLoop::serveAgain() {
    while (again_.front() != nullptr && again_.front()->againPass < passes_ &&
           !destroying_.load()) {
        Connection* c = again_.front();
        again_.remove(c);
        serveReady(c);
    }
}

void EventLoop::runElsewhere(Connection& conn, std::unique_ptr<ReplyWork> work,
                             const HeaderMap& headers) {
    // Started once the turn has ended and the connection is out of the set.
    pending_ = std::make_unique<ReplyJob>(std::move(work), headers, *this, conn);
}

// Work goes to the pool. When no thread can take it, it is done here, and
// comes back like any other.
void EventLoop::startWork(std::unique_ptr<ReplyJob> job) {
    std::unique_ptr<PoolJob> handed = std::move(job);
    if (!pool_.submit(handed)) {
        handed->run();
        PoolJob* done = handed.get();
        done->finished(std::move(handed));
    }
}

// A long body goes to the senders. When none can take it, one turn of it is
// sent here, and it comes back like any other.
void EventLoop::startSending(std::unique_ptr<LongBody> body) {
    std::unique_ptr<AwayBody> handed = std::move(body);
    if (!senders_.take(handed)) {
        handed->send();
        AwayBody* done = handed.get();
        done->finished(std::move(handed));
    }
}

// Links the job into the list by its own link, so that handing back needs no
// memory.
void EventLoop::post(std::unique_ptr<LoopJob> job) noexcept {
    {
        std::lock_guard lock(doneMu_);
        job->nextDone = done_;
        done_ = job.release();
    }
    std::uint64_t one = 1;
    (void)!::write(doneEvent_.get(), &one, sizeof one);
}

// Resumes the connections whose work elsewhere is done.
void EventLoop::completeJobs() {
    std::uint64_t count;
    (void)!::read(doneEvent_.get(), &count, sizeof count);
    LoopJob* last = nullptr;
    {
        std::lock_guard lock(doneMu_);
        last = std::exchange(done_, nullptr);
    }
    // Posted last first: turned round, they are resumed in the order they
    // came back.
    LoopJob* first = nullptr;
    while (last != nullptr) {
        first = std::exchange(last, std::exchange(last->nextDone, first));
    }
    while (first != nullptr) {
        std::unique_ptr<LoopJob> job(std::exchange(first, first->nextDone));
        Connection* c = &job->connection();
        ConnectionWait wait;
        wait.closed = true;
        try {
            wait = job->resume(turns_, *this);
        } catch (...) {
            // Out of memory while sending: this connection ends.
        }
        job.reset();
        apply(c, wait);
    }
}

void EventLoop::change(Connection* c, const ConnectionWait& wait) {
    // Work the turn asked for elsewhere starts only below, once the
    // connection waits for nothing here.
    std::unique_ptr<ReplyJob> work = std::move(pending_);
    if (wait.closed) {
        closeConnection(c);
        return;
    }
    std::unique_ptr<LongBody> body;
    if (work == nullptr && wait.sendAway) {
        body = turns_.handOverLongBody(*c, c->fd.get(), *this);
        if (body == nullptr) {
            closeConnection(c); // out of memory: this connection ends, the loop goes on
            return;
        }
    }
    std::uint32_t events = work != nullptr || body != nullptr ? 0 : eventsFor(wait.interest);
    if (events != c->interest) {
        epoll_event ev{};
        ev.events = events;
        ev.data.ptr = c;
        int rc = 0;
        if (events == 0) {
            rc = ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c->fd.get(), nullptr);
        } else {
            rc = ::epoll_ctl(epoll_.get(), c->interest == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD,
                             c->fd.get(), &ev);
        }
        if (rc != 0) {
            closeConnection(c);
            return;
        }
        c->interest = events;
    }
    if (wait.hasDeadline) {
        setDeadline(c, wait);
    } else {
        deadlines_.remove(c);
    }
    if (wait.again) {
        if (!c->again.linked) {
            c->againPass = passes_;
            again_.append(c);
        }
    } else {
        again_.remove(c);
    }
    if (work != nullptr) {
        startWork(std::move(work));
    } else if (body != nullptr) {
        startSending(std::move(body));
    }
}

// The list is kept in deadline order. Deadlines are all the same time
// ahead today, so a new one belongs at the end and costs one look.
void EventLoop::setDeadline(Connection* c, const ConnectionWait& wait) {
    if (c->timer.linked && c->deadline == wait.deadline) {
        return;
    }
    deadlines_.remove(c);
    c->deadline = wait.deadline;
    deadlines_.insertInOrder(
        c, [](const Connection* a, const Connection* b) { return a->deadline > b->deadline; });
}

int EventLoop::nextTimeout() const {
    if (deadlines_.front() == nullptr) {
        return -1;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadlines_.front()->deadline -
                                                             std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

void EventLoop::expireDeadlines() {
    if (deadlines_.front() == nullptr) {
        return; // the clock is read only when some connection has a deadline
    }
    auto now = std::chrono::steady_clock::now();
    while (deadlines_.front() != nullptr && deadlines_.front()->deadline <= now) {
        Connection* c = deadlines_.front();
        deadlines_.remove(c);
        apply(c, turns_.expire(*c));
    }
}

void EventLoop::closeConnection(Connection* c) {
    if (c->sendingLong()) {
        --longBodies_;
    }
    std::unique_ptr<Connection> record = table_.remove(*c);
    deadlines_.remove(c);
    again_.remove(c);
    // A completion closes a connection other than the one whose event is
    // being served: the rest of the batch must not name it any more (a null
    // event, as the wake-up's, is passed over).
    for (int i = batchPos_ + 1; i < batchEnd_; ++i) {
        if (events_[i].data.ptr == c) {
            events_[i].data.ptr = nullptr;
        }
    }
    // Taken out of the set explicitly: a registration outlives close(2) while
    // any other copy of the descriptor exists (a child between fork and exec).
    if (c->interest != 0) {
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c->fd.get(), nullptr);
    }
    // Closed only once nobody else can reach the descriptor.
    record.reset();
    turns_.trimBuffers();
}

} // namespace dirserve::http
