// The check and normalisation that a media type text from a system table
// passes before it enters the extension tables.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dirserve::fileservice {

// The text to store for a media type as a system table writes it, or nullopt
// when it isn't well formed (type "/" subtype tokens, then parameters in
// RFC 2045 / RFC 2231 syntax). A "text/" type without a non-empty charset is
// stored as lower-case type/subtype, its other parameters as written, then
// "; charset=utf-8"; every other type is stored exactly as written.
std::optional<std::string> storedMediaType(std::string_view text);

} // namespace dirserve::fileservice
