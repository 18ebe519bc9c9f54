// The header set of a reply (HeaderMap) as a handler fills it, and what the
// head writer reads of it to write the head out (HeaderLines).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "httpserver/protocol/header_names.h"
#include "httpserver/protocol/http_date.h"

namespace dirserve::http {

// The first eight bytes of name, big-endian and padded with zeros: names
// whose keys differ are in the keys' order.
constexpr std::uint64_t nameOrder(std::string_view name) {
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        key = key << 8 | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0U);
    }
    return key;
}

// The bit of a known name in the masks of the known names.
constexpr std::uint32_t slotBit(HeaderId id) {
    return 1U << static_cast<int>(id);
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
    // One value of the map: a slot's, or one in the list beside the slots,
    // which the head writer reads by name, value, number and order.
    class Entry {
      public:
        // The name as it was set (a known name in its canonical spelling is
        // not copied).
        std::string_view name() const {
            return fixedName_.empty() ? std::string_view(ownName_) : fixedName_;
        }
        std::string_view value() const { return value_; }
        HeaderId id() const { return id_; }
        // nameOrder of the name.
        std::uint64_t order() const { return order_; }

      private:
        friend class HeaderMap;
        std::string_view fixedName_;
        std::string ownName_;
        std::string value_;
        // A slot's value set with setFixed.
        std::string_view fixed_;
        HeaderId id_ = HeaderId::other;
        std::uint64_t order_ = 0;
    };

    // Replaces every value of name with this one.
    void set(std::string_view name, std::string_view value);
    void set(HeaderId id, std::string_view value) {
        // The usual case, a known name without listed values, takes its slot
        // here.
        if (takesSlot(id)) {
            keep(entries_[static_cast<std::size_t>(id)].value_, value);
            fill(id);
            return;
        }
        setSlot(id, value);
    }
    // The same for a value its maker knows to hold no line break (a number,
    // a date, a fixed word), which the head then writes out unchecked.
    void setPlain(HeaderId id, std::string_view value) {
        set(id, value);
        if ((slotted_ & slotBit(id)) != 0) {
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
        entries_[static_cast<std::size_t>(id)].fixed_ = text;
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
        if ((slotted_ & slotBit(id)) != 0) {
            return slotValue(id);
        }
        if ((listed_ & slotBit(id)) != 0) {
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
        forEachSlot([&](HeaderId id, std::string_view value) { f(headerName(id), value); });
        for (const Entry& e : listed()) {
            f(e.name(), e.value());
        }
    }

    // Whether the set holds a value of the known name id, in any spelling.
    bool holds(HeaderId id) const { return ((slotted_ | listed_) & slotBit(id)) != 0; }

  private:
    friend class HeaderLines;

    // Index 0 (other) is unused; the list starts after the slots.
    static constexpr std::size_t kSlots = kHeaderIdCount;
    static_assert(kSlots <= 32, "a bit each in slotted_ and listed_");

    // f(id, value) for each filled slot, in the order of the numbers (the
    // byte order of the names, as header_names.h checks), but those whose
    // bits are in except.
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
    // Whether the filled slot id was set with setPlain, setFixed, setLength
    // or setDate.
    bool plain(HeaderId id) const {
        return kinds_[static_cast<std::size_t>(id)] != SlotKind::copied;
    }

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
        return id != HeaderId::other && (listed_ & slotBit(id)) == 0 && entries_.size() >= kSlots;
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
        slotted_ |= slotBit(id);
        kinds_[static_cast<std::size_t>(id)] = kind;
    }
    bool holdsKind(HeaderId id, SlotKind kind) const {
        return (slotted_ & slotBit(id)) != 0 && kinds_[static_cast<std::size_t>(id)] == kind;
    }
    std::string_view slotValue(HeaderId id) const {
        const Entry& e = entries_[static_cast<std::size_t>(id)];
        // In the order of how common they are on a reply.
        const SlotKind kind = kinds_[static_cast<std::size_t>(id)];
        if (kind == SlotKind::fixed) {
            return e.fixed_;
        }
        if (kind == SlotKind::counted) {
            return {lengthText_, lengthSize_};
        }
        if (kind == SlotKind::dated) {
            return {dateText_, dateSize_};
        }
        return e.value_;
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

// What the head writer reads of a map, and all it reads: the filled slots in
// the byte order of their names, and the values listed beside them.
class HeaderLines {
  public:
    explicit HeaderLines(const HeaderMap& map) : map_(map) {}

    // Whether the map holds a value of the known name id, in any spelling.
    bool holds(HeaderId id) const { return map_.holds(id); }
    // f(id, value) for each filled slot, in the byte order of the names, but
    // those whose bits (slotBit) are in except.
    template <class F> void forEachSlot(F&& f, std::uint32_t except) const {
        map_.forEachSlot(f, except);
    }
    // Whether the filled slot id was set with setPlain, setFixed, setLength
    // or setDate: its value holds no line break.
    bool plain(HeaderId id) const { return map_.plain(id); }
    // The values not in slots, in the order they were set.
    HeaderMap::List listed() const { return map_.listed(); }

  private:
    const HeaderMap& map_;
};

} // namespace dirserve::http
