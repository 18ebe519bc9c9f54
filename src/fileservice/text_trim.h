// Trimming of the white space that header lists allow around their elements.
#pragma once

#include <string_view>

namespace dirserve::fileservice {

// text without spaces, tabs, carriage returns and line feeds at either end.
inline std::string_view trimListSpace(std::string_view text) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && isSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

} // namespace dirserve::fileservice
