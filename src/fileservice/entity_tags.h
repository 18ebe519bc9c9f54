// Entity tags (RFC 7232 section 2.3): scanning one tag and walking the tag
// lists of "If-Match" and "If-None-Match".
#pragma once

#include <string_view>

namespace dirserve::fileservice {

struct ScannedTag {
    std::string_view tag;  // the tag with its quotes and any "W/"; empty when none
    std::string_view rest; // the text after the tag; empty when there is no tag
};

// Scans one entity tag at the start of text (surrounding blanks, CR and LF
// ignored). Both views point into text.
ScannedTag scanEntityTag(std::string_view text);

enum class TagListResult { matched, ended, malformed };

enum class TagComparison { strong, weak };

// Walks a comma-separated tag list against ownTag (the reply's "Etag"; empty
// when it has none, which nothing but "*" matches). "*" matches whatever
// follows it; a malformed element ends the walk.
TagListResult walkTagList(std::string_view list, std::string_view ownTag, TagComparison comparison);

} // namespace dirserve::fileservice
