// The extension tables: the built-in rows, the lines of a globs2 or
// mime.types file, and the compact index that stores them all.
#include "fileservice/media_tables.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/unique_fd.h"
#include "fileservice/media_types_storing.h"
#include "fileservice/unicode_text.h"

namespace dirserve::fileservice {

namespace {

constexpr std::size_t kMaxLineBytes = 65535;

struct BuiltInRow {
    std::string_view extension;
    std::string_view mediaType;
};

constexpr std::array<BuiltInRow, 16> kBuiltInRows = {{
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
}};

bool isAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The fields of a mime.types line: runs of ASCII white space separate them,
// and in a line with a byte of 0x80 or above every Unicode White_Space
// character does too.
std::vector<std::string_view> splitMimeTypesFields(std::string_view line) {
    std::vector<std::string_view> fields;
    const bool ascii = std::all_of(line.begin(), line.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::size_t start = 0;
    std::size_t pos = 0;
    while (pos < line.size()) {
        std::size_t size = 1;
        bool space = false;
        if (ascii) {
            space = isAsciiSpace(line[pos]);
        } else {
            const unicode::DecodedChar ch = unicode::decodeUtf8(line, pos);
            size = ch.size;
            space = ch.valid && unicode::isWhiteSpace(ch.code);
        }
        if (space) {
            if (pos > start) {
                fields.push_back(line.substr(start, pos - start));
            }
            start = pos + size;
        }
        pos += size;
    }
    if (pos > start) {
        fields.push_back(line.substr(start));
    }
    return fields;
}

std::uint64_t loadWord(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

std::uint32_t loadHalf(const char* p) {
    std::uint32_t half;
    std::memcpy(&half, p, sizeof half);
    return half;
}

// The bytes of a key of at most 16 bytes as two words, read as two
// overlapping loads within the key; the words and the size tell every such
// key apart.
struct KeyWords {
    std::uint64_t first;
    std::uint64_t last;
};

KeyWords keyWords(const char* p, std::size_t n) {
    if (n >= 8) {
        return {loadWord(p), loadWord(p + n - 8)};
    }
    if (n >= 4) {
        return {loadHalf(p), loadHalf(p + n - 4)};
    }
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < n; ++i) {
        bytes = bytes << 8 | static_cast<unsigned char>(p[i]);
    }
    return {bytes, 0};
}

constexpr std::size_t kWordKey = 16;

// Equal texts; a key of up to 16 bytes is compared as its two words, which
// costs less than a call to the library's compare.
bool sameKey(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    if (a.size() > kWordKey) {
        return std::memcmp(a.data(), b.data(), a.size()) == 0;
    }
    const KeyWords x = keyWords(a.data(), a.size());
    const KeyWords y = keyWords(b.data(), b.size());
    return ((x.first ^ y.first) | (x.last ^ y.last)) == 0;
}

std::uint32_t hashOfWords(KeyWords words, std::size_t size) {
    const std::uint64_t mixed =
        (words.first ^ (words.last << 31 | words.last >> 33) ^ size) * 0x9e3779b97f4a7c15u;
    return static_cast<std::uint32_t>(mixed >> 32);
}

// FNV-1a, for the rare extension longer than two words.
std::uint32_t hashLongKey(std::string_view key) {
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (const char c : key) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
    }
    return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

} // namespace

MediaTablePaths systemMediaTablePaths() {
    return {
        {"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"},
        {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types",
         "/etc/httpd/conf/mime.types"},
    };
}

std::string_view MediaTables::TextStore::keep(std::string_view text) {
    constexpr std::size_t kBlockBytes = 4096;
    if (text.empty()) {
        return {};
    }
    if (text.size() > kBlockBytes / 4) {
        // A long text gets a block of its own; the open block stays open.
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(text.size()));
        std::memcpy(blocks_.back().get(), text.data(), text.size());
        return {blocks_.back().get(), text.size()};
    }
    if (text.size() > left_) {
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlockBytes));
        free_ = blocks_.back().get();
        left_ = kBlockBytes;
    }
    std::memcpy(free_, text.data(), text.size());
    const std::string_view kept(free_, text.size());
    free_ += text.size();
    left_ -= text.size();
    return kept;
}

// Extensions are a few bytes: one of up to 16 is hashed as its two words and
// its size, mixed by a multiply whose high half is the hash; a longer one by
// FNV-1a. The table's own rows decide the probe lengths.
inline std::uint32_t MediaTables::Index::hashOf(std::string_view key) {
    if (key.size() > kWordKey) {
        return hashLongKey(key);
    }
    return hashOfWords(keyWords(key.data(), key.size()), key.size());
}

// The slot holding the key, or the empty slot where it belongs. Ends because
// half of the slots at least are empty.
std::size_t MediaTables::Index::slotFor(std::string_view key, std::uint32_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.row == 0 || (slot.hash == hash && sameKey(rows_[slot.row - 1].key, key))) {
            return i;
        }
    }
}

// The probe of slotFor, written out here: this runs on every file request. A
// key of up to 16 bytes is read as its words once, and compared by them
// without a call.
inline const MediaTables::Index::Row* MediaTables::Index::find(std::string_view key) const {
    if (key.size() > kWordKey) {
        return findLong(key);
    }
    if (slots_.empty()) {
        return nullptr;
    }
    const KeyWords words = keyWords(key.data(), key.size());
    const std::uint32_t hash = hashOfWords(words, key.size());
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.row == 0) {
            return nullptr;
        }
        if (slot.hash != hash) {
            continue;
        }
        const Row& row = rows_[slot.row - 1];
        if (row.key.size() == key.size()) {
            const KeyWords other = keyWords(row.key.data(), key.size());
            if (((other.first ^ words.first) | (other.last ^ words.last)) == 0) {
                return &row;
            }
        }
    }
}

const MediaTables::Index::Row* MediaTables::Index::findLong(std::string_view key) const {
    if (slots_.empty()) {
        return nullptr;
    }
    const Slot& slot = slots_[slotFor(key, hashOf(key))];
    return slot.row == 0 ? nullptr : &rows_[slot.row - 1];
}

MediaTables::Index::Row& MediaTables::Index::at(std::string_view key, TextStore& store) {
    const std::uint32_t hash = hashOf(key);
    if (!slots_.empty()) {
        if (const Slot& slot = slots_[slotFor(key, hash)]; slot.row != 0) {
            return rows_[slot.row - 1];
        }
    }
    if ((rows_.size() + 1) * 2 > slots_.size()) {
        grow();
    }
    rows_.push_back({store.keep(key)});
    slots_[slotFor(key, hash)] = {hash, static_cast<std::uint32_t>(rows_.size())};
    return rows_.back();
}

void MediaTables::Index::grow() {
    std::vector<Slot> old(std::max<std::size_t>(64, slots_.size() * 2));
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
        if (slot.row != 0) {
            std::size_t i = slot.hash & mask;
            while (slots_[i].row != 0) {
                i = (i + 1) & mask;
            }
            slots_[i] = slot;
        }
    }
}

std::string_view MediaTables::lookup(std::string_view extension) const {
    const Index::Row* row = index_.find(extension);
    if (row != nullptr && row->exactType != 0) {
        return typeAt(row->exactType);
    }
    // Only a capital letter or a byte of a multi-byte character can change
    // in lowering; most extensions hold neither and are not lowered at all.
    const bool lowerable = std::any_of(extension.begin(), extension.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return static_cast<unsigned char>(byte - 'A') <= 'Z' - 'A' || byte >= 0x80;
    });
    if (lowerable) {
        return lookupLowered(extension, row);
    }
    return row != nullptr && row->lowerType != 0 ? typeAt(row->lowerType) : std::string_view();
}

std::string_view MediaTables::lookupLowered(std::string_view extension,
                                            const Index::Row* row) const {
    const std::string lowered = unicode::lowercase(extension);
    if (lowered != extension) {
        row = index_.find(lowered);
    }
    return row != nullptr && row->lowerType != 0 ? typeAt(row->lowerType) : std::string_view();
}

void MediaTables::put(std::string_view extension, std::string_view mediaType) {
    if (types_.empty() || mediaType != types_.back()) {
        types_.push_back(text_.keep(mediaType));
    }
    const auto type = static_cast<std::uint32_t>(types_.size());
    index_.at(extension, text_).exactType = type;
    // A second row only for an extension with upper-case letters.
    index_.at(unicode::lowercase(extension), text_).lowerType = type;
}

void MediaTables::putBuiltIn(std::string_view extension, std::string_view mediaType) {
    put(extension, mediaType);
}

void MediaTables::store(std::string_view extension, std::string_view mediaType) {
    if (const auto stored = storedMediaType(mediaType)) {
        put(extension, *stored);
    }
}

void MediaTables::addGlobs2Line(std::string_view line) {
    const std::size_t typeStart = line.find(':');
    if (typeStart == std::string_view::npos) {
        return;
    }
    const std::size_t globStart = line.find(':', typeStart + 1);
    if (globStart == std::string_view::npos) {
        return;
    }
    const std::string_view weight = line.substr(0, typeStart);
    const std::string_view mediaType = line.substr(typeStart + 1, globStart - typeStart - 1);
    std::string_view glob = line.substr(globStart + 1);
    glob = glob.substr(0, glob.find(':'));
    if (weight.empty() || weight.front() == '#' || glob.size() < 3 || !glob.starts_with("*.")) {
        return;
    }
    const std::string_view extension = glob.substr(1);
    if (extension.find_first_of("?*[") != std::string_view::npos) {
        return; // a pattern, not a plain extension
    }
    if (const Index::Row* row = index_.find(extension); row != nullptr && row->exactType != 0) {
        return; // the first row for an extension wins
    }
    store(extension, mediaType);
}

void MediaTables::addMimeTypesLine(std::string_view line) {
    const std::vector<std::string_view> fields = splitMimeTypesFields(line);
    if (fields.size() < 2 || fields.front().front() == '#') {
        return;
    }
    const std::optional<std::string> stored = storedMediaType(fields.front());
    if (!stored) {
        return;
    }
    for (std::size_t i = 1; i < fields.size() && fields[i].front() != '#'; ++i) {
        put("." + std::string(fields[i]), *stored);
    }
}

bool forEachTableLine(const std::string& path,
                      const std::function<void(std::string_view)>& onLine) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return false;
    }
    std::array<char, 8192> buffer;
    std::string line;
    bool overlong = false;
    while (true) {
        const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return true; // keep what was read; the unfinished line is dropped
        }
        if (got == 0) {
            if (!overlong && !line.empty()) {
                onLine(line);
            }
            return true;
        }
        std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
        while (!chunk.empty()) {
            const std::size_t newline = chunk.find('\n');
            const std::string_view piece = chunk.substr(0, newline);
            if (!overlong && line.size() + piece.size() > kMaxLineBytes) {
                overlong = true; // skipped up to its line feed
                line.clear();
            }
            if (!overlong) {
                line.append(piece);
            }
            if (newline == std::string_view::npos) {
                break;
            }
            chunk.remove_prefix(newline + 1);
            if (!overlong) {
                std::string_view complete = line;
                if (complete.ends_with('\r')) {
                    complete.remove_suffix(1);
                }
                onLine(complete);
            }
            line.clear();
            overlong = false;
        }
    }
}

MediaTables buildMediaTables(const MediaTablePaths& paths) {
    MediaTables tables;
    for (const BuiltInRow& row : kBuiltInRows) {
        tables.putBuiltIn(row.extension, row.mediaType);
    }
    for (const std::string& path : paths.globs2) {
        if (forEachTableLine(path, [&](std::string_view line) { tables.addGlobs2Line(line); })) {
            return tables; // an opened globs2 file is the only system table read
        }
    }
    for (const std::string& path : paths.mimeTypes) {
        (void)forEachTableLine(path, [&](std::string_view line) { tables.addMimeTypesLine(line); });
    }
    return tables;
}

} // namespace dirserve::fileservice
