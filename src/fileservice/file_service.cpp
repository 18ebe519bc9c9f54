// Placeholder until the file service lands: every request is not found.
#include "fileservice/file_service.h"

namespace dirserve::fileservice {

FileService::FileService(std::string root) : root_(std::move(root)) {}

void FileService::serve(http::Request&, http::ResponseWriter& reply) {
    reply.headers().set("Content-Type", "text/plain; charset=utf-8");
    reply.headers().set("X-Content-Type-Options", "nosniff");
    reply.writeHeader(404);
    reply.write("404 page not found\n");
}

} // namespace dirserve::fileservice
