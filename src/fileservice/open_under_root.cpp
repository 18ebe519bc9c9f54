// Opening request names beneath the served root, and how failed opens are
// answered.
#include "fileservice/open_under_root.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/system_calls.h"
#include "fileservice/loop_storage.h"
#include "fileservice/path_clean.h"

namespace dirserve::fileservice {

namespace {

// When an open fails for a reason other than missing, refused or a lack of
// descriptors or memory (ENOTDIR, ELOOP, ENXIO for a socket, ...), a path that runs into a
// non-directory is answered as missing; otherwise the open's own failure stands.
Error classifyByWalk(const std::string& fullPath, Error openFailure) {
    struct stat st {};
    for (std::size_t end = 1; end <= fullPath.size(); ++end) {
        if (end != fullPath.size() && fullPath[end] != '/') {
            continue;
        }
        if (fullPath[end - 1] == '/') {
            continue; // an empty element: only a leading "/" gives one
        }
        std::string prefix = fullPath.substr(0, end);
        if (::fstatat(AT_FDCWD, prefix.c_str(), &st, 0) != 0) {
            return openFailure;
        }
        if (!S_ISDIR(st.st_mode)) {
            return systemError("open " + fullPath, ENOENT);
        }
    }
    return openFailure;
}

// Opened afresh relative to the working directory on every request (see
// kServedOpenFlags).
Result<UniqueFd> openFullPath(const char* fullPath, OpenWay way) {
    int fd = way == OpenWay::withoutWaiting ? openWithoutWaiting(fullPath)
                                            : sys::openat(AT_FDCWD, fullPath, kServedOpenFlags);
    if (fd < 0) {
        if (way == OpenWay::withoutWaiting && openFailureWaits(errno)) {
            return Error(std::string("open ") + fullPath + ": would wait", EWOULDBLOCK);
        }
        const int e = errno;
        Error failure = systemError(std::string("open ") + fullPath, e);
        // Running out of descriptors or memory says nothing about the path:
        // the walk would find an existing file and answer it as missing.
        if (e == ENOENT || e == EACCES || e == EPERM || e == EMFILE || e == ENFILE || e == ENOMEM) {
            return failure;
        }
        return classifyByWalk(fullPath, std::move(failure));
    }
    return UniqueFd(fd);
}

} // namespace

FailureClass failureClassOf(const Error& failure) {
    switch (failure.errnoValue()) {
    case ENOENT:
        return FailureClass::missing;
    case EACCES:
    case EPERM:
        return FailureClass::refused;
    default:
        return FailureClass::other;
    }
}

ErrorReply classifyOpenFailure(const Error& failure) {
    switch (failureClassOf(failure)) {
    case FailureClass::missing:
        return {404, "404 page not found"};
    case FailureClass::refused:
        return {403, "403 Forbidden"};
    case FailureClass::other:
        break;
    }
    return {500, "500 Internal Server Error"};
}

Result<UniqueFd> openUnderRoot(std::string_view root, std::string_view cleanedName, OpenWay way) {
    const std::string_view base = root.empty() ? std::string_view(".") : root;
    std::string fullPath;
    if (!cleanedName.empty() && cleanedName.front() == '/' && isCleanPath(cleanedName) &&
        isCleanPath(base)) {
        // Already clean, as the file service passes it: joined as it stands.
        std::string_view relative = cleanedName.size() == 1 ? "." : cleanedName.substr(1);
        if (relative.find('\0') != std::string_view::npos) {
            return Error("invalid character in file path");
        }
        fullPath = joinCleanPaths(base, relative);
    } else {
        std::string rooted = "/";
        rooted.append(cleanedName);
        std::string relative = cleanPath(rooted).substr(1);
        if (relative.empty()) {
            relative.push_back('.');
        }
        // Names are bytes and need not be UTF-8; only a NUL cannot reach the
        // system.
        if (relative.find('\0') != std::string::npos) {
            return Error("invalid character in file path");
        }
        std::string joined(base);
        joined.push_back('/');
        joined.append(relative);
        fullPath = cleanPath(joined);
    }

    return openFullPath(fullPath.c_str(), way);
}

Result<UniqueFd> openCleanUnderRoot(std::string_view cleanRoot, const std::string& cleanedName,
                                    OpenWay way) {
    if (cleanedName.empty() || cleanedName.front() != '/') {
        return openUnderRoot(cleanRoot, cleanedName, way);
    }
    const std::string_view relative =
        cleanedName.size() == 1 ? std::string_view(".") : std::string_view(cleanedName).substr(1);
    if (relative.find('\0') != std::string_view::npos) {
        return Error("invalid character in file path");
    }
    if (cleanRoot.empty() || cleanRoot == ".") {
        // A view to the end of the string or the literal: NUL-terminated.
        return openFullPath(relative.data(), way);
    }
    return openFullPath(joinCleanPaths(cleanRoot, relative).c_str(), way);
}

} // namespace dirserve::fileservice
