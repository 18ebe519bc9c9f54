// What becomes of a connection once a reply is out: a pure decision over
// what the framing decided, what the sending found and what the client did.
// Nothing here reads or writes a socket.
#pragma once

namespace dirserve::http {

enum class CloseVerdict {
    keepAlive,      // wait for the next request
    closeNow,       // close at once: nothing more can come, or nothing more matters
    lingerDraining, // stop sending, read and drop what arrives for a while, then close
    closeSilently,  // stop sending, wait a while without reading, then close
};

// What the verdict goes by.
struct AfterReplyFacts {
    // The framing closes the connection after the reply (see FramingDecision).
    bool close = false;
    // And stops sending first because unread request bytes may still arrive
    // (FramingDecision::closeSilently), or the reply was the one to a head
    // too large.
    bool closeSilently = false;
    // The body sent is shorter or longer than its declared length.
    bool lengthWrong = false;
    // The client asked for the close ("close" on HTTP/1.1, no "keep-alive"
    // on HTTP/1.0): it sends nothing more.
    bool clientDone = false;
    // Input from the client is left, received or waiting in the socket (only
    // looked at when the client asked for the close).
    bool inputLeft = false;
};

CloseVerdict closeVerdict(const AfterReplyFacts& facts);

} // namespace dirserve::http
