// The HTML listing of a directory without an index page.
#pragma once

#include <string>
#include <string_view>

#include "httpserver/handler.h"

namespace dirserve::fileservice {

// Writes the whole listing reply for the open directory dirFd (borrowed, read
// from its start; the caller closes it), or the 500 reply when reading fails.
void listDirectory(http::ResponseWriter& reply, const http::Request& request, int dirFd);

// The relative link of a display name (a name, "/" appended for directories).
std::string relativeLink(std::string_view displayName);

// path with every byte outside A-Z a-z 0-9 - . _ ~ $ & + , / : ; = @ written
// as "%XX".
std::string percentEncodePath(std::string_view path);

// text with & < > " ' replaced by &amp; &lt; &gt; &#34; &#39;.
std::string escapeHtmlText(std::string_view text);

} // namespace dirserve::fileservice
