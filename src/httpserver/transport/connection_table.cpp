#include "httpserver/transport/connection_table.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <utility>

namespace dirserve::http {

namespace {

// Connections per loop below which a loop takes new ones; see pickLoopLocked.
constexpr int kFillTo = 4;
// A loop awake in one pass for longer than this is held in a long call
// (a pass serves at most a batch of ready connections, a turn each, which
// takes well under a millisecond when nothing blocks): it gets no new
// connections while any other loop is free.
constexpr std::chrono::milliseconds kHeldAfter{30};
// New connections count as idle for the shutdown once their state is older
// than this many whole seconds, counted on a clock that setting the time of
// day does not move.
constexpr std::int64_t kNewConnectionGrace = 5;

} // namespace

std::int64_t steadySecond() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

ConnectionTable::~ConnectionTable() {
    // One at a time: freeing the head would otherwise free the whole chain
    // recursively.
    while (head_ != nullptr) {
        head_ = std::move(head_->table.next);
    }
}

void ConnectionTable::setLoopCount(int count) {
    setLoops(std::vector<const LoopActivity*>(static_cast<std::size_t>(count), nullptr));
}

void ConnectionTable::setLoops(const std::vector<const LoopActivity*>& activities,
                               int besideLoops) {
    std::lock_guard lock(mu_);
    loops_.assign(activities.size(), LoopLoad{});
    besideLoops_ = besideLoops > 0
                       ? std::min(activities.size(), static_cast<std::size_t>(besideLoops))
                       : activities.size();
    for (std::size_t i = 0; i < activities.size(); ++i) {
        loops_[i].activity = activities[i];
    }
}

Connection* ConnectionTable::add(UniqueFd fd, Arrival from,
                                 std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mu_);
    std::unique_ptr<Connection> c(shuttingDown_ ? nullptr : new (std::nothrow) Connection);
    if (c == nullptr) {
        return nullptr;
    }
    c->since = second_();
    c->loop = pickLoopLocked(from, now);
    c->fd = std::move(fd);
    ++loops_[static_cast<std::size_t>(c->loop)].connections;
    c->table.prev = nullptr;
    c->table.next = std::move(head_);
    if (c->table.next != nullptr) {
        c->table.next->table.prev = c.get();
    }
    head_ = std::move(c);
    return head_.get();
}

std::unique_ptr<Connection> ConnectionTable::remove(Connection& c) {
    std::lock_guard lock(mu_);
    std::unique_ptr<Connection>& owner = c.table.prev != nullptr ? c.table.prev->table.next : head_;
    std::unique_ptr<Connection> self = std::move(owner);
    owner = std::move(c.table.next);
    if (owner != nullptr) {
        owner->table.prev = c.table.prev;
    }
    c.table.prev = nullptr;
    LoopLoad& loop = loops_[static_cast<std::size_t>(c.loop)];
    --loop.connections;
    if (c.sendingLong_) {
        --loop.longBodies;
    }
    return self;
}

void ConnectionTable::sendingLong(Connection& c, bool on) {
    if (c.sendingLong_ == on) {
        return;
    }
    std::lock_guard lock(mu_);
    c.sendingLong_ = on;
    loops_[static_cast<std::size_t>(c.loop)].longBodies += on ? 1 : -1;
}

// Reads what the loop last published. Equal words read at two moments mean
// the loop stayed in one pass in between; a word that changed since the last
// reading was published at the earliest just after it. A loop that is awake
// and has been in its pass for longer than kHeldAfter by that count is held:
// in a call that takes long, or blocks. Read seldom, a busy loop that just
// began a pass counts as held until the next reading finds it moved on; that
// only sends a connection to another loop.
bool ConnectionTable::heldLocked(LoopLoad& loop, std::chrono::steady_clock::time_point now) {
    if (loop.activity == nullptr) {
        return false;
    }
    std::uint64_t word = loop.activity->word();
    if (word != loop.seenWord) {
        loop.seenWord = word;
        loop.seenSince = loop.seenLast;
    }
    loop.seenLast = now;
    return !LoopActivity::isWaiting(word) && now - loop.seenSince > kHeldAfter;
}

// A loop serving several busy connections takes their requests in batches
// and sleeps less, so connections are spread only when there are enough of
// them to keep several loops busy. Connections that arrive on the same CPU
// usually come from one client thread (or one receive queue): served by one
// loop, one batch answers all of them and wakes that client once. So a
// connection goes to a loop with fewer than kFillTo connections that already
// has one from its CPU; else to an empty loop; else to the first loop with
// fewer than kFillTo, or the one with the fewest. A loop that sends a long
// body copies a turn of it in every pass, which each of its other
// connections waits for: while some loop sends none, loops that do are
// passed over. A loop held in one pass (heldLocked) would leave a new
// connection unanswered for as long: while some loop is not held, held ones
// are passed over first.
//
// A client beside the server takes CPU time from its loops, and they from
// it: there, loops that wake for a few requests each lose more to sleeping
// and waking than they gain, so such connections go to the first
// besideLoops_ loops only, and to the others only when each of those is held
// or sends a long body.
int ConnectionTable::pickLoopLocked(Arrival from, std::chrono::steady_clock::time_point now) {
    const std::uint64_t bit = from.cpu >= 0 ? std::uint64_t{1} << (from.cpu % 64) : 0;
    for (LoopLoad& loop : loops_) {
        loop.held = heldLocked(loop, now);
    }
    // Of the loops before end: those not held, those of them sending no long
    // body, and those sending none, held or not.
    struct Counts {
        std::size_t free = 0;
        std::size_t freeIdle = 0;
        std::size_t idle = 0;
    };
    auto count = [this](std::size_t end) {
        Counts n;
        for (std::size_t i = 0; i < end; ++i) {
            const LoopLoad& l = loops_[i];
            n.free += l.held ? 0 : 1;
            n.freeIdle += !l.held && l.longBodies == 0 ? 1 : 0;
            n.idle += l.longBodies == 0 ? 1 : 0;
        }
        return n;
    };
    std::size_t end = from.clientBeside ? besideLoops_ : loops_.size();
    Counts n = count(end);
    if (n.freeIdle == 0 && end < loops_.size()) {
        end = loops_.size();
        n = count(end);
    }
    const bool passOverHeld = n.free > 0;
    const bool passOverBusy = passOverHeld ? n.freeIdle > 0 : n.idle > 0;
    LoopLoad* sameCpu = nullptr;
    LoopLoad* empty = nullptr;
    LoopLoad* notFull = nullptr;
    LoopLoad* fewest = nullptr;
    for (std::size_t i = 0; i < end; ++i) {
        LoopLoad* l = &loops_[i];
        if ((passOverHeld && l->held) || (passOverBusy && l->longBodies > 0)) {
            continue;
        }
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
        if (fewest == nullptr || l->connections < fewest->connections) {
            fewest = l;
        }
    }
    LoopLoad* chosen = sameCpu != nullptr   ? sameCpu
                       : empty != nullptr   ? empty
                       : notFull != nullptr ? notFull
                                            : fewest;
    chosen->arrivalCpus |= bit;
    return static_cast<int>(chosen - loops_.data());
}

bool ConnectionTable::closeIdle() {
    std::lock_guard lock(mu_);
    std::int64_t now = second_();
    bool left = false;
    for (Connection* c = head_.get(); c != nullptr; c = c->table.next.get()) {
        Lifecycle state = c->lifecycle.load();
        if (state == Lifecycle::cut || state == Lifecycle::closing) {
            // Cut already, or its reply is out: it goes on its own within the
            // linger time.
            continue;
        }
        bool idle = state == Lifecycle::idle ||
                    (state == Lifecycle::fresh && c->since < now - kNewConnectionGrace);
        // Lost to the connection turning active: it is left alone.
        idle = idle && c->lifecycle.compare_exchange_strong(state, Lifecycle::cut);
        if (idle) {
            // Makes the socket readable, which its loop answers by closing it.
            ::shutdown(c->fd.get(), SHUT_RDWR);
        } else {
            left = true;
        }
    }
    return left;
}

} // namespace dirserve::http
