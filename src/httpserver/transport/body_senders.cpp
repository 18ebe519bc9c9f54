#include "httpserver/transport/body_senders.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "httpserver/transport/server_thread.h"

namespace dirserve::http {

namespace {

constexpr std::size_t kSenderStack = 1024 * 1024;
// A sender with no bodies for this long ends its thread and closes its
// descriptors; the next body starts another.
constexpr int kIdleMs = 1000;
// Readiness events taken from the epoll set at once.
constexpr int kBatch = 64;

} // namespace

// One sending thread with its epoll set. Bodies arrive through a handed
// list and an eventfd; each is registered edge-triggered for writability,
// so that a full socket wakes the thread once it drains, and a body whose
// turn's budget ran out is served again after the others, once a pass.
class BodySenders::Sender {
  public:
    explicit Sender(BodySenders& owner) : owner_(owner) {}

    bool open() {
        epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
        wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = nullptr;
        return epoll_ && wake_ && ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) == 0;
    }

    bool start() {
        started_ = startServerThread(thread_, &Sender::runThread, this, kSenderStack);
        return started_;
    }

    // Under the senders' lock: how many bodies it has, and whether its
    // thread has ended for want of them (it takes none then).
    int load = 0;
    bool retired = false;
    std::atomic<bool> stopping{false};

    // Any thread. Takes body only once there is room for it: should making
    // room fail, body is left as it was.
    void hand(std::unique_ptr<AwayBody>& body) {
        {
            std::lock_guard lock(mu_);
            handed_.reserve(handed_.size() + 1);
            handed_.push_back(std::move(body));
        }
        std::uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
    }

    // Bodies handed back since load was last brought up to date.
    std::atomic<int> ended{0};

    // Under the senders' lock: asks the thread to end.
    void stop() {
        stopping = true;
        if (!retired) {
            std::uint64_t one = 1;
            (void)!::write(wake_.get(), &one, sizeof one);
        }
    }

    // Once stop has been called, or once it has retired: waits for the
    // thread.
    void join() {
        if (started_) {
            ::pthread_join(thread_, nullptr);
            started_ = false;
        }
    }

  private:
    static void* runThread(void* arg) {
        static_cast<Sender*>(arg)->run();
        return nullptr;
    }

    // With no bodies left, the thread ends (it touches nothing once this
    // returns) and the descriptors are closed; the next body taken sets the
    // retired sender aside, and a sender's thread joins it (see
    // joinRetired), or the senders do as they stop.
    bool retire() {
        std::lock_guard lock(owner_.mu_);
        load -= ended.exchange(0);
        if (load > 0 || stopping.load() || owner_.keep_) {
            return false;
        }
        retired = true;
        epoll_.reset();
        wake_.reset();
        return true;
    }

    bool waiting(const AwayBody* b) const {
        return std::find(due_.begin(), due_.end(), b) != due_.end() ||
               std::find(again_.begin(), again_.end(), b) != again_.end();
    }

    void run() {
        while (!stopping.load()) {
            // Those that asked in earlier passes are served after this
            // pass's ready ones; those that ask now wait for the next.
            due_.swap(again_);
            int timeout = !due_.empty() ? 0 : bodies_.empty() ? kIdleMs : -1;
            int n = ::epoll_wait(epoll_.get(), events_, kBatch, timeout);
            if (n == 0 && timeout == kIdleMs && retire()) {
                return;
            }
            end_ = std::max(n, 0);
            for (pos_ = 0; pos_ < end_ && !stopping.load(); ++pos_) {
                void* ptr = events_[pos_].data.ptr;
                if (ptr == nullptr) {
                    takeHanded();
                } else if (ptr != this && !waiting(static_cast<AwayBody*>(ptr))) {
                    serve(static_cast<AwayBody*>(ptr));
                }
            }
            end_ = 0;
            std::vector<AwayBody*> due;
            due.swap(due_);
            for (AwayBody* b : due) {
                if (stopping.load()) {
                    break;
                }
                serve(b);
            }
        }
    }

    void takeHanded() {
        owner_.joinRetired();
        std::uint64_t count;
        (void)!::read(wake_.get(), &count, sizeof count);
        std::vector<std::unique_ptr<AwayBody>> handed;
        {
            std::lock_guard lock(mu_);
            handed.swap(handed_);
        }
        for (std::unique_ptr<AwayBody>& body : handed) {
            AwayBody* b = body.get();
            try {
                bodies_.reserve(bodies_.size() + 1);
            } catch (...) {
                // Out of memory: it goes back to its loop unsent, which
                // hands it on again once its socket is writable.
                ended.fetch_add(1);
                owner_.sending_.fetch_sub(1, std::memory_order_relaxed);
                b->finished(std::move(body));
                continue;
            }
            bodies_.push_back(std::move(body));
            // Registering a socket that is writable already reports it at
            // once: the first turn comes with the next wait.
            epoll_event ev{};
            ev.events = EPOLLOUT | EPOLLET;
            ev.data.ptr = b;
            if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, b->socket(), &ev) != 0) {
                end(b, false);
            }
        }
    }

    void serve(AwayBody* b) {
        switch (b->send()) {
        case AwayBody::Step::writable:
            break; // the drained socket's edge wakes it
        case AwayBody::Step::again:
            again_.push_back(b);
            break;
        case AwayBody::Step::over:
            end(b, true);
            break;
        }
    }

    // The body goes back to its loop.
    void end(AwayBody* b, bool registered) {
        if (registered) {
            ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, b->socket(), nullptr);
        }
        // The rest of the batch must not name it any more (an event naming
        // the sender itself is passed over).
        for (int i = pos_ + 1; i < end_; ++i) {
            if (events_[i].data.ptr == b) {
                events_[i].data.ptr = this;
            }
        }
        std::erase(again_, b);
        std::erase(due_, b);
        auto it = std::find_if(bodies_.begin(), bodies_.end(),
                               [b](const std::unique_ptr<AwayBody>& p) { return p.get() == b; });
        std::unique_ptr<AwayBody> body = std::move(*it);
        bodies_.erase(it);
        ended.fetch_add(1);
        owner_.sending_.fetch_sub(1, std::memory_order_relaxed);
        b->finished(std::move(body));
    }

    BodySenders& owner_;
    UniqueFd epoll_;
    UniqueFd wake_; // readable while bodies wait in handed_, or to stop
    pthread_t thread_{};
    bool started_ = false;
    std::mutex mu_;
    std::vector<std::unique_ptr<AwayBody>> handed_; // under mu_

    // Only the thread uses what follows.
    std::vector<std::unique_ptr<AwayBody>> bodies_;
    std::vector<AwayBody*> again_; // asked in this pass
    std::vector<AwayBody*> due_;   // asked in the last pass, served in this one
    epoll_event events_[kBatch];
    int pos_ = 0;
    int end_ = 0;
};

BodySenders::BodySenders(int maxThreads) : maxThreads_(maxThreads) {}

BodySenders::~BodySenders() {
    std::vector<std::unique_ptr<Sender>> senders;
    {
        std::lock_guard lock(mu_);
        for (auto& s : senders_) {
            s->stop();
        }
        senders.swap(senders_);
        for (auto& s : retired_) {
            senders.push_back(std::move(s));
        }
        retired_.clear();
    }
    for (auto& s : senders) {
        s->join();
    }
    senders.clear(); // with them the bodies still being sent
}

// Retired senders take no more bodies: they wait in retired_ to be joined
// where waiting is allowed (see joinRetired). One that cannot be moved there
// for want of memory stays, passed over, until the next time.
void BodySenders::setRetiredAsideLocked() {
    for (auto& s : senders_) {
        if (s->retired) {
            try {
                retired_.push_back(std::move(s)); // s stays as it was if this throws
            } catch (...) {
                break;
            }
        }
    }
    std::erase(senders_, nullptr);
}

// A retired sender's thread is ending or has ended, but a join still waits
// for it to be given a CPU once more: it is done on a sender's thread or as
// the senders stop, never on a loop.
void BodySenders::joinRetired() {
    std::vector<std::unique_ptr<Sender>> retired;
    {
        std::lock_guard lock(mu_);
        retired.swap(retired_);
    }
    for (auto& s : retired) {
        s->join();
    }
}

void BodySenders::keepThreads() {
    {
        std::lock_guard lock(mu_);
        keep_ = true;
        setRetiredAsideLocked();
    }
    joinRetired();
}

bool BodySenders::take(std::unique_ptr<AwayBody>& body) noexcept {
    try {
        return takeOrThrow(body);
    } catch (...) {
        return false; // out of memory or threads: body stays with the caller
    }
}

bool BodySenders::takeOrThrow(std::unique_ptr<AwayBody>& body) {
    std::lock_guard lock(mu_);
    setRetiredAsideLocked();
    Sender* fewest = nullptr;
    for (auto& s : senders_) {
        if (s->retired) {
            continue; // left in place when there was no room to set it aside
        }
        // What has gone back since no longer counts.
        s->load -= s->ended.exchange(0);
        if (fewest == nullptr || s->load < fewest->load) {
            fewest = s.get();
        }
    }
    if ((fewest == nullptr || fewest->load > 0) &&
        static_cast<int>(senders_.size()) < maxThreads_) {
        // Room for it first, so that a thread once started is kept.
        senders_.reserve(senders_.size() + 1);
        auto fresh = std::make_unique<Sender>(*this);
        if (fresh->open() && fresh->start()) {
            fewest = fresh.get();
            senders_.push_back(std::move(fresh));
        }
    }
    if (fewest == nullptr) {
        return false;
    }
    fewest->hand(body);
    // Counted once handed, since handing it on may throw. Its sender may
    // hand it back first, and the count be below zero for that moment.
    sending_.fetch_add(1, std::memory_order_relaxed);
    ++fewest->load;
    return true;
}

} // namespace dirserve::http
