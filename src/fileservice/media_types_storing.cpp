// The media type texts of the system's tables: the type and subtype checked
// as MIME tokens, the parameters read with RFC 2231 continuations and
// extended values, and a "text/" type without a charset given UTF-8.
#include "fileservice/media_types_storing.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "base/ascii.h"

namespace dirserve::fileservice {

namespace {

bool isMimeToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), isMimeTokenChar);
}

// Linear white space between the parts of a header-style value. Only space
// and tab, so that no other control byte can reach a header.
bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

struct Parameter {
    std::string_view name;    // as written
    std::string_view written; // the value as written, quotes included
    std::string value;        // the value with quoting removed
    bool quoted = false;
};

class ParameterParser {
  public:
    explicit ParameterParser(std::string_view text) : text_(text) {}

    // Reads `*(";" attribute "=" value)` with blanks around each part; a
    // trailing ";" (or several) is accepted.
    std::optional<std::vector<Parameter>> parse() {
        std::vector<Parameter> params;
        while (true) {
            skipBlanks();
            if (atEnd()) {
                return params;
            }
            if (text_[pos_] != ';') {
                return std::nullopt;
            }
            ++pos_;
            skipBlanks();
            if (atEnd()) {
                return params;
            }
            if (text_[pos_] == ';') {
                if (trimBlanks(text_.substr(pos_)).find_first_not_of("; \t") !=
                    std::string_view::npos) {
                    return std::nullopt;
                }
                return params;
            }
            Parameter param;
            param.name = readToken();
            if (param.name.empty()) {
                return std::nullopt;
            }
            skipBlanks();
            if (atEnd() || text_[pos_] != '=') {
                return std::nullopt;
            }
            ++pos_;
            skipBlanks();
            if (!readValue(param)) {
                return std::nullopt;
            }
            params.push_back(std::move(param));
        }
    }

  private:
    bool atEnd() const { return pos_ >= text_.size(); }
    void skipBlanks() {
        while (!atEnd() && isBlank(text_[pos_])) {
            ++pos_;
        }
    }
    std::string_view readToken() {
        const std::size_t start = pos_;
        while (!atEnd() && isMimeTokenChar(text_[pos_])) {
            ++pos_;
        }
        return text_.substr(start, pos_ - start);
    }
    bool readValue(Parameter& param) {
        const std::size_t start = pos_;
        if (atEnd() || text_[pos_] != '"') {
            std::string_view token = readToken();
            param.written = token;
            param.value = std::string(token);
            return !token.empty();
        }
        param.quoted = true;
        ++pos_;
        while (!atEnd()) {
            char c = text_[pos_++];
            if (c == '"') {
                param.written = text_.substr(start, pos_ - start);
                return true;
            }
            if (c == '\\') {
                if (atEnd()) {
                    return false;
                }
                c = text_[pos_++];
            }
            const auto byte = static_cast<unsigned char>(c);
            if ((byte < 0x20 && c != '\t') || byte == 0x7F) {
                return false; // no control byte may reach a header
            }
            param.value.push_back(c);
        }
        return false; // unterminated quoted string
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// Percent-decodes RFC 2231 extended octets; nullopt on a bad escape or a
// character outside attribute-char.
std::optional<std::string> decodeExtendedOctets(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) {
                return std::nullopt;
            }
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high < 0 || low < 0) {
                return std::nullopt;
            }
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else if (c == '*' || c == '\'') {
            return std::nullopt;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// The parameters' values by lower-case name after joining RFC 2231
// continuations and decoding extended values; nullopt when the list breaks
// that syntax or names a parameter twice.
std::optional<std::map<std::string, std::string>>
decodeParameters(const std::vector<Parameter>& params) {
    std::map<std::string, std::string> plain;
    std::map<std::string, std::map<unsigned, std::string>> sectioned;
    std::set<std::string> unsectioned; // names given as "name*", which takes no sections
    for (const Parameter& param : params) {
        const std::string name = asciiLower(param.name);
        const std::size_t star = name.find('*');
        if (star == std::string::npos) {
            if (!plain.emplace(name, param.value).second || sectioned.count(name) != 0) {
                return std::nullopt;
            }
            continue;
        }
        const std::string base = name.substr(0, star);
        std::string_view rest = std::string_view(name).substr(star + 1);
        if (base.empty() || plain.count(base) != 0) {
            return std::nullopt;
        }
        // "name*" is one extended value; "name*N" and "name*N*" are sections.
        const bool numbered = !rest.empty();
        const bool extended = !numbered || rest.back() == '*';
        if (numbered && extended) {
            rest.remove_suffix(1);
        }
        unsigned section = 0;
        if (numbered) {
            // One to three digits, without a leading zero except in "0" itself.
            const std::optional<std::uint64_t> number = parseDecimalLength(rest, 3);
            if (!number || (rest.size() > 1 && rest[0] == '0')) {
                return std::nullopt;
            }
            section = static_cast<unsigned>(*number);
        }
        std::string value = param.value;
        if (extended) {
            if (param.quoted) {
                return std::nullopt; // extended values are never quoted strings
            }
            std::string_view octets = param.written;
            if (section == 0) {
                // charset ' language ' octets
                const std::size_t first = octets.find('\'');
                const std::size_t second =
                    first == std::string_view::npos ? first : octets.find('\'', first + 1);
                if (second == std::string_view::npos) {
                    return std::nullopt;
                }
                octets = octets.substr(second + 1);
            }
            auto decoded = decodeExtendedOctets(octets);
            if (!decoded) {
                return std::nullopt;
            }
            value = std::move(*decoded);
        }
        auto& sections = sectioned[base];
        if (!sections.emplace(section, std::move(value)).second) {
            return std::nullopt;
        }
        if (!numbered) {
            unsectioned.insert(base);
        }
        if (unsectioned.count(base) != 0 && sections.size() > 1) {
            return std::nullopt;
        }
    }
    for (auto& [base, sections] : sectioned) {
        std::string joined;
        unsigned expected = 0;
        for (auto& [index, value] : sections) {
            if (index != expected++) {
                return std::nullopt; // a gap in the continuation sections
            }
            joined += value;
        }
        plain.emplace(base, std::move(joined));
    }
    return plain;
}

// The parameter name without an RFC 2231 section or extension mark.
std::string baseName(std::string_view name) {
    return asciiLower(name.substr(0, std::min(name.find('*'), name.size())));
}

} // namespace

std::optional<std::string> storedMediaType(std::string_view text) {
    const std::size_t semicolon = std::min(text.find(';'), text.size());
    const std::string_view base = trimBlanks(text.substr(0, semicolon));
    const std::size_t slash = std::min(base.find('/'), base.size());
    const std::string_view type = base.substr(0, slash);
    if (!isMimeToken(type)) {
        return std::nullopt;
    }
    std::string_view subtype;
    if (slash < base.size()) {
        subtype = base.substr(slash + 1);
        if (!isMimeToken(subtype)) {
            return std::nullopt;
        }
    }
    auto params = ParameterParser(text.substr(semicolon)).parse();
    if (!params) {
        return std::nullopt;
    }
    auto values = decodeParameters(*params);
    if (!values) {
        return std::nullopt;
    }
    // The case-sensitive "text/" test keeps e.g. "Text/Plain" as written.
    if (!trimBlanks(text).starts_with("text/")) {
        return std::string(text);
    }
    const auto charset = values->find("charset");
    if (charset != values->end() && !charset->second.empty()) {
        return std::string(text);
    }
    std::string stored = "text/" + asciiLower(subtype);
    for (const Parameter& param : *params) {
        if (baseName(param.name) != "charset") {
            stored.append("; ").append(param.name).append("=").append(param.written);
        }
    }
    stored.append("; charset=utf-8");
    return stored;
}

} // namespace dirserve::fileservice
