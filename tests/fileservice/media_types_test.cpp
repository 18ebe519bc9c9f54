/*
 * Checks media type lookup in three layers: reading table files line by line, answering an
 * extension from the tables built out of them, and guessing a type from leading bytes when given
 * file data. Table cases name a set of candidate files, which is turned into paths, built once
 * into tables and then queried by extension. Type texts taken from tables pass through a storing
 * rule that rejects or rewrites them, and that rule is also tested directly. Lower-casing and
 * white space tests cover the Unicode helpers on their own. The last test queries the process-wide
 * tables from several threads at once, while the others build tables of their own or need none.
 */
#include "fileservice/media_types.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <wctype.h>

#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fileservice/media_tables.h"
#include "fileservice/media_types_storing.h"
#include "fileservice/unicode_data.h"
#include "fileservice/unicode_text.h"
#include "support/server_process.h"

namespace dirserve::fileservice {
namespace {

using namespace std::string_literals;

// Doesn't check that the file exists. pathsFor relies on this to get a missing path, and passes an
// empty name to get the path of the fixture directory itself.
std::string fixture(std::string_view name) {
    return std::string(DIRSERVE_SOURCE_DIR) + "/tests/fileservice/fixtures/media/" +
           std::string(name);
}

// The table files each lookup case is built from.
enum class Tables { none, globs2, emptyGlobs2, unreadableGlobs2, mimeTypes };

// The first list holds globs2 candidates and the second mime.types candidates. Every set names its
// files explicitly, so results don't depend on the tables installed on the machine running the
// tests.
MediaTablePaths pathsFor(Tables tables) {
    const std::string missing = fixture("does-not-exist");
    switch (tables) {
    case Tables::none:
        // With no file to open, what lookup still finds can come from the built-in rows alone.
        return {{missing, missing}, {missing}};
    case Tables::globs2: // the first candidate is missing, so the second is read
        return {{missing, fixture("globs2")}, {fixture("mime.types-first")}};
    case Tables::emptyGlobs2:
        // Both later sources hold usable rows on purpose: if the search went on past the first
        // file, their types would show up in the answers.
        return {{fixture("globs2-empty"), fixture("globs2")}, {fixture("mime.types-first")}};
    case Tables::unreadableGlobs2: // a directory opens but can't be read
        return {{fixture(""), fixture("globs2")}, {fixture("mime.types-first")}};
    case Tables::mimeTypes:
        // A missing mime.types candidate is skipped, and the two present ones are both read, in
        // list order. This differs from globs2, where the first file that opens ends the search.
        return {{missing, missing},
                {missing, fixture("mime.types-first"), fixture("mime.types-second")}};
    }
    // Reached just for a value outside the enumerators, since each case above returns. Without it
    // such a call would run off the end of the function.
    return {};
}

// Builds a set on its first use and keeps it, so the many cases sharing a set read its files once.
// The returned reference stays valid as other sets are added, because std::map doesn't move its
// elements. There is no lock, so call it from the test's own thread.
const MediaTables& tablesFor(Tables tables) {
    static std::map<Tables, MediaTables> built;
    auto it = built.find(tables);
    if (it == built.end()) {
        // emplace returns a pair of iterator and inserted flag. The key was just found absent, so
        // first points to the new entry.
        it = built.emplace(tables, buildMediaTables(pathsFor(tables))).first;
    }
    return it->second;
}

// One query against one table set. The extension includes its leading dot where it has one, and an
// empty expected text means that no type is found.
struct LookupCase {
    Tables tables;
    std::string extension;
    std::string expected;
};

// GoogleTest finds this overload through the argument's namespace and uses it to show the
// parameter. Without it, a failing case would be shown as raw object bytes. The set appears as its
// enumerator number, so 1 stands for globs2.
void PrintTo(const LookupCase& c, std::ostream* os) {
    *os << static_cast<int>(c.tables) << " \"" << c.extension << "\"";
}

class ExtensionLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(ExtensionLookup, AnswersFromTheTables) {
    const LookupCase& c = GetParam();
    // The comparison is exact, so the case of the type, the spacing and the order of parameters
    // all count.
    EXPECT_EQ(tablesFor(c.tables).lookup(c.extension), c.expected);
}

// These three are shared by the table, sniffing and thread tests, so a change here alters what all
// of them expect.
const std::string kHtml = "text/html; charset=utf-8";
const std::string kJs = "text/javascript; charset=utf-8";
const std::string kPlain = "text/plain; charset=utf-8";

// An extension is first looked up as written and then in lower case, so ".Html" reaches the
// ".html" row. The dot is part of the key: "html" without it finds nothing, and neither does a dot
// alone.
INSTANTIATE_TEST_SUITE_P(
    BuiltInRows, ExtensionLookup,
    ::testing::Values(LookupCase{Tables::none, ".html", kHtml},
                      LookupCase{Tables::none, ".HTML", kHtml},
                      LookupCase{Tables::none, ".Html", kHtml},
                      LookupCase{Tables::none, ".js", kJs}, LookupCase{Tables::none, ".MJS", kJs},
                      LookupCase{Tables::none, ".css", "text/css; charset=utf-8"},
                      LookupCase{Tables::none, ".wasm", "application/wasm"},
                      LookupCase{Tables::none, ".svg", "image/svg+xml"},
                      LookupCase{Tables::none, ".json", "application/json"},
                      LookupCase{Tables::none, ".xml", "text/xml; charset=utf-8"},
                      LookupCase{Tables::none, ".c", ""}, LookupCase{Tables::none, "", ""},
                      LookupCase{Tables::none, ".", ""}, LookupCase{Tables::none, "html", ""}));

// Exact-case and lower-case entries are separate, and the cases tell them apart. For ".Hh" there
// is no exact entry, so the answer comes from the lower-case ".hh" entry and gives text/x-chdr,
// while ".HH" hits its exact entry and gives text/x-c++hdr. In the same way ".JS" and ".Js" give
// application/x-upper-js although ".js" keeps its built-in type.
INSTANTIATE_TEST_SUITE_P(
    Globs2, ExtensionLookup,
    ::testing::Values(
        // Built-in rows keep their type; an upper-case glob replaces only the
        // lower-case entry.
        LookupCase{Tables::globs2, ".js", kJs},
        LookupCase{Tables::globs2, ".JS", "application/x-upper-js"},
        LookupCase{Tables::globs2, ".Js", "application/x-upper-js"},
        // Exact case first; a later glob replaces the lower-case entry.
        LookupCase{Tables::globs2, ".C", "text/x-c++src; charset=utf-8"},
        LookupCase{Tables::globs2, ".c", "text/x-csrc; charset=utf-8"},
        LookupCase{Tables::globs2, ".HH", "text/x-c++hdr; charset=utf-8"},
        LookupCase{Tables::globs2, ".Hh", "text/x-chdr; charset=utf-8"},
        // The first row for an extension wins.
        LookupCase{Tables::globs2, ".txt", kPlain},
        LookupCase{Tables::globs2, ".dup", "application/x-first"},
        // Patterns and globs that aren't "*.ext" add nothing.
        LookupCase{Tables::globs2, ".a?c", ""}, LookupCase{Tables::globs2, ".b*", ""},
        LookupCase{Tables::globs2, ".[ch]x", ""}, LookupCase{Tables::globs2, ".cx", ""},
        LookupCase{Tables::globs2, "README", ""}, LookupCase{Tables::globs2, "abc", ""},
        LookupCase{Tables::globs2, ".abc", ""}, LookupCase{Tables::globs2, ".", ""},
        LookupCase{Tables::globs2, ".tar.gz", "application/x-compressed-tar"},
        LookupCase{Tables::globs2, ".gz", ""},
        // Lines with an empty or commented weight, or too few fields.
        LookupCase{Tables::globs2, ".noweight", ""}, LookupCase{Tables::globs2, ".hash", ""},
        // Media types that aren't well formed.
        LookupCase{Tables::globs2, ".badtype", ""}, LookupCase{Tables::globs2, ".noslashtoken", ""},
        LookupCase{Tables::globs2, ".unterminated", ""},
        // How text types are stored.
        LookupCase{Tables::globs2, ".md", "text/x-markdown; charset=utf-8"},
        LookupCase{Tables::globs2, ".flowed", "text/plain; format=flowed; charset=utf-8"},
        LookupCase{Tables::globs2, ".latin", "text/plain; charset=ISO-8859-1"},
        LookupCase{Tables::globs2, ".emptycharset", kPlain},
        LookupCase{Tables::globs2, ".tp", "Text/Plain"},
        LookupCase{Tables::globs2, ".semi", kPlain}, LookupCase{Tables::globs2, ".blanks", kPlain},
        LookupCase{Tables::globs2, ".quoted", "image/x-foo; note=\"a b\""},
        // Line endings: CR before LF dropped; the last line needs no LF.
        LookupCase{Tables::globs2, ".crlf", "application/x-crlf"},
        LookupCase{Tables::globs2, ".crlf\r", ""},
        LookupCase{Tables::globs2, ".last", "application/x-last-line"},
        // An opened globs2 file is the only system table read.
        LookupCase{Tables::globs2, ".rep", ""}));

// Opening a candidate ends the search even if it yields no rows. ".c" would be answered by the
// second globs2 file and ".rep" by a mime.types file, so an empty answer for both shows that
// neither was used as a fallback. ".html" shows that the built-in rows survive a failed read.
INSTANTIATE_TEST_SUITE_P(Globs2StopsTheSearch, ExtensionLookup,
                         ::testing::Values(LookupCase{Tables::emptyGlobs2, ".html", kHtml},
                                           LookupCase{Tables::emptyGlobs2, ".c", ""},
                                           LookupCase{Tables::emptyGlobs2, ".rep", ""},
                                           LookupCase{Tables::unreadableGlobs2, ".html", kHtml},
                                           LookupCase{Tables::unreadableGlobs2, ".c", ""},
                                           LookupCase{Tables::unreadableGlobs2, ".rep", ""}));

// The order rule is the reverse of globs2: here the later row wins, there the first one does. A
// row also replaces the type for other spellings of the extension, so ".html" and ".HTML" both
// change, while ".htm" keeps its built-in type because the match is on the whole extension. The
// literal with "\xFF" is split before "EXT" because E is a hex digit and would otherwise be taken
// into the escape.
INSTANTIATE_TEST_SUITE_P(
    MimeTypes, ExtensionLookup,
    ::testing::Values(
        // Rows replace built-in rows and earlier rows, also across files.
        LookupCase{Tables::mimeTypes, ".js", "application/javascript"},
        LookupCase{Tables::mimeTypes, ".json", "application/json"},
        LookupCase{Tables::mimeTypes, ".rep", "application/x-replacing"},
        LookupCase{Tables::mimeTypes, ".html", "image/x-html"},
        LookupCase{Tables::mimeTypes, ".HTML", "image/x-html"},
        LookupCase{Tables::mimeTypes, ".htm", kHtml},
        LookupCase{Tables::mimeTypes, ".md", "text/markdown; charset=utf-8"},
        LookupCase{Tables::mimeTypes, ".markdown", "text/markdown; charset=utf-8"},
        // A field beginning with "#" ends the line.
        LookupCase{Tables::mimeTypes, ".txt", kPlain}, LookupCase{Tables::mimeTypes, ".text", ""},
        LookupCase{Tables::mimeTypes, ".asc", ""}, LookupCase{Tables::mimeTypes, ".notext", ""},
        LookupCase{Tables::mimeTypes, ".cm", ""}, LookupCase{Tables::mimeTypes, ".bt", ""},
        LookupCase{Tables::mimeTypes, ".UPPER", "application/x-upper"},
        LookupCase{Tables::mimeTypes, ".Upper", "application/x-upper"},
        // Field separators: ASCII white space, and Unicode White_Space in a
        // line with non-ASCII bytes; a lone 0xA0 byte is not a character.
        LookupCase{Tables::mimeTypes, ".crlf", "application/x-crlf"},
        LookupCase{Tables::mimeTypes, ".vt", "application/x-vt"},
        LookupCase{Tables::mimeTypes, ".ff", "application/x-vt"},
        LookupCase{Tables::mimeTypes, ".nbsp1", "application/x-nbsp"},
        LookupCase{Tables::mimeTypes, ".nbsp2", "application/x-nbsp"},
        LookupCase{Tables::mimeTypes, ".raw", ""},
        // Non-ASCII extensions are lower-cased by the Unicode mapping; invalid
        // bytes stay as they are.
        LookupCase{Tables::mimeTypes, ".\xC3\x84rger", "application/x-nbsp"},
        LookupCase{Tables::mimeTypes, ".\xC3\xA4rger", "application/x-nbsp"},
        LookupCase{Tables::mimeTypes, ".\xC3\x84RGER", "application/x-nbsp"},
        LookupCase{Tables::mimeTypes,
                   ".BAD\xFF"
                   "EXT",
                   "application/x-invalid"}));

// Lines of exactly the limit are read; longer ones (a CR before the LF
// counts) are skipped, and reading goes on after them.
// Extensions of every length are told apart by each of their bytes: one that
// differs from a stored one in its first, a middle or its last byte finds
// nothing, a stored one its own type.
TEST(ExtensionIndex, EveryLengthAndEveryDifferingByte) {
    // Starts without files, so the forty entries added below are all that these lookups are
    // measured against.
    MediaTables tables;
    // Gives a dot followed by n - 1 letters, n bytes in total: n = 1 is just "." and n = 4 is
    // ".kkk". The stored keys differ in length alone, so the length has to take part in the match.
    // n must be at least 1, or n - 1 would wrap round.
    auto extensionOf = [](std::size_t n) { return "." + std::string(n - 1, 'k'); };
    for (std::size_t n = 1; n <= 40; ++n) {
        tables.putBuiltIn(extensionOf(n), "type/" + std::to_string(n));
    }
    // A second loop, so that lookups run with all lengths stored. A short key that matched the
    // start of a longer one would give the wrong number in its type.
    for (std::size_t n = 1; n <= 40; ++n) {
        const std::string extension = extensionOf(n);
        EXPECT_EQ(tables.lookup(extension), "type/" + std::to_string(n)) << n;
        // For short keys the positions coincide: n = 1 tests index 0 three times, and n = 2 tests
        // 0, 1 and 1. For n = 40 they are 0, 20 and 39.
        for (std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
            std::string other = extension;
            // The letter q occurs in no stored key, so the changed text can't happen to equal
            // another entry.
            other[at] = 'q';
            EXPECT_EQ(tables.lookup(other), "") << n << " " << at;
        }
    }
}

TEST(TableLines, OverlongLinesAreSkipped) {
    testing::TempDir dir;
    // The limit applies to the whole line and not to the extension, so the padding below is 65535
    // less the length of this prefix.
    const std::string prefix = "50:application/x-max:*.";
    const std::string atLimit = prefix + std::string(65535 - prefix.size(), 'x');
    // Has 65535 bytes before the CR and 65536 with it, one over the limit. If the CR were dropped
    // before measuring, this line would be accepted.
    const std::string overByCr = prefix + std::string(65535 - prefix.size(), 'y') + "\r";
    const std::string huge = "50:application/x-huge:*.z" + std::string(200000, 'z');
    // The huge line appears twice: once in the middle, where reading must find its end and pick up
    // the next line, and once at the end of the file with no LF to close it.
    dir.write("globs2", "50:application/x-before:*.before\n" + atLimit + "\n" + overByCr + "\n" +
                            huge + "\n50:application/x-after:*.after\n" + huge);
    const MediaTables tables = buildMediaTables({{dir / "globs2"}, {}});
    EXPECT_EQ(tables.lookup(".before"), "application/x-before");
    // The prefix ends in "*.", so its size less one is the index of the dot, and the text from
    // there on is the extension as lookup expects it.
    EXPECT_EQ(tables.lookup(atLimit.substr(prefix.size() - 1)), "application/x-max");
    // The length argument leaves off the CR, so this asks for the extension the row would have had
    // if it had been read.
    EXPECT_EQ(tables.lookup(overByCr.substr(prefix.size() - 1, 65535 - prefix.size() + 1)), "");
    EXPECT_EQ(tables.lookup(".z" + std::string(200000, 'z')), "");
    EXPECT_EQ(tables.lookup(".after"), "application/x-after");
}

TEST(TableLines, CrlfAcrossReadsAndLastLineRules) {
    testing::TempDir dir;
    // 65534 bytes of padding put the CR of the second line at the end of the
    // first 64 KiB read and its LF at the start of the next.
    const std::string first = "#" + std::string(65534, '-') + "\n";
    const std::string second = "50:application/x-split:*.split\r\n";
    dir.write("globs2", first.substr(0, 65536 - second.size() + 1) + "\n" + second +
                            "50:application/x-cr-last:*.crlast\r");
    std::vector<std::string> lines;
    // Each view is copied into a string, so lines doesn't depend on the reader's buffer outliving
    // the callback.
    ASSERT_TRUE(
        forEachTableLine(dir / "globs2", [&](std::string_view l) { lines.emplace_back(l); }));
    // The padding line starting with "#" is counted too: the line reader passes comment lines on,
    // and leaves it to its caller to ignore them.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "50:application/x-split:*.split");
    EXPECT_EQ(lines[2], "50:application/x-cr-last:*.crlast\r"); // no LF, so the CR stays
    EXPECT_FALSE(forEachTableLine(dir / "missing", [](std::string_view) {}));
}

// A type as written in a table and the text kept for it. An empty optional means the text is
// rejected, which is different from being stored as an empty string.
struct StoringCase {
    std::string written;
    std::optional<std::string> stored;
};

void PrintTo(const StoringCase& c, std::ostream* os) {
    *os << '"' << c.written << '"';
}

class StoringRule : public ::testing::TestWithParam<StoringCase> {};

// Results fall into three groups: rejected, kept as written, or rebuilt. A type starting with
// lower-case "text/" and lacking a usable charset is rebuilt in lower case with "; charset=utf-8"
// at the end, so "text/X-Markdown" changes. "Text/Plain" has a capital in that prefix and is kept.
TEST_P(StoringRule, ChecksAndNormalises) {
    EXPECT_EQ(storedMediaType(GetParam().written), GetParam().stored);
}

// An empty charset counts as absent and is dropped, so the added one follows format=flowed.
// Continuation sections must be numbered from 0 without gaps or leading zeros: t*0 with t*2 fails,
// and so does t*01. One name can't mix plain, extended and sectioned forms, and names are compared
// without regard to case, so a and A clash. Trailing semicolons are accepted, but an empty
// parameter followed by another, as in "a/b;; c=d", is not.
INSTANTIATE_TEST_SUITE_P(
    MediaTypeTexts, StoringRule,
    ::testing::Values(
        StoringCase{"application/x-sh", "application/x-sh"},
        StoringCase{"text/X-Markdown", "text/x-markdown; charset=utf-8"},
        StoringCase{"Text/Plain", "Text/Plain"},
        StoringCase{"TEXT/plain; format=flowed", "TEXT/plain; format=flowed"},
        StoringCase{"application", "application"},
        StoringCase{"text/plain; charset=ISO-8859-1", "text/plain; charset=ISO-8859-1"},
        StoringCase{"text/html; level=1; charset=\"utf-8\"",
                    "text/html; level=1; charset=\"utf-8\""},
        StoringCase{"text/plain ; format = flowed", "text/plain; format=flowed; charset=utf-8"},
        StoringCase{"text/plain; charset=\"\"; format=flowed",
                    "text/plain; format=flowed; charset=utf-8"},
        StoringCase{"text/plain;;", "text/plain; charset=utf-8"},
        StoringCase{"\ttext/Plain ", "text/plain; charset=utf-8"},
        // RFC 2231: extended values and continuations.
        StoringCase{"text/plain; charset*=us-ascii'en'utf-8",
                    "text/plain; charset*=us-ascii'en'utf-8"},
        StoringCase{"text/plain; charset*=utf-8''", "text/plain; charset=utf-8"},
        StoringCase{"text/plain; charset*0=utf; charset*1=-8",
                    "text/plain; charset*0=utf; charset*1=-8"},
        StoringCase{"application/x-a; title*=''%E2%82%ac", "application/x-a; title*=''%E2%82%ac"},
        StoringCase{"application/x-a; t*0*=''a%20; t*1=\"b c\"",
                    "application/x-a; t*0*=''a%20; t*1=\"b c\""},
        StoringCase{"application/x-a; title*=no-quotes", std::nullopt},
        StoringCase{"application/x-a; title*=''bad%2", std::nullopt},
        StoringCase{"application/x-a; title*=\"''x\"", std::nullopt},
        StoringCase{"application/x-a; t*0=a; t*2=b", std::nullopt},
        StoringCase{"application/x-a; t*01=a", std::nullopt},
        StoringCase{"application/x-a; t*=''a; t*1=b", std::nullopt},
        StoringCase{"application/x-a; t*1=b; t*=''a", std::nullopt},
        StoringCase{"application/x-a; t*0=a; t=b", std::nullopt},
        StoringCase{"application/x-a; a=1; A=2", std::nullopt},
        // Syntax errors.
        StoringCase{"", std::nullopt}, StoringCase{"/plain", std::nullopt},
        StoringCase{"text/", std::nullopt}, StoringCase{"a/b/c", std::nullopt},
        StoringCase{"a b/c", std::nullopt}, StoringCase{"a/b c", std::nullopt},
        StoringCase{"a/b\r", std::nullopt}, StoringCase{"a/b; c", std::nullopt},
        StoringCase{"a/b; c=", std::nullopt}, StoringCase{"a/b; =c", std::nullopt},
        StoringCase{"a/b; c=d e", std::nullopt}, StoringCase{"a/b;; c=d", std::nullopt},
        StoringCase{"a/b; c=\"x\\\"y\"", "a/b; c=\"x\\\"y\""},
        StoringCase{"a/b; c=\"x\x01\"", std::nullopt}, StoringCase{"a/b; c=\"x", std::nullopt},
        StoringCase{"a/b; c=d\x7F", std::nullopt}));

// The result can be shorter than the input: the two bytes of İ and the three bytes of the Kelvin
// sign each become a single ASCII letter. Callers can't assume that byte positions carry over.
TEST(UnicodeText, SimpleLowercaseMapping) {
    EXPECT_EQ(unicode::lowercase(".HTML"), ".html");
    EXPECT_EQ(unicode::lowercase(".\xC3\x84\xC3\x96"), ".\xC3\xA4\xC3\xB6"); // ÄÖ -> äö
    EXPECT_EQ(unicode::lowercase(".\xCE\xA3X"), ".\xCF\x83x");               // ΣX -> σx
    EXPECT_EQ(unicode::lowercase(".\xC4\xB0"), ".i");                        // İ -> i
    EXPECT_EQ(unicode::lowercase(".\xE2\x84\xAA"), ".k");                    // Kelvin sign
    EXPECT_EQ(unicode::lowercase(".\xF0\x90\x90\x80"), ".\xF0\x90\x90\xA8"); // Deseret
    EXPECT_EQ(unicode::lowercase("\xC3\x9F"), "\xC3\x9F"); // ß has no simple mapping
    // Ill-formed sequences are copied byte for byte, neighbours still mapped.
    EXPECT_EQ(unicode::lowercase("A\xC3"), "a\xC3");
    // The literal is split because B is a hex digit and would become part of the "\x81" escape.
    EXPECT_EQ(unicode::lowercase("A\xC0\x81"
                                 "B"),
              "a\xC0\x81"
              "b");                                                          // overlong
    EXPECT_EQ(unicode::lowercase("\xED\xA0\x80Z"), "\xED\xA0\x80z");         // surrogate
    EXPECT_EQ(unicode::lowercase("\xF4\x90\x80\x80Z"), "\xF4\x90\x80\x80z"); // > U+10FFFF
    // A stray continuation byte followed by a three-byte sequence cut off after two. The input
    // ends inside the sequence, so this also covers decoding at the end of the text.
    EXPECT_EQ(unicode::lowercase("\x80\xE2\x84"), "\x80\xE2\x84");
}

TEST(UnicodeText, WhiteSpaceProperty) {
    // U+2000 and U+200A are the two ends of one run of space characters, and U+200B in the next
    // list is the first code point past it.
    for (char32_t c : {0x09u, 0x0Au, 0x0Bu, 0x0Cu, 0x0Du, 0x20u, 0x85u, 0xA0u, 0x1680u, 0x2000u,
                       0x200Au, 0x2028u, 0x2029u, 0x202Fu, 0x205Fu, 0x3000u}) {
        EXPECT_TRUE(unicode::isWhiteSpace(c)) << std::hex << static_cast<unsigned>(c);
    }
    // These are easily taken for white space: the control characters U+1C and U+1F, the zero-width
    // space, the direction mark and the byte order mark don't have the property.
    for (char32_t c : {0x00u, 0x1Cu, 0x1Fu, 0x41u, 0x180Eu, 0x200Bu, 0x200Eu, 0xFEFFu}) {
        EXPECT_FALSE(unicode::isWhiteSpace(c)) << std::hex << static_cast<unsigned>(c);
    }
}

// The generated table agrees with the C library's mapping in its UTF-8
// locale, an independent reading of the same character data.
TEST(UnicodeText, AgreesWithTheCLibraryMapping) {
    // Creates a separate locale object and leaves the process locale alone, so other tests aren't
    // affected. It has to be released with freelocale.
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8 == static_cast<locale_t>(nullptr)) {
        GTEST_SKIP() << "no C.UTF-8 locale";
    }
    int differences = 0;
    // Covers all code points up to U+10FFFF, surrogates included, so both unmapped and mapped
    // characters are compared.
    for (char32_t c = 0; c < 0x110000; ++c) {
        const auto libc = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
        // The count goes up for every mismatch, but the first ten alone are reported one by one.
        // With 25 mismatches there would be ten messages and a final failure giving 25.
        // ADD_FAILURE doesn't leave the function, so the loop finishes and the locale is still
        // freed.
        if (libc != unicode::simpleLowercase(c) && ++differences <= 10) {
            ADD_FAILURE() << std::hex << static_cast<unsigned>(c) << " -> C library "
                          << static_cast<unsigned>(libc) << ", table "
                          << static_cast<unsigned>(unicode::simpleLowercase(c))
                          << " (table from Unicode " << unicode::kUnicodeVersion << ")";
        }
    }
    freelocale(utf8);
    EXPECT_EQ(differences, 0);
}

// The name becomes part of the test's name through the generator at the end of the suite, so it
// must be unique there and made of letters and digits.
struct SniffCase {
    std::string name;
    std::string data;
    std::string expected;
};

// Prints the name rather than the data, which can hold NULs and other unprintable bytes.
void PrintTo(const SniffCase& c, std::ostream* os) {
    *os << c.name;
}

class Sniffing : public ::testing::TestWithParam<SniffCase> {};

TEST_P(Sniffing, FirstMatchingSignature) {
    EXPECT_EQ(sniffMediaType(GetParam().data), GetParam().expected);
}

const std::string kOctets = "application/octet-stream";

// Builds the start of an MP4 file: a four-byte size, highest byte first, then "ftyp", then the
// brands from offset 8 on. The size is written as given and not worked out from the brands, so a
// case can declare a wrong one: 1024 is written as 00 00 04 00 however short the data is.
std::string ftypBox(std::uint32_t size, const std::string& brands) {
    std::string box = {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                       static_cast<char>(size >> 8), static_cast<char>(size)};
    return box + "ftyp" + brands;
}

// The filler is plain text, so the one odd byte decides the result. The index must be below size.
std::string withByteAt(std::size_t size, std::size_t at, char byte) {
    std::string data(size, 'a');
    data[at] = byte;
    return data;
}

// Data with embedded NULs uses the s suffix, because a plain literal would end at the first NUL
// when converted to a string. Brands count at offset 8 and from 16 on: in "isommp41avc1" the mp41
// sits at 12 and is passed over. A box size of 516 fails although the data has 612 bytes, since
// sniffing looks at the first 512. The same cut makes a NUL at index 511 binary and one at 512
// unseen.
INSTANTIATE_TEST_SUITE_P(
    Signatures, Sniffing,
    ::testing::Values(
        SniffCase{"Empty", "", kPlain}, SniffCase{"OnlyWhitespace", "\t\n\x0C\r ", kPlain},
        // HTML tags: leading whitespace skipped, any case, then space or ">".
        SniffCase{"DoctypeLowerAfterSpaces", "   <!doctype html>", kHtml},
        SniffCase{"DoctypeThenSpace", "\r\n<!DOCTYPE HTML PUBLIC", kHtml},
        SniffCase{"BoldLower", "<b>bold</b>", kHtml}, SniffCase{"BrUpper", "<BR>", kHtml},
        SniffCase{"ParagraphAfterTab", "\t<p>", kHtml}, SniffCase{"Comment", "<!-- c -->", kHtml},
        SniffCase{"MixedCaseScript", "<ScRiPt>", kHtml}, SniffCase{"H1", "<h1 class=x>", kHtml},
        SniffCase{"HtmlWithNothingAfter", "<HTML", kPlain},
        SniffCase{"HtmlLowerNothingAfter", "<html", kPlain},
        SniffCase{"HtmlThenDigit", "<HTML5>", kPlain}, SniffCase{"BrThenSlash", "<br/>", kPlain},
        SniffCase{"CommentThenNewline", "<!--\n-->", kPlain},
        SniffCase{"VerticalTabIsNotSkipped", "\x0B<html>", kOctets},
        // Masked prefixes.
        SniffCase{"Xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        SniffCase{"XmlAfterWhitespace", "\n  <?xml ", "text/xml; charset=utf-8"},
        SniffCase{"XmlUpperIsNotXml", "<?XML ", kPlain},
        SniffCase{"Utf16BeBom", "\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
        SniffCase{"Utf16LeBom", "\xFF\xFE\x41\x00"s, "text/plain; charset=utf-16le"},
        SniffCase{"Utf8BomBeforeNul", "\xEF\xBB\xBF\x00"s, "text/plain; charset=utf-8"},
        SniffCase{"Utf8BomAloneIsText", "\xEF\xBB\xBF", kPlain},
        SniffCase{"Utf16BomAloneIsText", "\xFE\xFF", kPlain},
        SniffCase{"Webp", "RIFF\x10\x20\x30\x40WEBPVP8 "s, "image/webp"},
        SniffCase{"Aiff",
                  "FORM\x01\x02\x03\x04"
                  "AIFF"s,
                  "audio/aiff"},
        SniffCase{"Mp3", "ID3\x03\x00"s, "audio/mpeg"},
        SniffCase{"Ogg", "OggS\x00\x02"s, "application/ogg"},
        SniffCase{"OggWithoutNul", "OggS\x01"s, kOctets},
        SniffCase{"Midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
        SniffCase{"Avi",
                  "RIFF\x00\x00\x00\x00"
                  "AVI LIST"s,
                  "video/avi"},
        SniffCase{"Wave", "RIFF\xFF\xFF\xFF\xFFWAVEfmt "s, "audio/wave"},
        SniffCase{"EmbeddedOpenType", std::string(34, '\x07') + "LP",
                  "application/vnd.ms-fontobject"},
        // Exact prefixes never skip whitespace.
        SniffCase{"Pdf", "%PDF-1.7\n", "application/pdf"},
        SniffCase{"PdfAfterSpace", " %PDF-1.7", kPlain},
        SniffCase{"PostScript", "%!PS-Adobe-3.0", "application/postscript"},
        SniffCase{"Icon", "\x00\x00\x01\x00\x01"s, "image/x-icon"},
        SniffCase{"Cursor", "\x00\x00\x02\x00"s, "image/x-icon"},
        SniffCase{"BmpEvenIfText", "BM is a bitmap", "image/bmp"},
        SniffCase{"Gif87", "GIF87a", "image/gif"}, SniffCase{"Gif89", "GIF89a\x01"s, "image/gif"},
        SniffCase{"Gif88IsText", "GIF88a", kPlain},
        SniffCase{"Png", "\x89PNG\r\n\x1A\n\x00"s, "image/png"},
        SniffCase{"Jpeg", "\xFF\xD8\xFF\xE0"s, "image/jpeg"},
        SniffCase{"Webm", "\x1A\x45\xDF\xA3"s, "video/webm"},
        SniffCase{"Ttf", "\x00\x01\x00\x00\x00"s, "font/ttf"},
        SniffCase{"Otf", "OTTO\x00"s, "font/otf"}, SniffCase{"Ttc", "ttcf", "font/collection"},
        SniffCase{"Woff", "wOFF", "font/woff"}, SniffCase{"Woff2", "wOF2", "font/woff2"},
        SniffCase{"Gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
        SniffCase{"Zip", "PK\x03\x04"s, "application/zip"},
        SniffCase{"Rar4", "Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
        SniffCase{"Rar5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
        SniffCase{"Wasm",
                  "\x00"
                  "asm\x01\x00\x00\x00"s,
                  "application/wasm"},
        // MP4: the "mp4" brand at 8 or from 16 on, within a box that fits.
        SniffCase{"Mp4MajorBrand", ftypBox(16, "mp42\x00\x00\x00\x00"s), "video/mp4"},
        SniffCase{"Mp4CompatibleBrand", ftypBox(24, "isom\x00\x00\x02\x00iso2mp41"s), "video/mp4"},
        SniffCase{"Mp4MinorVersionIsNoBrand", ftypBox(20, "isommp41avc1"s), kOctets},
        SniffCase{"Mp4BrandOutsideTheBox", ftypBox(16, "isom\x00\x00\x00\x00mp41"s), kOctets},
        SniffCase{"Mp4SizeNotMultipleOf4", ftypBox(17, "mp42\x00\x00\x00\x00\x00"s), kOctets},
        SniffCase{"Mp4SizeBeyondData", ftypBox(1024, "mp42\x00\x00\x00\x00"s), kOctets},
        SniffCase{"Mp4SizeBeyond512", ftypBox(516, "mp42") + std::string(600, '\0'), kOctets},
        SniffCase{"Mp4TooShort", ftypBox(8, ""), kOctets},
        // Text: binary data bytes, and the 512-byte cut.
        SniffCase{"EscAndDelAreText", "\x1B[0m\x7F", kPlain},
        SniffCase{"Latin1IsText", "caf\xE9 cr\xE8me", kPlain},
        SniffCase{"NulIsBinary", "a\x00b"s, kOctets}, SniffCase{"VtIsBinary", "a\x0B", kOctets},
        SniffCase{"FsIsBinary", "a\x1C", kOctets},
        SniffCase{"WhitespaceThenNul", "  \x00"s, kOctets},
        SniffCase{"NulAt511", withByteAt(600, 511, '\0'), kOctets},
        SniffCase{"NulAt512", withByteAt(600, 512, '\0'), kPlain},
        SniffCase{"NulAt600", withByteAt(601, 600, '\0'), kPlain},
        SniffCase{"TagAfter512Whitespace", std::string(512, ' ') + "<html>", kPlain}),
    [](const auto& testInfo) { return testInfo.param.name; });

// Aims at the moment when the shared tables are first needed. No other test here calls
// mediaTypeForExtension, so none of them has built those tables beforehand.
TEST(MediaTypeForExtension, ConcurrentFirstLookupsAllSeeTheBuiltTables) {
    constexpr int kThreads = 8;
    // Holds each thread until all eight have arrived, then releases them together so that their
    // first lookups overlap. Without it, early threads could finish before later ones start.
    std::latch start(kThreads);
    // Sized in advance so that each thread writes to its own element. No lock is needed, and the
    // vector doesn't grow while threads use it.
    std::vector<std::string> answers(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop goes on changing i while the threads
        // run. The rest is captured by reference and outlives them, since they are joined below.
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            answers[static_cast<std::size_t>(i)] = mediaTypeForExtension(i % 2 ? ".js" : ".Html");
        });
    }
    // Joining comes before reading the answers, which makes the threads' writes visible here. A
    // thread still joinable when destroyed would also end the program.
    for (auto& thread : threads) {
        thread.join();
    }
    // Built-in rows win over whatever this machine's tables say.
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(answers[static_cast<std::size_t>(i)], i % 2 ? kJs : kHtml);
    }
    EXPECT_EQ(mediaTypeForExtension(""), "");
    EXPECT_EQ(mediaTypeForExtension("."), "");
}

} // namespace
} // namespace dirserve::fileservice
