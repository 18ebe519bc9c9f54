// The HTTP/1.x server: the request it hands to a handler, the reply a handler
// fills, the handler interface, and the server with its listen, serve and
// shutdown operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpserver/diagnostic_log.h"
#include "httpserver/result.h"

namespace dirserve::http {

// One request header line as received. Both views point into the
// connection's read buffer and are valid only while the request is served.
struct HeaderField {
    std::string_view name;
    std::string_view value;
};

// ASCII case-insensitive comparison, as header names are compared.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// v without leading and trailing blanks and tabs, as header values are read.
std::string_view trimBlanks(std::string_view v);

// A request as the handler sees it. Views point into the connection's buffer
// and stay valid until the handler returns.
struct Request {
    std::string_view method;
    std::string_view target; // as received, still percent-encoded
    // The percent-decoded path of the target ("*" for the target "*", empty for
    // an absolute URL without a path). The handler may rewrite it.
    std::string path;
    // The text after the first "?" of the target, as received; empty when the
    // target has none or ends in a bare "?".
    std::string_view rawQuery;
    int versionMajor = 1;
    int versionMinor = 1;
    std::vector<HeaderField> headers;
    // Where the server's diagnostic lines go; never null while a handler runs.
    const DiagnosticLog* log = nullptr;

    // The value of the first header of that name (letter case ignored), with
    // leading and trailing blanks and tabs removed; empty when absent.
    std::string_view header(std::string_view name) const;

    bool atLeastHttp11() const {
        return versionMajor > 1 || (versionMajor == 1 && versionMinor >= 1);
    }
};

// The reply's header set. Names are given in canonical form ("Content-Type")
// and compared ignoring letter case. Storage is reused across replies.
class HeaderMap {
  public:
    struct Entry {
        std::string name;
        std::string value;
    };

    // Replaces every value of name with this one.
    void set(std::string_view name, std::string_view value);
    // Adds a further value of name.
    void add(std::string_view name, std::string_view value);
    void remove(std::string_view name);
    // The first value of name, or null when the set has none.
    const std::string* get(std::string_view name) const;
    bool has(std::string_view name) const { return get(name) != nullptr; }
    void clear() { size_ = 0; }

    const Entry* begin() const { return entries_.data(); }
    const Entry* end() const { return entries_.data() + size_; }
    std::size_t size() const { return size_; }

  private:
    Entry& append();

    std::vector<Entry> entries_;
    std::size_t size_ = 0;
};

// What a handler writes its reply to. The server frames it: status line,
// "Date", "Content-Length" or chunked, "Connection", no body for HEAD, 1xx,
// 204 and 304.
class ResponseWriter {
  public:
    virtual ~ResponseWriter() = default;

    // The headers of the reply; changes after writeHeader have no effect.
    virtual HeaderMap& headers() = 0;

    // Sends the status (and freezes the headers). Only the first call counts;
    // writing body bytes without it sends status 200.
    virtual void writeHeader(int status) = 0;

    // Appends body bytes. Returns false once the connection has failed; the
    // bytes are then dropped. Bytes may be buffered until the handler returns.
    virtual bool write(std::string_view bytes) = 0;

    // Appends length bytes of the open file fd, read from offset on (the
    // file's own position is neither used nor changed). Returns how many bytes
    // went into the body: fewer than length when the file ends early or the
    // connection fails. When the reply carries no body (HEAD, 304) the bytes
    // are counted as written without being read. Uses sendfile(2) when the
    // reply is framed by "Content-Length".
    virtual std::int64_t sendFile(int fd, std::int64_t offset, std::int64_t length) = 0;

    // Says that producing this reply takes a while (a large directory
    // listing): the connections the calling thread would serve next are handed
    // to another thread first. The default does nothing.
    virtual void beginLongWork() {}
};

// The one handler interface. serve is called once per request and may run on
// many threads at once. The thread that calls it serves other connections in
// between, and waits for the reply's socket only after handing those over:
// a handler that waits for anything else holds them up meanwhile.
class Handler {
  public:
    virtual ~Handler() = default;
    virtual void serve(Request& request, ResponseWriter& reply) = 0;
};

class ServerImpl;

// An HTTP/1.x server on one TCP listen address.
class Server {
  public:
    // address is ":" followed by the port; the handler must outlive the server.
    Server(std::string address, Handler& handler, DiagnosticLog log = DiagnosticLog());
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens the listening socket ahead of serve, so that connections are
    // queued from now on: call it when a client may connect as soon as it
    // learns the address. Returns the failure of opening the socket, which
    // the next serve returns too, or nullopt: also when a shutdown has begun,
    // in which case nothing is opened. Fails with "http: Server already
    // listening" once it has been called since the last serve, and with
    // "http: Server already serving" during serve.
    std::optional<Error> listen();

    // Serves on the socket listen opened, or opens it itself when listen was
    // not called, until shut down. Returns nullopt once a shutdown has begun
    // (at once when it began before), otherwise the failure that stopped
    // serving: opening the socket ("listen tcp :8000: bind: address already
    // in use") or a lasting accept failure ("accept tcp [::]:8000: accept4:
    // ...").
    std::optional<Error> serve();

    // Stops accepting (closing a socket listen opened that serve has not
    // taken), closes idle connections, and waits for active ones to finish
    // until the deadline. May be called from any thread, before or during
    // listen and serve. Fails with "context deadline exceeded" at the
    // deadline.
    Result<void> shutdown(std::chrono::steady_clock::time_point deadline);

  private:
    std::unique_ptr<ServerImpl> impl_;
};

} // namespace dirserve::http
