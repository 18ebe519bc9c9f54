// Content sniffing by the ordered signature table: the second half of the
// media_types.h interface, in a file of its own because it needs nothing of
// the extension tables.
#include <algorithm>
#include <bit>
#include <cstdint>

#include "base/byte_scan.h"
#include "fileservice/media_types.h"

namespace dirserve::fileservice {

namespace {

using namespace std::string_view_literals;

// Guesses a media type from the start of some content by trying signatures in a fixed order, the
// first match giving the answer. A table built at compile time turns a leading byte into a bit set
// of the rows that could match, so one lookup discards the rest. The entry function cuts the
// input, finds where leading whitespace ends, joins the candidate sets of the trimmed and
// untrimmed data, and walks the bits from the lowest up. Each candidate goes to the matcher its
// rule names. Row order is therefore precedence, and the plain text row must stay last because it
// accepts whatever holds no binary data byte. Nothing is changed at run time, so calls are
// independent of one another.
enum class Rule { htmlTag, maskedPrefix, exactPrefix, mp4Box, text };

// One row of the table. The rule decides which of the other fields count: only masked rows read
// the mask, and the mp4 and text rows leave the pattern empty, which candidatesOf takes as "may
// match empty data".
struct Signature {
    Rule rule;
    // Tag patterns must be written in capitals, since matchesHtmlTag folds the data and not the
    // pattern. In masked rows a byte must be zero wherever its mask byte is zero, or the row can't
    // match.
    std::string_view pattern;
    std::string_view mask; // masked rows only; as long as the pattern
    // Chooses the view the row is matched against: the data after its leading whitespace when
    // true, the data from its very first byte when false.
    bool skipsWhitespace;
    // Returned to the caller as it stands, so it must view text that lives as long as the process,
    // as string literals do.
    std::string_view mediaType;
};

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kIcon = "image/x-icon";
constexpr std::string_view kRar = "application/x-rar-compressed";
// 34 ignored bytes, then 0x4C 0x50 at offsets 34 and 35. The sv suffix is essential here: it keeps
// the full length of 36, where a conversion from a plain literal would stop at the first zero byte
// and give an empty view.
constexpr std::string_view kEmbeddedOpenTypePattern = "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                                                      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                                                      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                                                      "\x00\x00\x00\x00\x4C\x50"sv;
constexpr std::string_view kEmbeddedOpenTypeMask = "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                                                   "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                                                   "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                                                   "\x00\x00\x00\x00\xFF\xFF"sv;

// clang-format off
constexpr Signature kSignatures[] = {
    // rule               pattern                          mask                         skips ws  media type
    {Rule::htmlTag,      "<!DOCTYPE HTML",                 {},                           true,  kHtml},
    {Rule::htmlTag,      "<HTML",                          {},                           true,  kHtml},
    {Rule::htmlTag,      "<HEAD",                          {},                           true,  kHtml},
    {Rule::htmlTag,      "<SCRIPT",                        {},                           true,  kHtml},
    {Rule::htmlTag,      "<IFRAME",                        {},                           true,  kHtml},
    {Rule::htmlTag,      "<H1",                            {},                           true,  kHtml},
    {Rule::htmlTag,      "<DIV",                           {},                           true,  kHtml},
    {Rule::htmlTag,      "<FONT",                          {},                           true,  kHtml},
    {Rule::htmlTag,      "<TABLE",                         {},                           true,  kHtml},
    {Rule::htmlTag,      "<A",                             {},                           true,  kHtml},
    {Rule::htmlTag,      "<STYLE",                         {},                           true,  kHtml},
    {Rule::htmlTag,      "<TITLE",                         {},                           true,  kHtml},
    {Rule::htmlTag,      "<B",                             {},                           true,  kHtml},
    {Rule::htmlTag,      "<BODY",                          {},                           true,  kHtml},
    {Rule::htmlTag,      "<BR",                            {},                           true,  kHtml},
    {Rule::htmlTag,      "<P",                             {},                           true,  kHtml},
    {Rule::htmlTag,      "<!--",                           {},                           true,  kHtml},
    {Rule::maskedPrefix, "<?xml"sv,                        "\xFF\xFF\xFF\xFF\xFF"sv,     true,  "text/xml; charset=utf-8"},
    {Rule::exactPrefix,  "%PDF-"sv,                        {},                           false, "application/pdf"},
    {Rule::exactPrefix,  "%!PS-Adobe-"sv,                  {},                           false, "application/postscript"},
    {Rule::maskedPrefix, "\xFE\xFF\x00\x00"sv,             "\xFF\xFF\x00\x00"sv,         false, "text/plain; charset=utf-16be"},
    {Rule::maskedPrefix, "\xFF\xFE\x00\x00"sv,             "\xFF\xFF\x00\x00"sv,         false, "text/plain; charset=utf-16le"},
    {Rule::maskedPrefix, "\xEF\xBB\xBF\x00"sv,             "\xFF\xFF\xFF\x00"sv,         false, "text/plain; charset=utf-8"},
    {Rule::exactPrefix,  "\x00\x00\x01\x00"sv,             {},                           false, kIcon},
    {Rule::exactPrefix,  "\x00\x00\x02\x00"sv,             {},                           false, kIcon},
    {Rule::exactPrefix,  "BM"sv,                           {},                           false, "image/bmp"},
    {Rule::exactPrefix,  "GIF87a"sv,                       {},                           false, "image/gif"},
    {Rule::exactPrefix,  "GIF89a"sv,                       {},                           false, "image/gif"},
    {Rule::maskedPrefix, "RIFF\x00\x00\x00\x00WEBPVP"sv,   "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                                                                                          false, "image/webp"},
    {Rule::exactPrefix,  "\x89\x50\x4E\x47\x0D\x0A\x1A\x0A"sv, {},                       false, "image/png"},
    {Rule::exactPrefix,  "\xFF\xD8\xFF"sv,                 {},                           false, "image/jpeg"},
    {Rule::maskedPrefix, "FORM\x00\x00\x00\x00" "AIFF"sv,  "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
                                                                                          false, "audio/aiff"},
    {Rule::maskedPrefix, "ID3"sv,                          "\xFF\xFF\xFF"sv,             false, "audio/mpeg"},
    {Rule::maskedPrefix, "OggS\x00"sv,                     "\xFF\xFF\xFF\xFF\xFF"sv,     false, "application/ogg"},
    {Rule::maskedPrefix, "MThd\x00\x00\x00\x06"sv,         "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                                                                                          false, "audio/midi"},
    {Rule::maskedPrefix, "RIFF\x00\x00\x00\x00" "AVI "sv,  "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
                                                                                          false, "video/avi"},
    {Rule::maskedPrefix, "RIFF\x00\x00\x00\x00WAVE"sv,     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
                                                                                          false, "audio/wave"},
    {Rule::mp4Box,       {},                               {},                           false, "video/mp4"},
    {Rule::exactPrefix,  "\x1A\x45\xDF\xA3"sv,             {},                           false, "video/webm"},
    {Rule::maskedPrefix, kEmbeddedOpenTypePattern,         kEmbeddedOpenTypeMask,        false, "application/vnd.ms-fontobject"},
    {Rule::exactPrefix,  "\x00\x01\x00\x00"sv,             {},                           false, "font/ttf"},
    {Rule::exactPrefix,  "OTTO"sv,                         {},                           false, "font/otf"},
    {Rule::exactPrefix,  "ttcf"sv,                         {},                           false, "font/collection"},
    {Rule::exactPrefix,  "wOFF"sv,                         {},                           false, "font/woff"},
    {Rule::exactPrefix,  "wOF2"sv,                         {},                           false, "font/woff2"},
    {Rule::exactPrefix,  "\x1F\x8B\x08"sv,                 {},                           false, "application/x-gzip"},
    {Rule::exactPrefix,  "PK\x03\x04"sv,                   {},                           false, "application/zip"},
    {Rule::exactPrefix,  "Rar!\x1A\x07\x00"sv,             {},                           false, kRar},
    {Rule::exactPrefix,  "Rar!\x1A\x07\x01\x00"sv,         {},                           false, kRar},
    {Rule::exactPrefix,  "\x00\x61\x73\x6D"sv,             {},                           false, "application/wasm"},
    {Rule::text,         {},                               {},                           true,  "text/plain; charset=utf-8"},
};
// clang-format on

static_assert(std::size(kSignatures) == 51);

// Which rows are worth trying, by the first byte they would match from: a
// row with a pattern needs (byte & its first mask byte) to equal its first
// pattern byte. Index 256 stands for no byte at all. Bit i is row i, so the
// rows are tried in the table's order.
struct Candidates {
    // 64 bits leave room for the 51 rows; a table of more than 64 would need a wider set.
    std::uint64_t byLead[257] = {};
    std::uint64_t skipping = 0; // rows that match after leading whitespace
};

// The array bound is part of the parameter type, so adding or removing a row means changing it
// here as well as in the static_assert.
constexpr Candidates candidatesOf(const Signature (&rows)[51]) {
    Candidates c;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Signature& row = rows[i];
        const std::uint64_t bit = std::uint64_t{1} << i;
        if (row.skipsWhitespace) {
            c.skipping |= bit;
        }
        // Left at zero for the mp4 and text rows: (b & 0) == 0 holds for every byte, so these rows
        // are always candidates. The embedded font row gets the same effect from a first mask byte
        // of zero.
        std::uint8_t lead = 0;
        std::uint8_t mask = 0;
        switch (row.rule) {
        case Rule::htmlTag: // every tag starts with "<", which has no letter case
        case Rule::exactPrefix:
            lead = static_cast<std::uint8_t>(row.pattern[0]);
            mask = 0xFF;
            break;
        case Rule::maskedPrefix:
            lead = static_cast<std::uint8_t>(row.pattern[0]);
            mask = static_cast<std::uint8_t>(row.mask[0]);
            break;
        case Rule::mp4Box:
        case Rule::text:
            break;
        }
        // For "<" this sets rows 0 to 17 (the tags and "<?xml") plus the three that accept every
        // first byte: mp4, the embedded font and text.
        for (unsigned b = 0; b < 256; ++b) {
            if ((b & mask) == lead) {
                c.byLead[b] |= bit;
            }
        }
        // Without this, empty data would have no candidates and come out as
        // "application/octet-stream"; with it the text row is tried and gives "text/plain;
        // charset=utf-8".
        if (row.pattern.empty()) {
            c.byLead[256] |= bit;
        }
    }
    return c;
}

constexpr Candidates kCandidates = candidatesOf(kSignatures);

// Applied before whitespace is skipped, so leading whitespace uses up part of the limit. A binary
// byte beyond it goes unseen, and an "ftyp" box larger than it is not recognised.
constexpr std::size_t kSniffLength = 512;

// Plain char may be signed, so a byte such as 0xFF could compare as -1 without the cast. The index
// is not checked; callers make sure it is in range.
std::uint8_t byteAt(std::string_view data, std::size_t i) {
    return static_cast<std::uint8_t>(data[i]);
}

// 0x0B is left out on purpose of the rule: it counts as a binary data byte below, so it ends the
// leading whitespace.
bool isSniffWhitespace(std::uint8_t b) {
    return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

// One bit per binary data byte; all of them lie below 0x20.
constexpr std::uint32_t kBinaryDataBytes = 0x000001FFU | 1U << 0x0B | 0x07FFC000U | 0xF0000000U;

// The range test must come first, as shifting a 32-bit value by 32 or more is undefined. Tab, LF,
// FF, CR and 0x1B have their bits clear and so pass as text, while 0x00 does not.
bool isBinaryDataByte(std::uint8_t b) {
    return b < 0x20 && ((kBinaryDataBytes >> b) & 1U) != 0;
}

// Eight bytes at a time: only a word with a byte below 0x20 is looked into.
bool holdsBinaryData(std::string_view data) {
    const char* p = data.data();
    const std::size_t n = data.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // A hit only means the word needs a closer look: a line feed is below 0x20 too, and the
        // inner loop then finds it harmless and the scan goes on.
        if (byte_scan::wordHasBelow(byte_scan::load(p + i), 0x20)) {
            for (std::size_t j = i; j < i + 8; ++j) {
                if (isBinaryDataByte(static_cast<std::uint8_t>(p[j]))) {
                    return true;
                }
            }
        }
    }
    // The last bytes that don't fill a word: of 20 bytes, the loop above covers 0 to 15 and this
    // one 16 to 19.
    for (; i < n; ++i) {
        if (isBinaryDataByte(static_cast<std::uint8_t>(p[i]))) {
            return true;
        }
    }
    return false;
}

bool matchesHtmlTag(std::string_view pattern, std::string_view data) {
    // One byte more than the pattern is needed, for the terminator read at the end: "<p" alone is
    // no match, "<p>" is.
    if (data.size() < pattern.size() + 1) {
        return false;
    }
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const std::uint8_t p = byteAt(pattern, i);
        std::uint8_t d = byteAt(data, i);
        if (p >= 'A' && p <= 'Z') {
            d &= 0xDF; // folds a-z onto A-Z and no other byte onto a letter
        }
        if (d != p) {
            return false;
        }
    }
    const std::uint8_t after = byteAt(data, pattern.size());
    // Only a space or ">" may end the tag. So "<br>" fails the "<B" row, where "r" follows, and is
    // matched by the later "<BR" row; "<div" followed by a line feed is not matched.
    return after == 0x20 || after == 0x3E;
}

bool matchesMasked(std::string_view pattern, std::string_view mask, std::string_view data) {
    const std::size_t n = pattern.size();
    // The full pattern length is required even where trailing mask bytes are zero: a UTF-8 byte
    // order mark with nothing after it is 3 bytes, too short for its 4-byte row. The word loads
    // below also rely on this check.
    if (data.size() < n) {
        return false;
    }
    if (n >= 8) {
        // Eight bytes at a time, the last word overlapping the one before.
        auto word = [&](std::size_t i) {
            return (byte_scan::load(data.data() + i) & byte_scan::load(mask.data() + i)) ==
                   byte_scan::load(pattern.data() + i);
        };
        // Stops before the word that reaches the end, which is left to the return below. A pattern
        // of 14 bytes is checked at offsets 0 and 6, one of 36 at 0, 8, 16, 24 and 28, and one of
        // 8 at 0 only.
        for (std::size_t i = 0; i + 8 < n; i += 8) {
            if (!word(i)) {
                return false;
            }
        }
        return word(n - 8);
    }
    for (std::size_t i = 0; i < n; ++i) {
        if ((byteAt(data, i) & byteAt(mask, i)) != byteAt(pattern, i)) {
            return false;
        }
    }
    return true;
}

// An ISO base media file whose "ftyp" box lists the "mp4" brand (as major or
// compatible brand); offset 12 holds the minor version, not a brand.
bool matchesMp4(std::string_view data) {
    if (data.size() < 12) {
        return false;
    }
    // The box size is stored with its highest byte first, so 00 00 00 18 is 24.
    const std::uint32_t boxSize = static_cast<std::uint32_t>(byteAt(data, 0)) << 24 |
                                  static_cast<std::uint32_t>(byteAt(data, 1)) << 16 |
                                  static_cast<std::uint32_t>(byteAt(data, 2)) << 8 |
                                  static_cast<std::uint32_t>(byteAt(data, 3));
    // The box must lie wholly within the data, which keeps the offsets below in range. A size of
    // zero passes here but leaves the loop nothing to visit, so the result is false.
    if (boxSize > data.size() || boxSize % 4 != 0 || data.substr(4, 4) != "ftyp") {
        return false;
    }
    // With a box size of 24, the brands at 8, 16 and 20 are compared. Three of their four bytes
    // are enough, so "mp41" and "mp42" both count.
    for (std::size_t offset = 8; offset < boxSize; offset += 4) {
        if (offset != 12 && data.substr(offset, 3) == "mp4") {
            return true;
        }
    }
    return false;
}

// Expects the view already chosen by the row's skipsWhitespace; it does no trimming itself.
bool matches(const Signature& row, std::string_view data) {
    switch (row.rule) {
    case Rule::htmlTag:
        return matchesHtmlTag(row.pattern, data);
    case Rule::maskedPrefix:
        return matchesMasked(row.pattern, row.mask, data);
    case Rule::exactPrefix:
        return data.starts_with(row.pattern);
    case Rule::mp4Box:
        return matchesMp4(data);
    case Rule::text:
        return !holdsBinaryData(data);
    }
    // Each enumerator returns from the switch, so this is reached only by a value outside the
    // enum.
    return false;
}

} // namespace

std::string_view sniffMediaType(std::string_view data) {
    data = data.substr(0, std::min(data.size(), kSniffLength));
    std::size_t firstNonWhitespace = 0;
    while (firstNonWhitespace < data.size() &&
           isSniffWhitespace(byteAt(data, firstNonWhitespace))) {
        ++firstNonWhitespace;
    }
    // Empty when the data is all whitespace; the lead is then 256 and the text row still answers.
    const std::string_view trimmed = data.substr(firstNonWhitespace);
    // Most rows are ruled out by their first byte before they are tried.
    auto lead = [](std::string_view from) { return from.empty() ? 256U : byteAt(from, 0); };
    // The two halves can't overlap, as each row is in exactly one of them. For "  <p>" the first
    // half gives the tag, xml and text rows by "<", the second the mp4 and embedded font rows by
    // the space; the "<P" row is the first to match.
    std::uint64_t rows = (kCandidates.byLead[lead(trimmed)] & kCandidates.skipping) |
                         (kCandidates.byLead[lead(data)] & ~kCandidates.skipping);
    while (rows != 0) {
        const Signature& row = kSignatures[std::countr_zero(rows)];
        // Clears the lowest set bit, the row just taken, so the next round moves on to a later
        // row.
        rows &= rows - 1;
        if (matches(row, row.skipsWhitespace ? trimmed : data)) {
            return row.mediaType;
        }
    }
    // The text row is a candidate for all input, so this is reached only when the data holds a
    // binary data byte and no signature matched.
    return "application/octet-stream";
}

} // namespace dirserve::fileservice
