// The reply's header map: what set, add and remove leave behind, for known
// names (kept with a presence bit) and others.
#include "httpserver/protocol/http_message.h"

#include <gtest/gtest.h>

#include <string>

namespace dirserve::http {
namespace {

std::string valueOf(const HeaderMap& m, HeaderId id) {
    const std::string* v = m.get(id);
    return v != nullptr ? *v : "(absent)";
}

TEST(HeaderMap, SetAfterRepeatedAddKeepsOneValue) {
    for (HeaderId id : {HeaderId::contentLength, HeaderId::connection, HeaderId::contentType}) {
        HeaderMap m;
        m.add(kHeaderNames[static_cast<int>(id)], "1");
        m.add(kHeaderNames[static_cast<int>(id)], "2");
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
    ASSERT_NE(m.get("x-Thing"), nullptr);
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

} // namespace
} // namespace dirserve::http
