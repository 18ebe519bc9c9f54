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
