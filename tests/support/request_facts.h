// The requests that framing cases start from: GET and HEAD over HTTP/1.1,
// and GET over HTTP/1.0, with or without "Connection: keep-alive".
#pragma once

#include "httpserver/protocol/reply_framing.h"

namespace dirserve::testing {

inline http::RequestFacts http11() {
    return http::RequestFacts{};
}

inline http::RequestFacts http10(bool keepAlive = false) {
    http::RequestFacts r;
    r.http11 = false;
    r.connectionKeepAlive = keepAlive;
    return r;
}

inline http::RequestFacts head11() {
    http::RequestFacts r;
    r.isHead = true;
    return r;
}

} // namespace dirserve::testing
