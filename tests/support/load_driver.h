// A load generator for end-to-end tests: many non-blocking keep-alive
// connections driven from a few epoll threads, each making a series of
// requests and judging every reply. Bounded in time and count.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_client.h"

namespace dirserve::testing {

// Outcome of parsing one reply at the front of a byte buffer.
struct ReplyParse {
    enum Kind { incomplete, complete, malformed } kind = incomplete;
    std::size_t consumed = 0; // bytes of the reply, when complete
    // When incomplete: the buffer size below which parsing again is pointless.
    std::size_t needAtLeast = 0;
};

// Parses the reply at the front of bytes: status line, headers, and a body
// framed by "Content-Length", chunked coding, or (atEof) the end of the
// stream. headRequest: the reply to HEAD has no body.
ReplyParse parseReply(std::string_view bytes, bool headRequest, bool atEof, Response& out);

struct Exchange {
    std::string request;
    bool headRequest = false;
    // Judges a complete reply; false counts as a wrong reply. Empty: any
    // 2xx reply is right.
    std::function<bool(const Response&)> check;
};

struct LoadPlan {
    int connections = 1;
    int requestsPerConnection = 1;
    // The exchange for request seq (from 0) of connection conn; called on the
    // driver's threads.
    std::function<Exchange(int conn, int seq)> exchange;
    int threads = 4;
    int maxConnecting = 64;                   // connection attempts in flight per thread
    std::chrono::milliseconds timeout{30000}; // for the whole run
    // Once set, no further request is sent; replies in flight are read.
    const std::atomic<bool>* stop = nullptr;
};

struct LoadResult {
    std::uint64_t requests = 0;     // complete replies read
    std::uint64_t wrongReplies = 0; // failed the check or could not be parsed
    std::uint64_t connectFailures = 0;
    std::uint64_t closedByServer = 0; // closed between replies before the plan was done
    std::uint64_t cutReplies = 0;     // closed in the middle of a reply
    std::uint64_t unfinished = 0;     // connections still busy at the timeout
    std::uint64_t bodyBytes = 0;
    std::chrono::milliseconds elapsed{0};

    std::uint64_t errors() const {
        return wrongReplies + connectFailures + closedByServer + cutReplies + unfinished;
    }
    std::string describe() const;
};

LoadResult runLoad(int port, const LoadPlan& plan);

// Content of a test file: a byte pattern that differs at every offset within
// a period longer than any test file, so misplaced bytes are caught.
std::string patternContent(std::size_t size, unsigned seed = 0);

// True when reply is a 206 multipart/byteranges reply holding exactly the
// ranges (start, length) of content, in order, each with a correct
// "Content-Range".
bool checkMultipart(const Response& reply, std::string_view content,
                    const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges);

// True when the test asks for the long form (DIRSERVE_LOAD_LONG=1).
bool longLoadRun();

} // namespace dirserve::testing
