// UTF-8 decoding and encoding, and the character properties read from the
// generated Unicode tables by binary search.
#include "fileservice/unicode_text.h"

#include <algorithm>

#include "fileservice/unicode_data.h"

namespace dirserve::fileservice::unicode {

namespace {

bool isContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

} // namespace

// pos must lie inside text, since the lead byte is read unchecked. The lead byte gives the length
// and the top bits, and each continuation byte adds six more: E2 82 AC goes 0x2, 0x82, 0x20AC.
DecodedChar decodeUtf8(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {
        return {lead, 1, true};
    }
    std::size_t size = 0;
    char32_t code = 0;
    char32_t minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        size = 2;
        code = lead & 0x1Fu;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        size = 3;
        code = lead & 0x0Fu;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        size = 4;
        code = lead & 0x07u;
        minimum = 0x10000;
    } else {
        return {}; // continuation byte, C0/C1 (always overlong) or F5..FF
    }
    // Checked before the loop so that a sequence cut off by the end of text is invalid and not
    // read past the end.
    if (text.size() - pos < size) {
        return {};
    }
    for (std::size_t i = 1; i < size; ++i) {
        const auto byte = static_cast<unsigned char>(text[pos + i]);
        if (!isContinuation(byte)) {
            return {};
        }
        code = (code << 6) | (byte & 0x3Fu);
    }
    // The lead byte alone can't rule these out: E0 80 AF is an overlong 0x2F, ED A0 80 is the
    // surrogate 0xD800, and F4 90 80 80 is 0x110000.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return {};
    }
    return {code, size, true};
}

// The caller must pass a valid code point, as surrogates and values above 0x10FFFF are not
// rejected. For example, 0xE9 takes the two-byte form: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void appendUtf8(std::string& out, char32_t code) {
    auto put = [&out](char32_t bits) { out.push_back(static_cast<char>(bits)); };
    if (code < 0x80) {
        put(code);
    } else if (code < 0x800) {
        put(0xC0 | (code >> 6));
        put(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        put(0xE0 | (code >> 12));
        put(0x80 | ((code >> 6) & 0x3F));
        put(0x80 | (code & 0x3F));
    } else {
        put(0xF0 | (code >> 18));
        put(0x80 | ((code >> 12) & 0x3F));
        put(0x80 | ((code >> 6) & 0x3F));
        put(0x80 | (code & 0x3F));
    }
}

bool isWhiteSpace(char32_t code) {
    // Finds the first range that ends at or after code. It is the only one that can hold code, but
    // code may still fall in the gap before it, hence the check of first. The search relies on the
    // ranges being ascending.
    const auto it = std::lower_bound(kWhiteSpace.begin(), kWhiteSpace.end(), code,
                                     [](const CodeRange& r, char32_t c) { return r.last < c; });
    return it != kWhiteSpace.end() && it->first <= code;
}

char32_t simpleLowercase(char32_t code) {
    if (code < 0x80) {
        return code >= 'A' && code <= 'Z' ? code + ('a' - 'A') : code;
    }
    const auto it = std::lower_bound(kSimpleLowercase.begin(), kSimpleLowercase.end(), code,
                                     [](const LowerMapping& m, char32_t c) { return m.from < c; });
    // The search stops at the first entry not below code, which may belong to a later code point,
    // so only an exact match is used.
    return it != kSimpleLowercase.end() && it->from == code ? it->to : code;
}

std::string lowercase(std::string_view text) {
    const bool ascii = std::all_of(text.begin(), text.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        std::string out(text); // lowered in place: one copy, no append per byte
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return out;
    }
    std::string out;
    // Only an estimate, as a mapping can change the encoded length: U+023A takes two bytes and its
    // lower case U+2C65 three.
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const DecodedChar ch = decodeUtf8(text, pos);
        if (ch.valid) {
            appendUtf8(out, simpleLowercase(ch.code));
        } else {
            // An invalid byte is copied as it stands, so text that isn't UTF-8 keeps those bytes
            // while the valid characters around them are still lowered.
            out.push_back(text[pos]);
        }
        pos += ch.size;
    }
    return out;
}

} // namespace dirserve::fileservice::unicode
