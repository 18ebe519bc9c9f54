// The extension lookup of the media types: one set of tables for the whole
// process, built from the built-in rows and the system's files on first use.
// The content sniffing of the same header is in media_types_sniff.cpp.
#include "fileservice/media_types.h"

#include "fileservice/media_tables.h"

namespace dirserve::fileservice {

std::string_view mediaTypeForExtension(std::string_view extension) {
    // Built on the first lookup, never at start-up; concurrent first callers
    // wait for the one build, later lookups only read.
    static const MediaTables tables = buildMediaTables(systemMediaTablePaths());
    return tables.lookup(extension);
}

} // namespace dirserve::fileservice
