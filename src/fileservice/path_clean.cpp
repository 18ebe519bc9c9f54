// Lexical path operations on request paths: nothing here touches the file
// system.
#include "fileservice/path_clean.h"

namespace dirserve::fileservice {

// Reads path once with r and builds the result in out. Each element's "/" is written before the
// element, so repeated and trailing slashes leave no trace. For "/a/./b//../c/" out grows to
// "/a/b", the ".." cuts it back to "/a", and the result is "/a/c".
std::string cleanPath(std::string_view path) {
    if (path.empty()) {
        return ".";
    }
    const bool rooted = path.front() == '/';
    const std::size_t n = path.size();
    std::string out;
    out.reserve(n);
    std::size_t r = 0;
    // out[0, dotdot) is the part that ".." may not remove: the leading "/" or
    // the leading run of ".." elements of a relative path.
    std::size_t dotdot = 0;
    if (rooted) {
        out.push_back('/');
        r = 1;
        dotdot = 1;
    }
    while (r < n) {
        if (path[r] == '/') {
            ++r;
        } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
            ++r;
        } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
            // The branch for "." has already taken the case r + 1 == n, so the test for ".." can
            // read path[r + 1] without running past the end.
            r += 2;
            if (out.size() > dotdot) {
                std::size_t w = out.size() - 1;
                while (w > dotdot && out[w] != '/') {
                    --w;
                }
                // Drops the element together with the "/" before it, but never goes below dotdot:
                // "/a" shrinks to "/", "../a" to "..", and a lone "a" to nothing, which ends as
                // ".".
                out.resize(w);
            } else if (!rooted) {
                if (!out.empty()) {
                    out.push_back('/');
                }
                out.append("..");
                // Protects the ".." just written, so that a further ".." is added after it instead
                // of removing it: "a/../../../b" gives "../../b". In a rooted path an excess ".."
                // is simply dropped.
                dotdot = out.size();
            }
        } else {
            if ((rooted && out.size() != 1) || (!rooted && !out.empty())) {
                out.push_back('/');
            }
            while (r < n && path[r] != '/') {
                out.push_back(path[r++]);
            }
        }
    }
    if (out.empty()) {
        return ".";
    }
    return out;
}

bool isCleanPath(std::string_view path) {
    return cleanPathLastElement(path) != std::string_view::npos;
}

std::size_t cleanPathLastElement(std::string_view path) {
    constexpr std::size_t kUnclean = std::string_view::npos;
    const std::size_t n = path.size();
    if (n == 0) {
        return kUnclean;
    }
    if (path == ".") {
        return 0;
    }
    if (path == "/") {
        // The element after the root slash is empty, so its start equals the path's size.
        return 1;
    }
    if (path.back() == '/') {
        return kUnclean;
    }
    const bool rooted = path.front() == '/';
    // A relative path keeps its ".." elements only as a leading run.
    bool leading = !rooted;
    // One pass over the bytes, an element at a time.
    for (std::size_t r = rooted ? 1 : 0;;) {
        std::size_t end = r;
        while (end < n && path[end] != '/') {
            ++end;
        }
        const std::size_t length = end - r;
        // An empty element means two slashes in a row, which cleanPath would fold.
        if (length == 0 || (length == 1 && path[r] == '.')) {
            return kUnclean;
        }
        if (length == 2 && path[r] == '.' && path[r + 1] == '.') {
            if (!leading) {
                return kUnclean;
            }
        } else {
            // After an ordinary element a ".." would have something to remove, so "../a" is clean
            // but "a/.." is not.
            leading = false;
        }
        if (end == n) {
            return r;
        }
        // In range, because a trailing "/" was turned away before the loop.
        r = end + 1;
    }
}

// Nothing is folded here, so the preconditions matter: "a" and "../b" would come out as "a/../b".
std::string joinCleanPaths(std::string_view base, std::string_view name) {
    if (name == ".") {
        return std::string(base);
    }
    if (base == ".") {
        return std::string(name);
    }
    std::string joined;
    joined.reserve(base.size() + 1 + name.size());
    joined.append(base);
    // The root already ends in its separator; a second one would give "//name".
    if (base != "/") {
        joined.push_back('/');
    }
    joined.append(name);
    return joined;
}

std::string_view lastSegment(std::string_view path) {
    if (path.empty()) {
        return ".";
    }
    while (!path.empty() && path.back() == '/') {
        path.remove_suffix(1);
    }
    if (path.empty()) {
        return "/";
    }
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

} // namespace dirserve::fileservice
