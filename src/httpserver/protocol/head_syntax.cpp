// How a request head is found and split into lines: the skipping of line
// breaks after a POST, the search for the empty line (resumable, so a head
// arriving in pieces is not searched again from its start). The shapes of
// the request line and the header lines are read by the inline readers of
// head_syntax.h. The parser walks the lines itself; these are its pieces.
#include "httpserver/protocol/head_syntax.h"

#include <cstring>

namespace dirserve::http {

std::size_t findHeadEnd(std::string_view data, std::size_t from) {
    const char* base = data.data();
    std::size_t size = data.size();
    while (from < size) {
        const void* hit = std::memchr(base + from, '\n', size - from);
        if (hit == nullptr) {
            return std::string_view::npos;
        }
        std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
        if (lf + 1 < size && base[lf + 1] == '\n') {
            return lf + 2;
        }
        if (lf + 2 < size && base[lf + 1] == '\r' && base[lf + 2] == '\n') {
            return lf + 3;
        }
        from = lf + 1;
    }
    return std::string_view::npos;
}

HeadParse headNotEnded(std::string_view data, std::size_t start) {
    if (data.size() - start >= kMaxRequestHeadBytes) {
        return malformedHead(HeadFault::tooLarge);
    }
    HeadParse r;
    r.resumeAt = data.size() >= start + 2 ? data.size() - 2 : start;
    return r;
}

} // namespace dirserve::http
