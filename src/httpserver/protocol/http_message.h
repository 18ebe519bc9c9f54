// The request as a handler sees it, and the header set of the reply it
// writes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "httpserver/diagnostic_log.h"
#include "httpserver/protocol/http_date.h"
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
        return indexed ? known.value(id) : header(kRequestHeaderNames[static_cast<int>(id)]);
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
//
// The first value of a known name set in its canonical spelling sits in that
// name's slot: setting, finding and writing it out searches nothing and
// copies no name. Every other value (further values, other spellings, other
// names) is kept in a list in the order it was set. So a slot, when filled,
// always holds the first value of its name.
//
// A slot's value is a copy, or a view of a text that outlives every reply
// (setFixed), or, for "Content-Length", a number with its digits
// (setLength), or a date kept as its second and its text (setDate).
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
        // A slot's value set with setFixed.
        std::string_view fixed;
        HeaderId id = HeaderId::other;
        // orderOf the name.
        std::uint64_t order = 0;
    };

    // The first eight bytes of name, big-endian and padded with zeros:
    // names whose keys differ are in the keys' order.
    static constexpr std::uint64_t orderOf(std::string_view name) {
        std::uint64_t key = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            key = key << 8 | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0U);
        }
        return key;
    }

    // Replaces every value of name with this one.
    void set(std::string_view name, std::string_view value);
    void set(HeaderId id, std::string_view value) {
        // The usual case, a known name without listed values, takes its slot
        // here.
        if (takesSlot(id)) {
            keep(entries_[static_cast<std::size_t>(id)].value, value);
            fill(id);
            return;
        }
        setSlot(id, value);
    }
    // The same for a value its maker knows to hold no line break (a number,
    // a date, a fixed word), which the head then writes out unchecked.
    void setPlain(HeaderId id, std::string_view value) {
        set(id, value);
        if ((slotted_ & bit(id)) != 0) {
            kinds_[static_cast<std::size_t>(id)] = SlotKind::plainCopy;
        }
    }
    // The same for a value that holds no line break and whose text stays
    // valid for the rest of the process (a literal, the media tables'
    // types): it is kept as a view, not copied.
    void setFixed(HeaderId id, std::string_view text) {
        if (!takesSlot(id)) {
            setPlain(id, text);
            return;
        }
        entries_[static_cast<std::size_t>(id)].fixed = text;
        fill(id, SlotKind::fixed);
    }
    // Sets "Content-Length" to length in decimal; the number itself is kept
    // for the framing (declaredLength).
    void setLength(std::uint64_t length) {
        constexpr HeaderId id = HeaderId::contentLength;
        if (!takesSlot(id)) {
            char digits[kMaxDecimalLength];
            setPlain(id, std::string_view(digits, writeDecimal(length, digits)));
            return;
        }
        lengthSize_ = static_cast<std::uint8_t>(writeDecimal(length, lengthText_));
        length_ = length;
        fill(id, SlotKind::counted);
    }
    // Sets id to the HTTP date of second (seconds since the epoch). The map
    // keeps the text of the date it formatted last, even across clear, so a
    // reply setting the same second as one before it formats nothing. One
    // slot at a time holds such a date; a second one is copied.
    void setDate(HeaderId id, std::int64_t second) {
        if (!takesSlot(id) || (datedId_ != id && holdsKind(datedId_, SlotKind::dated))) {
            char text[kMaxHttpDateLength];
            setPlain(id, std::string_view(text, formatHttpDate(second, text)));
            return;
        }
        if (second != dateSecond_ || dateSize_ == 0) {
            dateSize_ = static_cast<std::uint8_t>(formatHttpDate(second, dateText_));
            dateSecond_ = second;
        }
        fill(id, SlotKind::dated);
        datedId_ = id;
    }
    // The number setLength set, while it stands as the first
    // "Content-Length"; otherwise nothing (the value, if any, is text).
    std::optional<std::uint64_t> declaredLength() const {
        if (!holdsKind(HeaderId::contentLength, SlotKind::counted)) {
            return std::nullopt;
        }
        return length_;
    }
    // Adds a further value of name.
    void add(std::string_view name, std::string_view value);
    void remove(std::string_view name);
    void remove(HeaderId id);
    // The first value of name, or nothing when the set has none.
    std::optional<std::string_view> get(std::string_view name) const;
    std::optional<std::string_view> get(HeaderId id) const {
        if ((slotted_ & bit(id)) != 0) {
            return slotValue(id);
        }
        if ((listed_ & bit(id)) != 0) {
            return firstListed(id, {});
        }
        return std::nullopt;
    }
    bool has(std::string_view name) const { return get(name).has_value(); }
    void clear() {
        listEnd_ = kSlots;
        slotted_ = 0;
        listed_ = 0;
    }
    // Holds a copy of other's entries.
    void assign(const HeaderMap& other);
    // The number of values.
    std::size_t size() const;

    // Calls f(name, value) for every value: the slots' first, in the order of
    // their names, then the list's in the order they were set. Values of one
    // name come in the order they were set.
    template <class F> void forEach(F&& f) const {
        forEachSlot([&](HeaderId id, std::string_view value) {
            f(kHeaderNames[static_cast<int>(id)], value);
        });
        for (const Entry& e : listed()) {
            f(e.name.view(), std::string_view(e.value));
        }
    }

    // For writing the set out: f(id, value) for each filled slot, in the
    // byte order of the names, but those whose bits are in except.
    template <class F> void forEachSlot(F&& f, std::uint32_t except = 0) const {
        for (std::uint32_t bits = slotted_ & ~except; bits != 0; bits &= bits - 1) {
            auto id = static_cast<HeaderId>(__builtin_ctz(bits));
            f(id, slotValue(id));
        }
    }
    // The values not in slots, in the order they were set.
    struct List {
        const Entry* first;
        const Entry* last;
        const Entry* begin() const { return first; }
        const Entry* end() const { return last; }
        bool empty() const { return first == last; }
    };
    List listed() const {
        if (listEnd_ == kSlots) {
            return {nullptr, nullptr};
        }
        return {entries_.data() + kSlots, entries_.data() + listEnd_};
    }
    // Whether the set holds a value of the known name id, in any spelling.
    bool holds(HeaderId id) const { return ((slotted_ | listed_) & bit(id)) != 0; }
    // Whether the filled slot id was set with setPlain, setFixed or setLength.
    bool plain(HeaderId id) const {
        return kinds_[static_cast<std::size_t>(id)] != SlotKind::copied;
    }
    // The bit of a known name in the masks above.
    static constexpr std::uint32_t bit(HeaderId id) { return 1U << static_cast<int>(id); }

  private:
    // Index 0 (other) is unused; the list starts after the slots.
    static constexpr std::size_t kSlots = static_cast<std::size_t>(HeaderId::transferEncoding) + 1;

    // Copies value into to's kept storage. Appending after a clear costs
    // less than assign's replace, but clear ends the text at its first byte,
    // so a value taken from to itself goes through assign.
    static void keep(std::string& to, std::string_view value) {
        if (value.data() >= to.data() && value.data() <= to.data() + to.size()) {
            to.assign(value);
            return;
        }
        to.clear();
        to.append(value);
    }
    // Whether a value of the known name id goes straight into its slot.
    bool takesSlot(HeaderId id) const {
        return id != HeaderId::other && (listed_ & bit(id)) == 0 && entries_.size() >= kSlots;
    }
    // How a filled slot holds its value: all but a copied one are written
    // out unchecked.
    enum class SlotKind : std::uint8_t {
        copied,    // in its entry's value
        plainCopy, // the same, set with setPlain
        fixed,     // its entry's fixed view
        counted,   // the digits of length_ (setLength)
        dated,     // the text of dateSecond_ (setDate)
    };
    // Marks the slot filled with a value of that kind.
    void fill(HeaderId id, SlotKind kind = SlotKind::copied) {
        slotted_ |= bit(id);
        kinds_[static_cast<std::size_t>(id)] = kind;
    }
    bool holdsKind(HeaderId id, SlotKind kind) const {
        return (slotted_ & bit(id)) != 0 && kinds_[static_cast<std::size_t>(id)] == kind;
    }
    std::string_view slotValue(HeaderId id) const {
        const Entry& e = entries_[static_cast<std::size_t>(id)];
        // In the order of how common they are on a reply.
        const SlotKind kind = kinds_[static_cast<std::size_t>(id)];
        if (kind == SlotKind::fixed) {
            return e.fixed;
        }
        if (kind == SlotKind::counted) {
            return {lengthText_, lengthSize_};
        }
        if (kind == SlotKind::dated) {
            return {dateText_, dateSize_};
        }
        return e.value;
    }
    Entry& slot(HeaderId id);
    void setSlot(HeaderId id, std::string_view value);
    Entry& append(HeaderId id, std::string_view name);
    std::optional<std::string_view> firstListed(HeaderId id, std::string_view name) const;
    // Removes the list's values of id (and, for other, name) from index
    // first on.
    void removeListed(std::size_t first, HeaderId id, std::string_view name);

    std::vector<Entry> entries_;
    std::size_t listEnd_ = kSlots;
    // One bit per known name whose first value sits in its slot, and one per
    // known name with values in the list.
    std::uint32_t slotted_ = 0;
    std::uint32_t listed_ = 0;
    // The kind of each filled slot's value, and the slot setDate set last
    // (whose kind says whether it holds that date still).
    std::array<SlotKind, kSlots> kinds_{};
    HeaderId datedId_ = HeaderId::other;
    std::uint64_t length_ = 0;
    std::uint8_t lengthSize_ = 0;
    char lengthText_[kMaxDecimalLength] = {};
    std::int64_t dateSecond_ = 0;
    std::uint8_t dateSize_ = 0;
    char dateText_[kMaxHttpDateLength] = {};
};

} // namespace dirserve::http
