// The extension tables: built-in rows completed by the system's globs2 or
// mime.types files.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace dirserve::fileservice {

// Where the system's tables are looked for.
struct MediaTablePaths {
    // Tried in order; only the first that opens is read.
    std::vector<std::string> globs2;
    // Read in order, all that open, only when no globs2 file opens.
    std::vector<std::string> mimeTypes;
};

// The machine's table locations, in the order they are consulted.
MediaTablePaths systemMediaTablePaths();

class MediaTables {
  public:
    // The media type text for an extension (with its dot), or empty: the
    // exact-case table first, then the lower-case table under the extension
    // lower-cased by the Unicode simple mapping.
    std::string_view lookup(std::string_view extension) const;

    // Enters a row that is stored as it stands, under the extension and its
    // lower-case form.
    void putBuiltIn(std::string_view extension, std::string_view mediaType);
    // Enters one line of a globs2 file ("weight:type:*.ext[:...]"); the first
    // row for an exact extension wins.
    void addGlobs2Line(std::string_view line);
    // Enters one line of a mime.types file ("type ext ext ..."); later rows win.
    void addMimeTypesLine(std::string_view line);

  private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };
    using Table = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;

    // Stores a system table's row if its media type is well formed.
    void store(std::string_view extension, std::string_view mediaType);
    void put(std::string_view extension, std::string mediaType);

    Table exact_;
    Table lower_;
};

// Reads the lines of a file: split at LF, a CR before the LF dropped, lines
// over 65,535 bytes skipped. False when the file can't be opened. A read
// failure ends the file; the lines before it have been delivered.
bool forEachTableLine(const std::string& path, const std::function<void(std::string_view)>& onLine);

// The 16 built-in rows, then the first globs2 file that opens or, when none
// does, every mime.types file that opens.
MediaTables buildMediaTables(const MediaTablePaths& paths);

} // namespace dirserve::fileservice
