// Lexical path operations on request paths: cleaning a path and taking its
// last element. Nothing here touches the file system.
#pragma once

#include <string>
#include <string_view>

namespace dirserve::fileservice {

// The lexically cleaned path: runs of "/" folded, "." removed, ".." removed
// with the element before it, never climbing above a leading "/", no trailing
// "/" except for "/" itself; "." for an empty result.
std::string cleanPath(std::string_view path);

// True when cleanPath(path) would give path back unchanged.
bool isCleanPath(std::string_view path);
// The same, and for a clean path where its last element begins (after its
// last "/"; 0 for "." and for one element without "/"); npos when unclean.
std::size_t cleanPathLastElement(std::string_view path);

// cleanPath(base + "/" + name) for a clean base and a clean relative name
// that holds no ".." element (the part of a clean rooted path after its
// "/"), without cleaning again.
std::string joinCleanPaths(std::string_view base, std::string_view name);

// The last element of path after trailing slashes are dropped: "." for an
// empty path, "/" for a path of slashes only. Views into path or a literal.
std::string_view lastSegment(std::string_view path);

} // namespace dirserve::fileservice
