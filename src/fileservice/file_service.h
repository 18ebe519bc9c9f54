// The request handler that maps request paths onto the served root: canonical
// redirects, error replies, index pages, listings and file content.
#pragma once

#include <string>
#include <string_view>

#include "httpserver/http_server.h"

namespace dirserve::fileservice {

class FileService : public http::Handler {
  public:
    // root is the served directory, resolved against the working directory at
    // every open ("./" in the program).
    explicit FileService(std::string root = "./");
    // Answers with a redirect to the canonical address, an error reply, the
    // index page, the listing or the file's content. Gives request.path its
    // leading "/" when it lacks one.
    void serve(http::Request& request, http::ResponseWriter& reply) override;

  private:
    std::string root_;
};

// A 301 reply whose "Location" is target, followed by "?" and the request's
// raw query when it has one. No body.
void redirectRelative(http::ResponseWriter& reply, const http::Request& request,
                      std::string_view target);

// A plain-text error reply: text and a line feed as body, with status. With
// clearHeaders, "Cache-Control", "Content-Encoding", "Etag" and
// "Last-Modified" are removed first; "Content-Length" always is.
void replyError(http::ResponseWriter& reply, std::string_view text, int status, bool clearHeaders);

} // namespace dirserve::fileservice
