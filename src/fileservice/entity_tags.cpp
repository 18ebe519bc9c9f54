// Entity tags: scanning one quoted tag (optionally weak) and walking a
// comma-separated tag list with the strong or the weak comparison.
#include "fileservice/entity_tags.h"

#include "base/ascii.h"

namespace dirserve::fileservice {

namespace {

// 0x21, 0x23-0x7E and every byte from 0x80 up.
bool isTagChar(unsigned char c) {
    return c == 0x21 || (c >= 0x23 && c != 0x7F);
}

bool isWeak(std::string_view tag) {
    return tag.starts_with("W/");
}

bool tagsMatch(std::string_view theirs, std::string_view ours, TagComparison comparison) {
    if (ours.empty()) {
        return false; // the reply carries no tag of its own
    }
    if (comparison == TagComparison::strong) {
        return theirs == ours && !isWeak(theirs) && !isWeak(ours);
    }
    if (isWeak(theirs)) {
        theirs.remove_prefix(2);
    }
    if (isWeak(ours)) {
        ours.remove_prefix(2);
    }
    return theirs == ours;
}

} // namespace

ScannedTag scanEntityTag(std::string_view text) {
    text = trimListSpace(text);
    std::size_t open = text.starts_with("W/") ? 2 : 0;
    if (text.size() < open + 2 || text[open] != '"') {
        return {};
    }
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '"') {
            return {text.substr(0, i + 1), text.substr(i + 1)};
        }
        if (!isTagChar(c)) {
            return {};
        }
    }
    return {};
}

TagListResult walkTagList(std::string_view list, std::string_view ownTag,
                          TagComparison comparison) {
    for (;;) {
        list = trimListSpace(list);
        if (list.empty()) {
            return TagListResult::ended;
        }
        if (list.front() == ',') {
            list.remove_prefix(1);
            continue;
        }
        if (list.front() == '*') {
            return TagListResult::matched;
        }
        ScannedTag scanned = scanEntityTag(list);
        if (scanned.tag.empty()) {
            return TagListResult::malformed;
        }
        if (tagsMatch(scanned.tag, ownTag, comparison)) {
            return TagListResult::matched;
        }
        list = scanned.rest;
    }
}

} // namespace dirserve::fileservice
