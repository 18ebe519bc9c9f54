// The request as a handler sees it, and the header set of the reply it
// writes.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "httpserver/diagnostic_log.h"

namespace dirserve::http {

// One request header line as received. Both views point into the
// connection's read buffer and are valid only while the request is served.
struct HeaderField {
    std::string_view name;
    std::string_view value;
};

// A request as the handler sees it. Views point into the connection's buffer
// and stay valid until the handler returns.
struct Request {
    std::string_view method;
    std::string_view target; // as received, still percent-encoded
    // The percent-decoded path of the target ("*" for the target "*", empty for
    // an absolute URL without a path). The handler may rewrite it.
    std::string path;
    // The text after the first "?" of the target, as received; empty when the
    // target has none or ends in a bare "?".
    std::string_view rawQuery;
    int versionMajor = 1;
    int versionMinor = 1;
    std::vector<HeaderField> headers;
    // Where the server's diagnostic lines go; never null while a handler runs.
    const DiagnosticLog* log = nullptr;

    // The value of the first header of that name (letter case ignored), with
    // leading and trailing blanks and tabs removed; empty when absent.
    std::string_view header(std::string_view name) const;

    bool atLeastHttp11() const {
        return versionMajor > 1 || (versionMajor == 1 && versionMinor >= 1);
    }
};

// The reply's header set. Names are given in canonical form ("Content-Type")
// and compared ignoring letter case. Storage is reused across replies.
class HeaderMap {
  public:
    struct Entry {
        std::string name;
        std::string value;
    };

    // Replaces every value of name with this one.
    void set(std::string_view name, std::string_view value);
    // Adds a further value of name.
    void add(std::string_view name, std::string_view value);
    void remove(std::string_view name);
    // The first value of name, or null when the set has none.
    const std::string* get(std::string_view name) const;
    bool has(std::string_view name) const { return get(name) != nullptr; }
    void clear() { size_ = 0; }
    // Holds a copy of other's entries.
    void assign(const HeaderMap& other);
    void swap(HeaderMap& other) noexcept {
        entries_.swap(other.entries_);
        std::swap(size_, other.size_);
    }

    const Entry* begin() const { return entries_.data(); }
    const Entry* end() const { return entries_.data() + size_; }
    std::size_t size() const { return size_; }

  private:
    Entry& append();
    void removeFrom(std::size_t first, std::string_view name);

    std::vector<Entry> entries_;
    std::size_t size_ = 0;
};

} // namespace dirserve::http
