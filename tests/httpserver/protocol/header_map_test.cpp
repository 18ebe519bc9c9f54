// The reply's header map: what set, add and remove leave behind, for known
// names (kept with a presence bit) and others.
#include "httpserver/protocol/header_map.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dirserve::http {
namespace {

std::string valueOf(const HeaderMap& m, HeaderId id) {
    std::optional<std::string_view> v = m.get(id);
    return v ? std::string(*v) : "(absent)";
}

TEST(HeaderMap, SetAfterRepeatedAddKeepsOneValue) {
    for (HeaderId id : {HeaderId::contentLength, HeaderId::connection, HeaderId::contentType}) {
        HeaderMap m;
        m.add(headerName(id), "1");
        m.add(headerName(id), "2");
        m.set(id, "3");
        EXPECT_EQ(valueOf(m, id), "3");
        EXPECT_EQ(m.size(), 1u);
        m.remove(id);
        EXPECT_EQ(valueOf(m, id), "(absent)");
    }
}

TEST(HeaderMap, OtherNamesComparedWithoutCase) {
    HeaderMap m;
    m.add("X-Thing", "1");
    m.add("x-thing", "2");
    m.set("X-THING", "3");
    ASSERT_TRUE(m.get("x-Thing"));
    EXPECT_EQ(*m.get("x-Thing"), "3");
    EXPECT_EQ(m.size(), 1u);
}

// A value cut from the one it replaces (a slot's and a listed one's).
TEST(HeaderMap, ValueTakenFromTheOneItReplaces) {
    HeaderMap m;
    m.set(HeaderId::contentType, "text/plain");
    m.set(HeaderId::contentType, std::string_view(*m.get(HeaderId::contentType)).substr(0, 4));
    EXPECT_EQ(valueOf(m, HeaderId::contentType), "text");
    m.set("X-Thing", "abcdef");
    m.set("X-Thing", std::string_view(*m.get("X-Thing")).substr(0, 3));
    EXPECT_EQ(*m.get("x-thing"), "abc");
}

// A length set as a number reads as its digits and is kept as the number
// only while it stands; a fixed text survives a copy into another map.
TEST(HeaderMap, LengthAndFixedValuesUntilReplaced) {
    HeaderMap other;
    other.set(HeaderId::date, "D"); // the slots exist from here on
    other.setLength(1024);
    other.setFixed(HeaderId::acceptRanges, "bytes");
    EXPECT_EQ(valueOf(other, HeaderId::contentLength), "1024");
    EXPECT_EQ(other.declaredLength(), 1024u);
    HeaderMap copy;
    copy.assign(other);
    EXPECT_EQ(copy.declaredLength(), 1024u);
    other.set(HeaderId::contentLength, "7");
    other.set(HeaderId::acceptRanges, "none");
    EXPECT_EQ(other.declaredLength(), std::nullopt);
    EXPECT_EQ(valueOf(other, HeaderId::contentLength), "7");
    EXPECT_EQ(valueOf(other, HeaderId::acceptRanges), "none");
    EXPECT_FALSE(HeaderLines(other).plain(HeaderId::acceptRanges));
    EXPECT_EQ(valueOf(copy, HeaderId::acceptRanges), "bytes");
}

// A date set by its second reads as its text, also when set again after a
// clear, and an earlier second after a later one (a file older than the one
// served before it) reads as its own; a second date slot at the same time
// gets a text of its own.
TEST(HeaderMap, DatesBySecond) {
    HeaderMap m;
    m.set(HeaderId::etag, "x"); // the slots exist from here on
    m.setDate(HeaderId::lastModified, 784111777);
    m.setDate(HeaderId::date, 0);
    EXPECT_EQ(valueOf(m, HeaderId::lastModified), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(valueOf(m, HeaderId::date), "Thu, 01 Jan 1970 00:00:00 GMT");
    m.clear();
    m.setDate(HeaderId::lastModified, 784111777);
    EXPECT_EQ(valueOf(m, HeaderId::lastModified), "Sun, 06 Nov 1994 08:49:37 GMT");
    m.clear();
    m.setDate(HeaderId::lastModified, 784111776);
    EXPECT_EQ(valueOf(m, HeaderId::lastModified), "Sun, 06 Nov 1994 08:49:36 GMT");
    m.clear();
    m.setDate(HeaderId::lastModified, 784111777);
    EXPECT_EQ(valueOf(m, HeaderId::lastModified), "Sun, 06 Nov 1994 08:49:37 GMT");
    m.set(HeaderId::lastModified, "then");
    m.setDate(HeaderId::date, 784111778);
    EXPECT_EQ(valueOf(m, HeaderId::lastModified), "then");
    EXPECT_EQ(valueOf(m, HeaderId::date), "Sun, 06 Nov 1994 08:49:38 GMT");
}

// The list's entries are reused after a clear: each takes the name it is
// given now, whatever the one it held before (a known name after another, a
// known one after another name, the other way round, another spelling), and
// is sorted by that name.
TEST(HeaderMap, ReusedListEntryTakesItsNewName) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"Cache-Control", "Etag"}, {"X-Thing", "Etag"}, {"Etag", "X-Thing"},
        {"etag", "Etag"},          {"Etag", "etag"},
    };
    for (auto [before, after] : cases) {
        HeaderMap m;
        // The first value of a known name in its own spelling takes its
        // slot, the second goes to the list.
        m.add(before, "1");
        m.add(before, "2");
        m.clear();
        m.add(after, "3");
        m.add(after, "4");
        std::vector<std::string> lines;
        m.forEach([&](std::string_view name, std::string_view value) {
            lines.push_back(std::string(name) + ": " + std::string(value));
        });
        const std::string name(after);
        EXPECT_EQ(lines, (std::vector<std::string>{name + ": 3", name + ": 4"}))
            << before << " before";
        for (const HeaderMap::Entry& e : HeaderLines(m).listed()) {
            EXPECT_EQ(e.id(), headerIdOf(after)) << before << " before";
            EXPECT_EQ(e.order(), nameOrder(after)) << before << " before";
        }
    }
}

} // namespace
} // namespace dirserve::http
