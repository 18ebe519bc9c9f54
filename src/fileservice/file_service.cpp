// Maps each request onto the served root and decides between a redirect, an
// error reply, a listing and file content.
#include "fileservice/file_service.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "base/result.h"
#include "base/unique_fd.h"
#include "fileservice/content_response.h"
#include "fileservice/directory_listing.h"
#include "fileservice/error_reply.h"
#include "fileservice/http_conditions.h"
#include "fileservice/open_under_root.h"
#include "fileservice/path_clean.h"

namespace dirserve::fileservice {

namespace {

constexpr std::string_view kIndexPage = "/index.html";
// Directories this size or larger (about a thousand entries on common file
// systems) take a millisecond or more to list.
constexpr off_t kLargeDirectory = 32 * 1024;

FileTime modificationTime(const struct stat& st) {
    return FileTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                    std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// Lists a large directory away from the connections' loop.
class ListingWork final : public http::ReplyWork {
  public:
    ListingWork(UniqueFd directory, const http::DiagnosticLog* log)
        : directory_(std::move(directory)), log_(log) {}

    void run(http::ResponseWriter& reply) override {
        http::Request request;
        request.log = log_;
        listDirectory(reply, request, directory_.get());
    }

  private:
    UniqueFd directory_;
    const http::DiagnosticLog* log_;
};

void replyOpenFailure(http::ResponseWriter& reply, const Error& failure) {
    ErrorReply answer = classifyOpenFailure(failure);
    replyError(reply, answer.text, answer.status, true);
}

} // namespace

// The root is cleaned once, so that every name joins it as it stands.
FileService::FileService(std::string root, std::string hostsFile)
    : root_(cleanPath(root)), localNames_(std::move(hostsFile)) {}

void FileService::serve(http::Request& request, http::ResponseWriter& reply) {
    const std::string_view host = request.header(http::RequestHeaderId::host);
    if (!localNames_.admits(host, request.indexed && request.known.hostNumeric)) {
        replyError(reply, refusalText(host), 403, true);
        return;
    }
    if (request.path.empty() || request.path.front() != '/') {
        std::string prefixed;
        prefixed.reserve(request.path.size() + 1);
        prefixed.push_back('/');
        prefixed.append(request.path);
        request.path = std::move(prefixed);
    }
    const std::string_view path = request.path;
    // Most request paths are clean already: cleaned only when not, and
    // opened as they stand.
    std::string cleanedPath;
    std::size_t lastElement = cleanPathLastElement(path);
    const bool clean = lastElement != std::string_view::npos;
    if (!clean) {
        cleanedPath = cleanPath(path);
        // The last element of a clean name: what follows its last "/".
        lastElement = cleanedPath.rfind('/') + 1;
    }
    const std::string& name = clean ? request.path : cleanedPath;

    // Sent whether or not the page exists: the canonical address of an index
    // page is its directory.
    if (path.ends_with(kIndexPage)) {
        redirectRelative(reply, request, "./");
        return;
    }

    Result<UniqueFd> opened = openCleanUnderRoot(root_, name);
    if (!opened) {
        replyOpenFailure(reply, opened.error());
        return;
    }
    UniqueFd file = std::move(opened).value();
    struct stat st; // filled by fstat, read only when it succeeded
    if (::fstat(file.get(), &st) != 0) {
        replyOpenFailure(reply, systemError("stat", errno));
        return;
    }
    const bool isDirectory = S_ISDIR(st.st_mode);
    const bool slashed = path.back() == '/';

    if (isDirectory && !slashed) {
        std::string target(lastSegment(path));
        target.push_back('/');
        redirectRelative(reply, request, target);
        return;
    }
    if (!isDirectory && slashed) {
        std::string_view segment = lastSegment(path);
        if (segment == "/" || segment == ".") {
            replyError(reply, "http: attempting to traverse a non-directory", 500, true);
            return;
        }
        std::string target = "../";
        target.append(segment);
        redirectRelative(reply, request, target);
        return;
    }

    if (!isDirectory) {
        sendContent(reply, request, std::string_view(name).substr(lastElement),
                    modificationTime(st), st.st_size, std::move(file));
        return;
    }

    // Declared after the directory's handle, so it is closed first. An index
    // page that cannot be opened or read, or that is itself a directory, is
    // no usable index page: the requested directory is listed.
    UniqueFd index;
    struct stat indexSt {};
    {
        std::string indexName = name == "/" ? std::string() : name;
        indexName.append(kIndexPage);
        Result<UniqueFd> indexOpened = openCleanUnderRoot(root_, indexName);
        if (indexOpened) {
            index = std::move(indexOpened).value();
            if (::fstat(index.get(), &indexSt) != 0 || S_ISDIR(indexSt.st_mode)) {
                index.reset();
            }
        }
    }
    if (index) {
        sendContent(reply, request, kIndexPage.substr(1), modificationTime(indexSt),
                    indexSt.st_size, std::move(index));
        return;
    }

    const FileTime modTime = settledTime(modificationTime(st), reply.replySecond());
    askBeforeReuse(reply);
    if (evaluateIfModifiedSince(request, modTime) == ConditionResult::isFalse) {
        replyNotModified(reply);
        return;
    }
    writeLastModified(reply, modTime);
    if (st.st_size >= kLargeDirectory) {
        reply.writeElsewhere(std::make_unique<ListingWork>(std::move(file), request.log));
        return;
    }
    listDirectory(reply, request, file.get());
}

void redirectRelative(http::ResponseWriter& reply, const http::Request& request,
                      std::string_view target) {
    std::string location(target);
    if (!request.rawQuery.empty()) {
        location.push_back('?');
        location.append(request.rawQuery);
    }
    reply.headers().set("Location", location);
    askBeforeReuse(reply);
    reply.writeHeader(301);
}

} // namespace dirserve::fileservice
