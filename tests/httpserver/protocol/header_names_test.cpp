// The lookup of the known header names on each side against a search of the
// table by equalsIgnoreCase: each name in every mix of letter case, and every byte
// value at every place of each name, of the names one byte shorter and one
// longer (a byte that folds onto a letter or "-" without being one must not
// be taken for it).
#include "httpserver/protocol/header_names.h"

#include <string>

#include <gtest/gtest.h>

#include "base/ascii.h"

namespace dirserve::http {
namespace {

template <std::size_t N> void agreesWithASearch(Side side, const NameIndex<N>& index) {
    auto search = [&](std::string_view text) {
        for (const KnownName& e : kKnownHeaders) {
            if (equalsIgnoreCase(text, e.text)) {
                return e.number(side);
            }
        }
        return NameIndex<N>::kNone;
    };
    for (const KnownName& e : kKnownHeaders) {
        const std::string name(e.text);
        std::string lower = name;
        std::string upper = name;
        std::string mixed = name;
        for (std::size_t i = 0; i < name.size(); ++i) {
            const bool letter = name[i] != '-';
            lower[i] = letter ? static_cast<char>(name[i] | 0x20) : name[i];
            upper[i] = letter ? static_cast<char>(name[i] & ~0x20) : name[i];
            mixed[i] = i % 2 == 0 ? lower[i] : upper[i];
        }
        for (const std::string& text : {name, lower, upper, mixed}) {
            ASSERT_EQ(index.find(text), e.number(side)) << text;
        }
        for (const std::string& base : {name, name.substr(0, name.size() - 1), name + "s"}) {
            for (std::size_t at = 0; at < base.size(); ++at) {
                for (int b = 0; b < 256; ++b) {
                    std::string text = base;
                    text[at] = static_cast<char>(b);
                    ASSERT_EQ(index.find(text), search(text))
                        << "byte " << b << " at " << at << " of " << base;
                }
            }
        }
    }
    const std::string empty;
    EXPECT_EQ(index.find(empty), NameIndex<N>::kNone);
}

TEST(HeaderNames, RequestLookupAgreesWithASearch) {
    agreesWithASearch(Side::request, kRequestHeaderIndex);
    for (const KnownName& e : kKnownHeaders) {
        if (e.number(Side::request) < static_cast<int>(RequestHeaderId::count)) {
            EXPECT_EQ(headerName(static_cast<RequestHeaderId>(e.number(Side::request))), e.text);
        }
    }
}

TEST(HeaderNames, ReplyLookupAgreesWithASearch) {
    agreesWithASearch(Side::reply, kReplyHeaderIndex);
    EXPECT_EQ(headerIdOf("content-type"), HeaderId::contentType);
    EXPECT_EQ(headerIdOf("Content\rType"), HeaderId::other);
    EXPECT_EQ(headerIdOf("X-Thing"), HeaderId::other);
    for (const KnownName& e : kKnownHeaders) {
        if (e.number(Side::reply) != KnownName::kNoNumber) {
            EXPECT_EQ(headerName(static_cast<HeaderId>(e.number(Side::reply))), e.text);
        }
    }
    EXPECT_EQ(headerName(HeaderId::other), "");
}

} // namespace
} // namespace dirserve::http
