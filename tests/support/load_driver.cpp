/*
 * Plays many HTTP clients at once against a server on loopback and counts how their requests end.
 * runLoad deals connection numbers out to threads, each running a Worker whose epoll loop opens
 * connections, sends the plan's requests and passes received bytes to parseReply. A connection has
 * one request under way at a time; the complete reply triggers the next. Counters stay private to
 * a worker until its thread is joined. The functions at the end make reproducible content and
 * check multipart replies against the original bytes.
 */
#include "support/load_driver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/unique_fd.h"

namespace dirserve::testing {

namespace {

std::string lowerCopy(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

bool parseDecimal(std::string_view s, std::uint64_t& out) {
    // At most 18 digits stay below 10^18 and fit 64 bits, so the loop needs no overflow check.
    // Signs and spaces are refused as non-digits.
    if (s.empty() || s.size() > 18) {
        return false;
    }
    out = 0;
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
        out = out * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

bool parseHex(std::string_view s, std::uint64_t& out) {
    // 15 hex digits are 60 bits, so the value cannot overflow.
    if (s.empty() || s.size() > 15) {
        return false;
    }
    out = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            return false;
        }
        out = out * 16 + static_cast<std::uint64_t>(d);
    }
    return true;
}

} // namespace

// Keeps no state between calls: parsing starts again at the front of bytes, and out is usable only
// when the result is complete. consumed then tells the caller how much to drop, while needAtLeast
// is the smallest size worth another attempt. atEof matters only for a body without a length.
ReplyParse parseReply(std::string_view bytes, bool headRequest, bool atEof, Response& out) {
    ReplyParse result;
    std::size_t headEnd = bytes.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) {
        // Over 1 MiB without the empty line that ends a head is given up as malformed, so a stream
        // that never ends its head does not keep the caller collecting.
        result.kind = bytes.size() > (1u << 20) ? ReplyParse::malformed : ReplyParse::incomplete;
        result.needAtLeast = bytes.size() + 1;
        return result;
    }
    out = Response{};
    out.head = std::string(bytes.substr(0, headEnd + 4));
    std::string_view head = bytes.substr(0, headEnd);
    std::size_t lineEnd = head.find("\r\n");
    out.statusLine = std::string(head.substr(0, lineEnd));
    // The size test comes first because it makes index 8 and the code at index 9 valid to read.
    if (out.statusLine.size() < 12 || out.statusLine.compare(0, 7, "HTTP/1.") != 0 ||
        out.statusLine[8] != ' ') {
        result.kind = ReplyParse::malformed;
        return result;
    }
    out.status = std::atoi(out.statusLine.c_str() + 9);
    // The closing CR LF CR LF is not part of head, so a status line without headers has no line
    // end here and the loop is skipped.
    std::size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string_view::npos) {
            // For the same reason the last header line runs to the end of head.
            end = head.size();
        }
        std::string_view line = head.substr(pos, end - pos);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            result.kind = ReplyParse::malformed;
            return result;
        }
        out.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(trim(line.substr(colon + 1))));
        pos = end + 2;
    }
    std::size_t bodyStart = headEnd + 4;
    bool noBody = headRequest || out.status == 204 || out.status == 304 ||
                  (out.status >= 100 && out.status < 200);
    if (noBody) {
        result.kind = ReplyParse::complete;
        // Only the head belongs to this reply; bytes behind it start the next one.
        result.consumed = bodyStart;
        return result;
    }
    auto te = out.header("Transfer-Encoding");
    auto cl = out.header("Content-Length");
    if (te) {
        // Another coding would leave the end of the body unknown, so it is refused rather than
        // guessed.
        if (lowerCopy(*te) != "chunked") {
            result.kind = ReplyParse::malformed;
            return result;
        }
        out.chunked = true;
        std::size_t at = bodyStart;
        for (;;) {
            std::size_t eol = bytes.find("\r\n", at);
            if (eol == std::string_view::npos) {
                result.needAtLeast = bytes.size() + 1;
                return result;
            }
            std::string_view sizeText = bytes.substr(at, eol - at);
            // Drops a chunk extension: "1a;x=y" becomes "1a", which is 26 bytes. Without a
            // semicolon find returns npos and the whole text stays.
            sizeText = sizeText.substr(0, sizeText.find(';'));
            std::uint64_t size;
            if (!parseHex(sizeText, size)) {
                result.kind = ReplyParse::malformed;
                return result;
            }
            if (size == 0) {
                // Trailer lines until the empty line.
                std::size_t t = eol + 2;
                for (;;) {
                    std::size_t e = bytes.find("\r\n", t);
                    if (e == std::string_view::npos) {
                        result.needAtLeast = bytes.size() + 1;
                        return result;
                    }
                    // An empty line ends the trailers. For "0\r\n\r\n" at offset 0, eol is 1 and
                    // both t and e are 3, so consumed is 5.
                    if (e == t) {
                        result.kind = ReplyParse::complete;
                        result.consumed = e + 2;
                        return result;
                    }
                    t = e + 2;
                }
            }
            // With eol at 101 and size 5, the data fills 103 to 107, dataEnd is 108, and 110 bytes
            // are needed with the closing CR LF.
            std::size_t dataEnd = eol + 2 + static_cast<std::size_t>(size);
            if (bytes.size() < dataEnd + 2) {
                result.needAtLeast = dataEnd + 2;
                return result;
            }
            if (bytes.substr(dataEnd, 2) != "\r\n") {
                result.kind = ReplyParse::malformed;
                return result;
            }
            out.body.append(bytes.substr(eol + 2, static_cast<std::size_t>(size)));
            at = dataEnd + 2;
        }
    }
    if (cl) {
        std::uint64_t length;
        if (!parseDecimal(*cl, length)) {
            result.kind = ReplyParse::malformed;
            return result;
        }
        std::size_t total = bodyStart + static_cast<std::size_t>(length);
        if (bytes.size() < total) {
            result.needAtLeast = total;
            return result;
        }
        out.body = std::string(bytes.substr(bodyStart, static_cast<std::size_t>(length)));
        result.kind = ReplyParse::complete;
        result.consumed = total;
        return result;
    }
    // No length: the body runs to the end of the stream.
    if (!atEof) {
        // Until the stream ends, whatever arrives still belongs to this body.
        result.needAtLeast = bytes.size() + 1;
        return result;
    }
    out.body = std::string(bytes.substr(bodyStart));
    result.kind = ReplyParse::complete;
    result.consumed = bytes.size();
    return result;
}

namespace {

// State of one client connection. It first waits for connect, then alternates between sending out
// from outPos and collecting the reply in in.
struct Conn {
    int index = 0;
    // Counts the replies completed so far, which makes it the number of the request now under way.
    int seq = 0;
    UniqueFd fd;
    bool connecting = true;
    std::string out;
    std::size_t outPos = 0;
    std::string in;
    // parseReply is not called again until in has this many bytes; 0 means try at once.
    std::size_t need = 0;
    // Set by finish. The object lives on until run erases it after the current batch of events.
    bool done = false;
    Exchange current;
};

// One set per worker, so counting needs no atomics; runLoad adds the sets up after joining the
// threads.
struct Counters {
    std::uint64_t requests = 0, wrong = 0, connectFailures = 0, closedByServer = 0, cut = 0,
                  unfinished = 0, bodyBytes = 0;
};

// Runs one thread's share of the connections on its own epoll instance. The plan is the only
// object it shares with other workers.
class Worker {
  public:
    Worker(int port, const LoadPlan& plan, std::vector<int> conns,
           std::chrono::steady_clock::time_point deadline)
        : port_(port), plan_(plan), pending_(conns.begin(), conns.end()), deadline_(deadline) {}

    Counters run() {
        epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
        std::vector<epoll_event> events(256);
        for (;;) {
            // Limits how many connects are pending at once. A start that fails at once leaves
            // connecting_ unchanged, so the loop goes on to the next number; a failed one is not
            // retried.
            while (!pending_.empty() && connecting_ < plan_.maxConnecting && !stopped()) {
                start(pending_.front());
                pending_.pop_front();
            }
            if (live_.empty() && (pending_.empty() || stopped())) {
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline_) {
                // At the deadline, open connections and those never started count as unfinished.
                // After a stop request the unstarted ones are left out, since they were no longer
                // meant to run.
                counters_.unfinished += live_.size() + (stopped() ? 0 : pending_.size());
                break;
            }
            // The 20 ms limit makes the loop look at the deadline and the stop flag even when no
            // socket is active.
            int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), 20);
            for (int i = 0; i < n; ++i) {
                auto it = live_.find(events[static_cast<std::size_t>(i)].data.fd);
                if (it != live_.end()) {
                    handle(*it->second, events[static_cast<std::size_t>(i)].events);
                }
            }
            // Erasing destroys the Conn, and handle and receive still use their reference after
            // finish, so it waits until the batch is done. It also comes before new connections
            // start, because a closed descriptor's number can be reused as a key.
            for (int fd : finished_) {
                live_.erase(fd);
            }
            finished_.clear();
        }
        live_.clear();
        return counters_;
    }

  private:
    bool stopped() const { return plan_.stop != nullptr && plan_.stop->load(); }

    void start(int index) {
        auto c = std::make_unique<Conn>();
        c->index = index;
        c->fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!c->fd) {
            ++counters_.connectFailures;
            return;
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int rc = ::connect(c->fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // A non-blocking connect normally reports EINPROGRESS, and handle learns the outcome
        // later. One that succeeds at once takes the same path, as its socket is writable right
        // away.
        if (rc != 0 && errno != EINPROGRESS) {
            ++counters_.connectFailures;
            return;
        }
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
        // The descriptor is also the key in live_, which is how run gets from an event to its
        // connection.
        ev.data.fd = c->fd.get();
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, c->fd.get(), &ev);
        ++connecting_;
        int fd = c->fd.get();
        live_.emplace(fd, std::move(c));
    }

    // Only marks and queues the connection, so callers may still read c afterwards. The done test
    // keeps a second call from queueing it twice.
    void finish(Conn& c) {
        if (c.done) {
            return;
        }
        c.done = true;
        if (c.connecting) {
            --connecting_;
        }
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
        finished_.push_back(c.fd.get());
    }

    void setInterest(Conn& c, bool wantWrite) {
        epoll_event ev{};
        // Write events are requested only while bytes are unsent. An idle socket is nearly always
        // writable and would wake epoll_wait in every round.
        ev.events = EPOLLIN | EPOLLRDHUP | (wantWrite ? EPOLLOUT : 0u);
        ev.data.fd = c.fd.get();
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.fd.get(), &ev);
    }

    // Sends the next request, or ends the connection when the plan is done.
    void next(Conn& c) {
        if (c.seq >= plan_.requestsPerConnection || stopped()) {
            finish(c);
            return;
        }
        // Kept in the connection because receive needs headRequest and check of this same exchange
        // when the reply arrives.
        c.current = plan_.exchange(c.index, c.seq);
        c.out = c.current.request;
        c.outPos = 0;
        c.need = 0;
        flush(c);
    }

    void flush(Conn& c) {
        while (c.outPos < c.out.size()) {
            ssize_t n =
                ::send(c.fd.get(), c.out.data() + c.outPos, c.out.size() - c.outPos, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    // The send buffer is full. epoll reports when there is room again, and handle
                    // then resumes at outPos.
                    setInterest(c, true);
                    return;
                }
                if (errno == EINTR) {
                    continue;
                }
                // The peer is gone, so the request cannot be delivered and the connection ends.
                ++counters_.closedByServer;
                finish(c);
                return;
            }
            c.outPos += static_cast<std::size_t>(n);
        }
        setInterest(c, false);
    }

    void handle(Conn& c, std::uint32_t events) {
        if (c.connecting) {
            // Only writability, an error or a hang-up settles a pending connect.
            if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) {
                return;
            }
            // A failed connect can be reported as writable too; SO_ERROR holds the real outcome, 0
            // for success.
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(c.fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
            c.connecting = false;
            --connecting_;
            if (err != 0) {
                ++counters_.connectFailures;
                finish(c);
                return;
            }
            next(c);
            return;
        }
        if ((events & EPOLLOUT) != 0 && c.outPos < c.out.size()) {
            flush(c);
        }
        // flush may just have finished the connection, hence the done test. Hang-ups and errors go
        // to receive as well, where recv reveals them.
        if (!c.done && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
            receive(c);
        }
    }

    // Empties the socket first and parses afterwards, so replies that arrived just before a close
    // are still counted.
    void receive(Conn& c) {
        bool eof = false;
        for (;;) {
            std::size_t old = c.in.size();
            // Grows the buffer so that recv writes straight into it, then cuts it to what arrived;
            // after a 0 or an error it has its old size again.
            c.in.resize(old + 65536);
            ssize_t n = ::recv(c.fd.get(), c.in.data() + old, 65536, 0);
            c.in.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
            if (n > 0) {
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            }
            eof = true;
            break;
        }
        // At the end of the stream the loop also runs on an empty buffer, so that a close without
        // any reply gets counted.
        while (!c.in.empty() || eof) {
            // Spares parsing a large body from its start at every arrival: a 100-byte head with
            // Content-Length 1000000 sets need to 1000100.
            if (!eof && c.in.size() < c.need) {
                return;
            }
            Response r;
            ReplyParse p = parseReply(c.in, c.current.headRequest, eof, r);
            if (p.kind == ReplyParse::malformed) {
                ++counters_.wrong;
                finish(c);
                return;
            }
            if (p.kind == ReplyParse::incomplete) {
                if (eof) {
                    // A close before the first byte of a reply counts as closed by the server, one
                    // in the middle of a reply as cut.
                    ++(c.in.empty() ? counters_.closedByServer : counters_.cut);
                    finish(c);
                    return;
                }
                c.need = p.needAtLeast;
                return;
            }
            c.in.erase(0, p.consumed);
            c.need = 0;
            ++counters_.requests;
            counters_.bodyBytes += r.body.size();
            // Without a check of its own an exchange accepts any 2xx status. A complete reply that
            // fails counts under both requests and wrong, and the connection carries on.
            bool right = c.current.check ? c.current.check(r) : (r.status >= 200 && r.status < 300);
            if (!right) {
                ++counters_.wrong;
            }
            ++c.seq;
            auto connection = r.header("Connection");
            bool closing = eof || (connection && lowerCopy(*connection) == "close");
            if (closing) {
                // A close is held against the server only if the plan had more requests for this
                // connection. The connection is not reopened for them.
                if (c.seq < plan_.requestsPerConnection && !stopped()) {
                    ++counters_.closedByServer;
                }
                finish(c);
                return;
            }
            next(c);
            if (c.done) {
                return;
            }
        }
    }

    int port_;
    // A reference, so the plan must outlive the worker. All threads use it at once, so its
    // exchange function has to tolerate concurrent calls.
    const LoadPlan& plan_;
    std::deque<int> pending_;
    std::chrono::steady_clock::time_point deadline_;
    UniqueFd epoll_;
    // Owns the open connections; erasing an entry also closes its socket.
    std::unordered_map<int, std::unique_ptr<Conn>> live_;
    std::vector<int> finished_;
    // Connects not yet settled; run starts no more once this reaches plan_.maxConnecting.
    int connecting_ = 0;
    Counters counters_;
};

} // namespace

std::string LoadResult::describe() const {
    // Nine numbers of at most 20 characters plus the fixed text stay well below 400, so nothing is
    // cut off.
    char buf[400];
    std::snprintf(
        buf, sizeof buf,
        "requests=%llu errors=%llu (wrong=%llu connect=%llu closed=%llu cut=%llu "
        "unfinished=%llu) body=%lluB elapsed=%lldms",
        static_cast<unsigned long long>(requests), static_cast<unsigned long long>(errors()),
        static_cast<unsigned long long>(wrongReplies),
        static_cast<unsigned long long>(connectFailures),
        static_cast<unsigned long long>(closedByServer),
        static_cast<unsigned long long>(cutReplies), static_cast<unsigned long long>(unfinished),
        static_cast<unsigned long long>(bodyBytes), static_cast<long long>(elapsed.count()));
    return buf;
}

LoadResult runLoad(int port, const LoadPlan& plan) {
    auto started = std::chrono::steady_clock::now();
    auto deadline = started + plan.timeout;
    // Never more threads than connections, but at least one: 8 threads for 3 connections become 3.
    // With no connections the single worker ends at once.
    int threads = std::max(1, std::min(plan.threads, plan.connections));
    std::vector<std::vector<int>> shares(static_cast<std::size_t>(threads));
    for (int i = 0; i < plan.connections; ++i) {
        // Dealt out in turn: 5 connections on 2 threads give 0, 2, 4 and 1, 3.
        shares[static_cast<std::size_t>(i % threads)].push_back(i);
    }
    // Sized before the threads start and never resized, so each thread writes its own element
    // without a lock.
    std::vector<Counters> results(static_cast<std::size_t>(threads));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            Worker w(port, plan, shares[static_cast<std::size_t>(t)], deadline);
            results[static_cast<std::size_t>(t)] = w.run();
        });
    }
    // The join must come before the sums: it makes the workers' results complete and visible here,
    // and it ends their use of the local variables captured by reference.
    for (auto& th : pool) {
        th.join();
    }
    LoadResult total;
    for (const Counters& c : results) {
        total.requests += c.requests;
        total.wrongReplies += c.wrong;
        total.connectFailures += c.connectFailures;
        total.closedByServer += c.closedByServer;
        total.cutReplies += c.cut;
        total.unfinished += c.unfinished;
        total.bodyBytes += c.bodyBytes;
    }
    total.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    return total;
}

// The same size and seed give the same bytes, so a test can rebuild the expected content instead
// of storing it.
std::string patternContent(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    // A 32-bit linear congruential sequence: no short period, cheap to make.
    std::uint32_t x = 2463534242u ^ seed;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        // Takes the top byte because the low bits of such a sequence repeat quickly; the lowest
        // one has a period of at most 2.
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

// Walks the body once from front to back, expecting the parts in the order of ranges, given as
// start and length.
bool checkMultipart(const Response& reply, std::string_view content,
                    const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges) {
    if (reply.status != 206) {
        return false;
    }
    auto type = reply.header("Content-Type");
    static constexpr std::string_view kPrefix = "multipart/byteranges; boundary=";
    if (!type || type->compare(0, kPrefix.size(), kPrefix) != 0) {
        return false;
    }
    std::string boundary = type->substr(kPrefix.size());
    std::string_view body = reply.body;
    std::size_t at = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        // The CR LF in front of a later delimiter belongs to the delimiter and not to the data
        // before it; the first part has none.
        std::string delimiter = (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
        if (body.substr(at, delimiter.size()) != delimiter) {
            return false;
        }
        at += delimiter.size();
        std::size_t headEnd = body.find("\r\n\r\n", at);
        if (headEnd == std::string_view::npos) {
            return false;
        }
        auto [start, length] = ranges[i];
        // The last position is inclusive: start 0 and length 100 of 1000 bytes give "bytes
        // 0-99/1000".
        std::string expectRange = "Content-Range: bytes " + std::to_string(start) + "-" +
                                  std::to_string(start + length - 1) + "/" +
                                  std::to_string(content.size());
        if (body.substr(at, headEnd - at).find(expectRange) == std::string_view::npos) {
            return false;
        }
        at = headEnd + 4;
        if (body.substr(at, static_cast<std::size_t>(length)) !=
            content.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(length))) {
            return false;
        }
        at += static_cast<std::size_t>(length);
    }
    // Nothing but the closing delimiter may follow, so a part beyond the requested ranges fails
    // here.
    return body.substr(at) == "\r\n--" + boundary + "--\r\n";
}

bool longLoadRun() {
    const char* v = std::getenv("DIRSERVE_LOAD_LONG");
    // Only the exact value "1" turns long runs on; unset, empty or "true" leaves them off.
    return v != nullptr && std::strcmp(v, "1") == 0;
}

} // namespace dirserve::testing
