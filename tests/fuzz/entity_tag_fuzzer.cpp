// Entity tags and tag lists: a scanned tag and the rest are views inside the
// text, in order; a tag matches itself; "*" matches anything; nothing but
// "*" matches a reply without a tag; the walk ends on any list.
#include <string>

#include "fileservice/entity_tags.h"
#include "fuzz_check.h"

using namespace dirserve::fileservice;
using dirserve::fuzz::viewInside;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in = dirserve::fuzz::asText(data, size);
    // Before the first NUL: a text to scan and an own tag; after it: a list.
    std::size_t nul = in.find('\0');
    std::string_view text = in.substr(0, nul);
    std::string_view list = nul == std::string_view::npos ? in : in.substr(nul + 1);

    ScannedTag t = scanEntityTag(text);
    FUZZ_CHECK(viewInside(t.tag, text) && viewInside(t.rest, text));
    if (t.tag.empty()) {
        FUZZ_CHECK(t.rest.empty());
    } else {
        bool weak = t.tag.starts_with("W/");
        std::string_view opaque = weak ? t.tag.substr(2) : t.tag;
        FUZZ_CHECK(opaque.size() >= 2 && opaque.front() == '"' && opaque.back() == '"');
        FUZZ_CHECK(opaque.substr(1, opaque.size() - 2).find('"') == std::string_view::npos);
        if (!t.rest.empty()) {
            FUZZ_CHECK(t.rest.data() >= t.tag.data() + t.tag.size());
        }
        // A tag matches itself: strongly when it is strong, weakly always.
        FUZZ_CHECK(walkTagList(t.tag, t.tag, TagComparison::weak) == TagListResult::matched);
        if (!weak) {
            FUZZ_CHECK(walkTagList(t.tag, t.tag, TagComparison::strong) == TagListResult::matched);
            std::string weakened = "W/" + std::string(t.tag);
            FUZZ_CHECK(walkTagList(weakened, t.tag, TagComparison::weak) == TagListResult::matched);
            FUZZ_CHECK(walkTagList(weakened, t.tag, TagComparison::strong) !=
                       TagListResult::matched);
            // Found again after other elements.
            std::string longer = "\"zz\", W/\"y\" ," + std::string(t.tag);
            FUZZ_CHECK(walkTagList(longer, t.tag, TagComparison::strong) == TagListResult::matched);
        }
    }
    FUZZ_CHECK(walkTagList("*", t.tag, TagComparison::strong) == TagListResult::matched);
    for (TagComparison c : {TagComparison::strong, TagComparison::weak}) {
        walkTagList(list, t.tag, c);
        if (walkTagList(list, "", c) == TagListResult::matched) {
            FUZZ_CHECK(list.find('*') != std::string_view::npos);
        }
    }
    return 0;
}
