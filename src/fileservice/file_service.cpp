// Maps each request onto the served root and decides between a redirect, an
// error reply, a listing and file content.
#include "fileservice/file_service.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "fileservice/content_response.h"
#include "fileservice/directory_listing.h"
#include "fileservice/error_reply.h"
#include "fileservice/http_conditions.h"
#include "fileservice/loop_storage.h"
#include "fileservice/open_under_root.h"
#include "fileservice/path_clean.h"

namespace dirserve::fileservice {

namespace {

constexpr std::string_view kIndexPage = "/index.html";

FileTime modificationTime(const struct stat& st) {
    return FileTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                    std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// Lists a directory away from the connections' loop.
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

// A request copied whole, for work that outlives the connection's buffers:
// every view of request points into storage of its own.
class RequestCopy {
  public:
    explicit RequestCopy(const http::Request& from) {
        std::size_t total = from.method.size() + from.target.size() + from.rawQuery.size();
        for (const http::HeaderField& f : from.headers) {
            total += f.name.size() + f.value.size();
        }
        for (int i = 0; i < static_cast<int>(http::RequestHeaderId::count); ++i) {
            total += from.known.value(static_cast<http::RequestHeaderId>(i)).size();
        }
        // Reserved whole, so that the views taken below stay where they point.
        text_.reserve(total);
        request_.method = keep(from.method);
        request_.target = keep(from.target);
        request_.path = from.path;
        request_.rawQuery = keep(from.rawQuery);
        request_.versionMajor = from.versionMajor;
        request_.versionMinor = from.versionMinor;
        request_.headers.reserve(from.headers.size());
        for (const http::HeaderField& f : from.headers) {
            std::string_view name = keep(f.name);
            request_.headers.push_back({name, keep(f.value)});
        }
        // Only the values found are copied: the others are left over from
        // earlier requests and may name storage given back since.
        request_.known = from.known;
        for (int i = 0; i < static_cast<int>(http::RequestHeaderId::count); ++i) {
            request_.known.values[i] =
                keep(from.known.value(static_cast<http::RequestHeaderId>(i)));
        }
        request_.indexed = from.indexed;
        request_.log = from.log;
    }
    RequestCopy(const RequestCopy&) = delete;
    RequestCopy& operator=(const RequestCopy&) = delete;

    http::Request& request() { return request_; }

  private:
    std::string_view keep(std::string_view v) {
        std::size_t at = text_.size();
        text_.append(v);
        return std::string_view(text_).substr(at, v.size());
    }

    std::string text_;
    http::Request request_;
};

// A request that would have waited on storage on a connections' loop,
// served whole on a thread that may wait.
class WaitingWork final : public http::ReplyWork {
  public:
    WaitingWork(FileService& service, const http::Request& request)
        : service_(service), copy_(request) {}

    void run(http::ResponseWriter& reply) override { service_.serve(copy_.request(), reply); }

  private:
    FileService& service_;
    RequestCopy copy_;
};

void replyOpenFailure(http::ResponseWriter& reply, const Error& failure) {
    ErrorReply answer = classifyOpenFailure(failure);
    replyError(reply, answer.text, answer.status, true);
}

} // namespace

// The root is cleaned once, so that every name joins it as it stands.
FileService::FileService(std::string root, std::string hostsFile)
    : root_(cleanPath(root)), localNames_(std::move(hostsFile)),
      rootMayStall_(fileSystemMayStall(root_.c_str())) {}

// What was set so far is dropped: the request is served again from its
// start, where waiting is allowed.
void FileService::serveElsewhere(http::Request& request, http::ResponseWriter& reply) {
    reply.headers().clear();
    reply.writeElsewhere(std::make_unique<WaitingWork>(*this, request));
}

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
    // On a loop, nothing may wait on storage (see ResponseWriter::onLoop):
    // a root on a network or user-space file system is served elsewhere
    // whole; otherwise each open is made from the kernel's caches alone,
    // and the request goes elsewhere as soon as one would wait.
    const bool onLoop = reply.onLoop();
    if (onLoop && rootMayStall_) {
        serveElsewhere(request, reply);
        return;
    }
    const OpenWay way = onLoop ? OpenWay::withoutWaiting : OpenWay::mayWait;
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

    Result<UniqueFd> opened = openCleanUnderRoot(root_, name, way);
    if (!opened) {
        if (onLoop && opened.error().errnoValue() == EWOULDBLOCK) {
            serveElsewhere(request, reply);
            return;
        }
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
        if (!sendContent(reply, request, std::string_view(name).substr(lastElement),
                         modificationTime(st), st.st_size, std::move(file))) {
            serveElsewhere(request, reply);
        }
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
        Result<UniqueFd> indexOpened = openCleanUnderRoot(root_, indexName, way);
        if (onLoop && !indexOpened && indexOpened.error().errnoValue() == EWOULDBLOCK) {
            serveElsewhere(request, reply);
            return;
        }
        if (indexOpened) {
            index = std::move(indexOpened).value();
            if (::fstat(index.get(), &indexSt) != 0 || S_ISDIR(indexSt.st_mode)) {
                index.reset();
            }
        }
    }
    if (index) {
        if (!sendContent(reply, request, kIndexPage.substr(1), modificationTime(indexSt),
                         indexSt.st_size, std::move(index))) {
            serveElsewhere(request, reply);
        }
        return;
    }

    const FileTime modTime = settledTime(modificationTime(st), reply.replySecond());
    askBeforeReuse(reply);
    if (evaluateIfModifiedSince(request, modTime) == ConditionResult::isFalse) {
        replyNotModified(reply);
        return;
    }
    writeLastModified(reply, modTime);
    // Reading a directory's entries and their status may wait on storage: a
    // loop lists none itself.
    if (onLoop) {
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
