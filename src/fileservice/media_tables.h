// The extension tables: built-in rows completed by the system's globs2 or
// mime.types files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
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
    // Text kept for the tables' lifetime: its bytes never move, so views into
    // it stay valid however much is added.
    class TextStore {
      public:
        std::string_view keep(std::string_view text);

      private:
        std::vector<std::unique_ptr<char[]>> blocks_;
        char* free_ = nullptr;
        std::size_t left_ = 0;
    };

    // The rows by extension text: open addressing over compact slots, the
    // exact-case and the lower-case entry of one text in one row (an
    // extension is nearly always stored in lower case already), the texts as
    // views into the TextStore. A few hundred KiB less than a hash node and
    // two strings per entry.
    class Index {
      public:
        struct Row {
            std::string_view key;
            // Indices plus one into the media types; 0: no entry.
            std::uint32_t exactType = 0;
            std::uint32_t lowerType = 0;
        };
        // The row stored under the key, or null. Defined where the tables
        // are, for the lookup to take in.
        const Row* find(std::string_view key) const;
        // The row stored under the key, added (with no entries) when there is
        // none; a new key is copied into the store. Valid until the next call.
        Row& at(std::string_view key, TextStore& store);

      private:
        struct Slot {
            std::uint32_t hash;
            std::uint32_t row; // index into rows_ plus one; 0: an empty slot
        };
        static std::uint32_t hashOf(std::string_view key);
        // find for a key longer than two words.
        const Row* findLong(std::string_view key) const;
        std::size_t slotFor(std::string_view key, std::uint32_t hash) const;
        void grow();

        std::vector<Row> rows_;
        std::vector<Slot> slots_; // a power of two in size, at most half full
    };

    // Stores a system table's row if its media type is well formed.
    void store(std::string_view extension, std::string_view mediaType);
    void put(std::string_view extension, std::string_view mediaType);
    // The lower-case table's answer for an extension that lowering may
    // change, once the exact-case table (whose row for the extension, if
    // any, is row) had none.
    std::string_view lookupLowered(std::string_view extension, const Index::Row* row) const;
    std::string_view typeAt(std::uint32_t index) const { return types_[index - 1]; }

    TextStore text_;
    // Each distinct run of one type is stored once: consecutive rows mostly
    // share their type.
    std::vector<std::string_view> types_;
    Index index_;
};

// Reads the lines of a file: split at LF, a CR before the LF dropped, lines
// over 65,535 bytes skipped. False when the file can't be opened. A read
// failure ends the file; the lines before it have been delivered.
bool forEachTableLine(const std::string& path, const std::function<void(std::string_view)>& onLine);

// The 16 built-in rows, then the first globs2 file that opens or, when none
// does, every mime.types file that opens.
MediaTables buildMediaTables(const MediaTablePaths& paths);

} // namespace dirserve::fileservice
