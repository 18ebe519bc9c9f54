// TEMPORARY: stand-ins for the error reply, the media-type lookups and the
// date formatter until those land on this branch. Remove on merge.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "fileservice/file_service.h"
#include "fileservice/media_types.h"
#include "httpserver/http_date.h"

namespace dirserve::fileservice {

void replyError(http::ResponseWriter& reply, std::string_view text, int status, bool clearHeaders) {
    http::HeaderMap& h = reply.headers();
    if (clearHeaders) {
        for (auto name : {"Cache-Control", "Content-Encoding", "Etag", "Last-Modified"}) {
            h.remove(name);
        }
    }
    h.remove("Content-Length");
    h.set("Content-Type", "text/plain; charset=utf-8");
    h.set("X-Content-Type-Options", "nosniff");
    reply.writeHeader(status);
    reply.write(text);
    reply.write("\n");
}

std::string_view mediaTypeForExtension(std::string_view ext) {
    if (ext == ".html") {
        return "text/html; charset=utf-8";
    }
    if (ext == ".css") {
        return "text/css; charset=utf-8";
    }
    if (ext == ".png") {
        return "image/png";
    }
    return {};
}

std::string_view sniffMediaType(std::string_view data) {
    for (unsigned char c : data) {
        if (c < 0x09 || (c > 0x0D && c < 0x20 && c != 0x1B)) {
            return "application/octet-stream";
        }
    }
    return "text/plain; charset=utf-8";
}

} // namespace dirserve::fileservice

namespace dirserve::http {

std::size_t formatHttpDate(std::int64_t t, char* out) {
    static const char* days[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::int64_t z = (t >= 0 ? t : t - 86399) / 86400;
    std::int64_t secs = t - z * 86400;
    int wd = static_cast<int>(((z % 7) + 7) % 7);
    z += 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2 ? 1 : 0;
    int n = std::snprintf(out, kMaxHttpDateLength, "%s, %02d %s %04lld %02d:%02d:%02d GMT",
                          days[wd], static_cast<int>(d), months[m - 1], static_cast<long long>(y),
                          static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                          static_cast<int>(secs % 60));
    return static_cast<std::size_t>(n);
}

std::string formatHttpDate(std::int64_t t) {
    char buf[kMaxHttpDateLength];
    return std::string(buf, formatHttpDate(t, buf));
}

} // namespace dirserve::http
