// The request target of a request line (RFC 9112 section 3.2): which of its
// forms it has ("*", an origin-form path, an absolute URL, or for CONNECT an
// authority), whether its authority and percent escapes are well formed, and
// the percent-decoding of its path. Pure functions over byte views; nothing
// here knows the header lines.
#pragma once

#include <string>
#include <string_view>

namespace dirserve::http {

// Checks the form of target (the request line's second word, sent with
// method) and splits it: rawPath and rawQuery are set to the still encoded
// path and query, pointing into target (empty where the form has none; see
// RequestHead). escaped is set false when rawPath holds no "%" and so
// decodes to itself, true when it may hold escapes. false: no form fits, it
// holds a control or a space, or an escape or the authority is malformed;
// the outputs are then unspecified.
bool parseRequestTarget(std::string_view target, std::string_view method, std::string_view& rawPath,
                        std::string_view& rawQuery, bool& escaped);

// Appends the percent-decoding of a path that parseRequestTarget accepted.
void appendDecodedPath(std::string_view rawPath, std::string& out);

} // namespace dirserve::http
