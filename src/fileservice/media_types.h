// Media types: from a file name's extension (built-in rows and the system's
// tables) or from the first bytes of the content. The texts both give stay
// valid for the rest of the process and hold no control byte but tab.
#pragma once

#include <string_view>

namespace dirserve::fileservice {

// The media type text for an extension such as ".html" (with its dot), or
// empty when no table holds it. The first call reads the system's tables.
std::string_view mediaTypeForExtension(std::string_view extension);

// The media type that the first bytes of a content suggest (at most 512 are
// looked at); "application/octet-stream" when nothing matches.
std::string_view sniffMediaType(std::string_view data);

} // namespace dirserve::fileservice
