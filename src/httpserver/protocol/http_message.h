// The request as a handler sees it, and the header set of the reply it
// writes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "httpserver/diagnostic_log.h"
#include "httpserver/protocol/request_head.h"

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
    // The headers picked out while the head was read, when indexed (a
    // request made otherwise is searched).
    KnownRequestHeaders known;
    bool indexed = false;
    // Where the server's diagnostic lines go; never null while a handler runs.
    const DiagnosticLog* log = nullptr;

    // The value of the first header of that name (letter case ignored), with
    // leading and trailing blanks and tabs removed; empty when absent.
    std::string_view header(std::string_view name) const;
    std::string_view header(RequestHeaderId id) const {
        return indexed ? known.values[static_cast<int>(id)]
                       : header(kRequestHeaderNames[static_cast<int>(id)]);
    }

    bool atLeastHttp11() const {
        return versionMajor > 1 || (versionMajor == 1 && versionMinor >= 1);
    }
};

// The header names the server and the file service set on most replies,
// known by number so that finding them compares no text. Listed in the byte
// order of their canonical names.
enum class HeaderId : std::uint8_t {
    other,
    acceptRanges,
    cacheControl,
    connection,
    contentLength,
    contentType,
    date,
    etag,
    lastModified,
    transferEncoding,
};

inline constexpr std::string_view kHeaderNames[] = {
    "",     "Accept-Ranges", "Cache-Control", "Connection",        "Content-Length", "Content-Type",
    "Date", "Etag",          "Last-Modified", "Transfer-Encoding",
};

// The number of name (letter case ignored); other for the names not listed.
inline HeaderId headerIdOf(std::string_view name) {
    HeaderId id = HeaderId::other;
    switch (name.size()) {
    case 4:
        id = (name[0] | 0x20) == 'd' ? HeaderId::date : HeaderId::etag;
        break;
    case 10:
        id = HeaderId::connection;
        break;
    case 12:
        id = HeaderId::contentType;
        break;
    case 13:
        switch (name[0] | 0x20) {
        case 'a':
            id = HeaderId::acceptRanges;
            break;
        case 'c':
            id = HeaderId::cacheControl;
            break;
        default:
            id = HeaderId::lastModified;
        }
        break;
    case 14:
        id = HeaderId::contentLength;
        break;
    case 17:
        id = HeaderId::transferEncoding;
        break;
    default:
        return HeaderId::other;
    }
    return equalsIgnoreCase(name, kHeaderNames[static_cast<int>(id)]) ? id : HeaderId::other;
}

// The reply's header set. Names are given in canonical form ("Content-Type")
// and compared ignoring letter case. Storage is reused across replies.
class HeaderMap {
  public:
    // A header's name as it was set: a known name in its canonical spelling
    // is not copied.
    class Name {
      public:
        operator std::string_view() const {
            return fixed_.empty() ? std::string_view(own_) : fixed_;
        }
        std::string_view view() const { return *this; }

      private:
        friend class HeaderMap;
        std::string_view fixed_;
        std::string own_;
    };

    struct Entry {
        Name name;
        std::string value;
        HeaderId id = HeaderId::other;
        // The first eight bytes of the name, big-endian: names whose keys
        // differ are in the keys' order.
        std::uint64_t order = 0;
    };

    // Replaces every value of name with this one.
    void set(std::string_view name, std::string_view value);
    void set(HeaderId id, std::string_view value);
    // Adds a further value of name.
    void add(std::string_view name, std::string_view value);
    void remove(std::string_view name);
    void remove(HeaderId id);
    // The first value of name, or null when the set has none.
    const std::string* get(std::string_view name) const;
    const std::string* get(HeaderId id) const;
    bool has(std::string_view name) const { return get(name) != nullptr; }
    void clear() {
        size_ = 0;
        known_ = 0;
    }
    // Holds a copy of other's entries.
    void assign(const HeaderMap& other);
    void swap(HeaderMap& other) noexcept {
        entries_.swap(other.entries_);
        std::swap(size_, other.size_);
        std::swap(known_, other.known_);
    }

    const Entry* begin() const { return entries_.data(); }
    const Entry* end() const { return entries_.data() + size_; }
    std::size_t size() const { return size_; }

  private:
    Entry& append();
    // The first entry from `from` on of that id (and, for other, name).
    std::size_t find(std::size_t from, HeaderId id, std::string_view name) const;
    void name(Entry& e, HeaderId id, std::string_view text);
    static std::uint32_t bit(HeaderId id) { return 1U << static_cast<int>(id); }
    bool absent(HeaderId id) const { return id != HeaderId::other && (known_ & bit(id)) == 0; }
    void setFound(HeaderId id, std::string_view text, std::string_view value);
    void removeFrom(std::size_t first, HeaderId id, std::string_view name);

    std::vector<Entry> entries_;
    std::size_t size_ = 0;
    // One bit per known name the set holds, so that absent names are not
    // searched for.
    std::uint32_t known_ = 0;
};

} // namespace dirserve::http
