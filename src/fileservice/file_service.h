// The request handler that maps request paths onto the served root: canonical
// redirects, error replies, index pages, listings and file content.
#pragma once

#include <string>
#include <string_view>

#include "httpserver/http_server.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace dirserve::fileservice {

class FileService : public http::Handler {
  public:
    // root is the served directory, resolved against the working directory at
    // every open ("./" in the program).
    explicit FileService(std::string root = "./");
    void serve(http::Request& request, http::ResponseWriter& reply) override;

  private:
    std::string root_;
};

// The lexically cleaned path: runs of "/" folded, "." removed, ".." removed
// with the element before it, never climbing above a leading "/", no trailing
// "/" except for "/" itself; "." for an empty result.
std::string cleanPath(std::string_view path);

// The last element of path after trailing slashes are dropped: "." for an
// empty path, "/" for a path of slashes only. Views into path or a literal.
std::string_view lastSegment(std::string_view path);

// A 301 reply whose "Location" is target, followed by "?" and the request's
// raw query when it has one. No body.
void redirectRelative(http::ResponseWriter& reply, const http::Request& request,
                      std::string_view target);

// A plain-text error reply: text and a line feed as body, with status. With
// clearHeaders, "Cache-Control", "Content-Encoding", "Etag" and
// "Last-Modified" are removed first; "Content-Length" always is.
void replyError(http::ResponseWriter& reply, std::string_view text, int status, bool clearHeaders);

// How a failed open is answered: missing (ENOENT), refused (EACCES, EPERM),
// or other (anything else, including a name that is not valid UTF-8).
enum class FailureClass { missing, refused, other };

FailureClass failureClassOf(const Error& failure);

// The status and body text for a failed open or status read.
struct ErrorReply {
    int status;
    std::string_view text;
};

ErrorReply classifyOpenFailure(const Error& failure);

// Opens cleanedName (a cleaned, rooted request name) beneath root, relative
// to the current working directory, read-only, close-on-exec and without
// blocking (a named pipe opens at once). Names that are not UTF-8 or hold a
// NUL fail with errno 0 (class other) before the file system is touched;
// other failures than missing or refused are answered as missing when some
// element of the path is not a directory.
Result<UniqueFd> openUnderRoot(std::string_view root, std::string_view cleanedName);

// True when text is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);

} // namespace dirserve::fileservice
