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

} // namespace
} // namespace dirserve::http
