// Opening request names beneath the served root, and how failed opens are
// answered.
#include "fileservice/open_under_root.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "fileservice/path_clean.h"

namespace dirserve::fileservice {

namespace {

bool inRange(unsigned char c, unsigned char low, unsigned char high) {
    return c >= low && c <= high;
}

// When an open fails for a reason other than missing or refused (ENOTDIR,
// ELOOP, ENXIO for a socket, ...), a path that runs into a non-directory is
// answered as missing; otherwise the open's own failure stands.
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

} // namespace

bool isValidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (inRange(c, 0xC2, 0xDF)) {
            len = 2;
        } else if (c == 0xE0) {
            len = 3;
            low = 0xA0; // below is overlong
        } else if (c == 0xED) {
            len = 3;
            high = 0x9F; // above are the surrogates
        } else if (inRange(c, 0xE1, 0xEF)) {
            len = 3;
        } else if (c == 0xF0) {
            len = 4;
            low = 0x90; // below is overlong
        } else if (c == 0xF4) {
            len = 4;
            high = 0x8F; // above is beyond U+10FFFF
        } else if (inRange(c, 0xF1, 0xF3)) {
            len = 4;
        } else {
            return false; // a continuation byte, C0, C1 or F5 and above
        }
        if (n - i < len || !inRange(p[i + 1], low, high)) {
            return false;
        }
        for (std::size_t k = 2; k < len; ++k) {
            if (!inRange(p[i + k], 0x80, 0xBF)) {
                return false;
            }
        }
        i += len;
    }
    return true;
}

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

Result<UniqueFd> openUnderRoot(std::string_view root, std::string_view cleanedName) {
    std::string rooted = "/";
    rooted.append(cleanedName);
    std::string relative = cleanPath(rooted).substr(1);
    if (relative.empty()) {
        relative.push_back('.');
    }
    if (relative.find('\0') != std::string::npos || !isValidUtf8(relative)) {
        return Error("invalid character in file path");
    }

    std::string joined(root.empty() ? std::string_view(".") : root);
    joined.push_back('/');
    joined.append(relative);
    const std::string fullPath = cleanPath(joined);

    // Opened afresh relative to the working directory on every request.
    // O_NONBLOCK keeps a named pipe without a writer from hanging the open;
    // O_NOCTTY keeps a terminal reached through a link from becoming ours.
    int fd = ::openat(AT_FDCWD, fullPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int e = errno;
        Error failure = systemError("open " + fullPath, e);
        if (e == ENOENT || e == EACCES || e == EPERM) {
            return failure;
        }
        return classifyByWalk(fullPath, std::move(failure));
    }
    return UniqueFd(fd);
}

} // namespace dirserve::fileservice
