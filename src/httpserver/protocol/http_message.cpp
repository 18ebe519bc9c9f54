#include "httpserver/protocol/http_message.h"

namespace dirserve::http {

// A header whose value is all blanks gives the same empty result as an absent one.
std::string_view Request::header(std::string_view name) const {
    for (const HeaderField& f : headers) {
        if (equalsIgnoreCase(f.name, name)) {
            return trimBlanks(f.value);
        }
    }
    return {};
}

} // namespace dirserve::http
