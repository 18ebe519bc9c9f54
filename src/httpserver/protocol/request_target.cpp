// The forms of a request target, checked byte by byte, and the decoding of
// its percent escapes.
#include "httpserver/protocol/request_target.h"

#include <cstring>

#include "base/ascii.h"
#include "base/byte_scan.h"

namespace dirserve::http {

namespace {

// Every "%" starts an escape of two hex digits.
bool validEscapes(std::string_view s) {
    for (std::size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 3)) {
        if (i + 2 >= s.size()) {
            return false;
        }
        if (hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
            return false;
        }
    }
    return true;
}

bool allDigits(std::string_view s) {
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Bytes a host may hold in a URL authority; others must be escaped.
bool isUrlHostChar(unsigned char c) {
    return isAlnum(static_cast<char>(c)) ||
           (c != 0 && std::strchr("-._~!$&'()*+,;=:[]<>\"", c) != nullptr);
}

bool isUserinfoChar(unsigned char c) {
    return isAlnum(static_cast<char>(c)) ||
           (c != 0 && std::strchr("-._~!$&'()*+,;=:%", c) != nullptr);
}

bool validHostPart(std::string_view host) {
    for (char c : host) {
        if (c != '%' && !isUrlHostChar(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return validEscapes(host);
}

// userinfo@host:port, the host possibly an IP literal in brackets.
bool validAuthority(std::string_view authority) {
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        for (char c : userinfo) {
            if (!isUserinfoChar(static_cast<unsigned char>(c))) {
                return false;
            }
        }
        if (!validEscapes(userinfo)) {
            return false;
        }
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        host = authority.substr(0, close + 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return false;
            }
            port = rest.substr(1);
        }
    } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    return allDigits(port) && validHostPart(host);
}

} // namespace

// Splits a target into its encoded path and query and checks its form: "*",
// an origin-form path, an absolute URL, or (CONNECT) an authority.
bool parseRequestTarget(std::string_view target, std::string_view method, std::string_view& rawPath,
                        std::string_view& rawQuery, bool& escaped) {
    rawPath = {};
    rawQuery = {};
    escaped = true;
    if (target.empty()) {
        return false;
    }
    if (target.front() == '/' && !anyByteBelowOrOf(target, 0x21, 0x7f, '%', '?')) {
        // The usual target: a path without escapes or query, in one pass.
        rawPath = target;
        escaped = false;
        return true;
    }
    if (anyByteBelowOrOf(target, 0x21, 0x7f)) {
        return false; // a control or a space
    }
    if (target == "*") {
        rawPath = target;
        return true;
    }
    std::string_view rest = target;
    if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
        rawQuery = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    if (target.front() == '/') {
        rawPath = rest;
        return validEscapes(rest);
    }
    bool authorityForm = method == "CONNECT";
    if (!authorityForm) {
        std::size_t colon = rest.find(':');
        if (colon == std::string_view::npos || colon == 0 ||
            !((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z'))) {
            return false;
        }
        for (std::size_t i = 1; i < colon; ++i) {
            char c = rest[i];
            if (!isAlnum(c) && c != '+' && c != '-' && c != '.') {
                return false;
            }
        }
        rest.remove_prefix(colon + 1);
        if (rest.substr(0, 2) != "//") {
            // A path-only or opaque absolute URL.
            if (!rest.empty() && rest.front() == '/') {
                rawPath = rest;
                return validEscapes(rest);
            }
            return validEscapes(rest);
        }
        rest.remove_prefix(2);
    } else {
        // An authority as the whole target: no query belongs to it.
        rest = target;
        rawQuery = {};
    }
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (!validAuthority(authority)) {
        return false;
    }
    if (slash != std::string_view::npos) {
        rawPath = rest.substr(slash);
        return validEscapes(rawPath);
    }
    return true;
}

void appendDecodedPath(std::string_view rawPath, std::string& out) {
    std::size_t i = 0;
    while (i < rawPath.size()) {
        // The run up to the next "%" is copied as it stands.
        std::size_t pct = rawPath.find('%', i);
        if (pct == std::string_view::npos) {
            out.append(rawPath.substr(i));
            return;
        }
        out.append(rawPath.substr(i, pct - i));
        i = pct;
        if (i + 2 < rawPath.size()) {
            int hi = hexValue(rawPath[i + 1]);
            int lo = hexValue(rawPath[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 3;
                continue;
            }
        }
        out.push_back('%');
        ++i;
    }
}

} // namespace dirserve::http
