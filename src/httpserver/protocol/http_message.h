// The request as a handler sees it, and the header set of the reply it
// writes (HeaderMap, in header_map.h, included here for the handlers).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "httpserver/diagnostic_log.h"
#include "httpserver/protocol/header_map.h"
#include "httpserver/protocol/request_head.h"

namespace dirserve::http {

// One request header line as received. Both views point into the
// connection's read buffer and are valid only while the request is served.
struct HeaderField {
    std::string_view name;
    std::string_view value;
};

// A request as the handler sees it. Views point into the connection's buffer
// and stay valid until the handler returns.
struct Request {
    std::string_view method;
    std::string_view target; // as received, still percent-encoded
    // The percent-decoded path of the target ("*" for the target "*", empty for
    // an absolute URL without a path). The handler may rewrite it.
    std::string path;
    // The text after the first "?" of the target, as received; empty when the
    // target has none or ends in a bare "?".
    std::string_view rawQuery;
    int versionMajor = 1;
    int versionMinor = 1;
    std::vector<HeaderField> headers;
    // The headers picked out while the head was read, when indexed (a
    // request made otherwise is searched).
    KnownRequestHeaders known;
    bool indexed = false;
    // Where the server's diagnostic lines go; never null while a handler runs.
    const DiagnosticLog* log = nullptr;

    // The value of the first header of that name (letter case ignored), with
    // leading and trailing blanks and tabs removed; empty when absent.
    std::string_view header(std::string_view name) const;
    std::string_view header(RequestHeaderId id) const {
        return indexed ? known.value(id) : header(headerName(id));
    }

    bool atLeastHttp11() const {
        return versionMajor > 1 || (versionMajor == 1 && versionMinor >= 1);
    }
};

} // namespace dirserve::http
