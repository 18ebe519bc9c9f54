// The request handler that maps request paths onto the served root: canonical
// redirects, error replies, index pages, listings and file content.
#pragma once

#include <string>
#include <string_view>

#include "httpserver/handler.h"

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

} // namespace dirserve::fileservice
