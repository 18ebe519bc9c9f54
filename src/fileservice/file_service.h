// The request handler that maps request paths onto the served root: canonical
// redirects, error replies, index pages, listings and file content.
#pragma once

#include <string>
#include <string_view>

#include "fileservice/local_names.h"
#include "httpserver/handler.h"

namespace dirserve::fileservice {

class FileService : public http::Handler {
  public:
    // root is the served directory, resolved against the working directory at
    // every open ("./" in the program); hostsFile lists further names of this
    // machine.
    explicit FileService(std::string root = "./", std::string hostsFile = "/etc/hosts");
    // Answers a request sent to a name that is not this machine's with 403;
    // otherwise with a redirect to the canonical address, an error reply, the
    // index page, the listing or the file's content. Gives request.path its
    // leading "/" when it lacks one. On a connections' loop it makes no call
    // that may wait on storage: a request that would is served whole on a
    // thread that may (ResponseWriter::writeElsewhere).
    void serve(http::Request& request, http::ResponseWriter& reply) override;

  private:
    // Hands the request to a thread that may wait on storage.
    void serveElsewhere(http::Request& request, http::ResponseWriter& reply);

    std::string root_;
    LocalNames localNames_;
    // The served root is on a file system whose calls may wait (see
    // fileSystemMayStall): asked once, since a mount's kind never changes
    // while the working directory is on it.
    bool rootMayStall_;
};

// A 301 reply whose "Location" is target, followed by "?" and the request's
// raw query when it has one, and that a browser asks about again before each
// use. No body.
void redirectRelative(http::ResponseWriter& reply, const http::Request& request,
                      std::string_view target);

} // namespace dirserve::fileservice
