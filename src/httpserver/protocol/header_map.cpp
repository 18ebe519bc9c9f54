// The reply's header map: the slow paths of setting, adding, finding and
// removing values, for names given as text and for the list beside the
// slots, and copying a whole map.
#include "httpserver/protocol/header_map.h"

#include <cstring>
#include <utility>

namespace dirserve::http {

HeaderMap::Entry& HeaderMap::slot(HeaderId id) {
    if (entries_.size() < kSlots) {
        entries_.resize(kSlots);
    }
    return entries_[static_cast<std::size_t>(id)];
}

// A known name in its canonical spelling points at the table's text; any
// other spelling is copied.
HeaderMap::Entry& HeaderMap::append(HeaderId id, std::string_view text) {
    if (entries_.size() < kSlots) {
        entries_.resize(kSlots);
    }
    if (listEnd_ == entries_.size()) {
        entries_.emplace_back();
    }
    Entry& e = entries_[listEnd_++];
    const std::string_view canonical = headerName(id);
    if (id != HeaderId::other && text == canonical) {
        if (e.fixedName_.data() != canonical.data()) {
            e.fixedName_ = canonical;
            e.order_ = nameOrder(canonical);
        }
    } else {
        e.fixedName_ = {};
        e.ownName_.assign(text);
        e.order_ = nameOrder(text);
    }
    e.id_ = id;
    if (id != HeaderId::other) {
        listed_ |= slotBit(id);
    }
    return e;
}

std::optional<std::string_view> HeaderMap::firstListed(HeaderId id, std::string_view name) const {
    for (const Entry& e : listed()) {
        if (e.id_ == id && (id != HeaderId::other || equalsIgnoreCase(e.name(), name))) {
            return e.value_;
        }
    }
    return std::nullopt;
}

void HeaderMap::setSlot(HeaderId id, std::string_view value) {
    if (id == HeaderId::other) {
        set(std::string_view(), value);
        return;
    }
    if ((listed_ & slotBit(id)) != 0) {
        removeListed(kSlots, id, {});
    }
    keep(slot(id).value_, value);
    fill(id);
}

void HeaderMap::set(std::string_view name, std::string_view value) {
    const HeaderId id = headerIdOf(name);
    if (id != HeaderId::other) {
        if (name == headerName(id)) {
            set(id, value);
            return;
        }
        // The spelling set last is the one written out.
        remove(id);
        keep(append(id, name).value_, value);
        return;
    }
    // The first value of the name takes the new one, in this spelling; any
    // later ones go.
    for (std::size_t i = kSlots; i < listEnd_; ++i) {
        Entry& e = entries_[i];
        if (e.id_ == HeaderId::other && equalsIgnoreCase(e.name(), name)) {
            e.fixedName_ = {};
            e.ownName_.assign(name);
            e.order_ = nameOrder(name);
            keep(e.value_, value);
            removeListed(i + 1, id, name);
            return;
        }
    }
    keep(append(id, name).value_, value);
}

void HeaderMap::add(std::string_view text, std::string_view value) {
    const HeaderId id = headerIdOf(text);
    if (id != HeaderId::other && !holds(id) && text == headerName(id)) {
        keep(slot(id).value_, value);
        fill(id);
        return;
    }
    keep(append(id, text).value_, value);
}

void HeaderMap::remove(std::string_view name) {
    const HeaderId id = headerIdOf(name);
    if (id == HeaderId::other) {
        removeListed(kSlots, id, name);
    } else {
        remove(id);
    }
}

void HeaderMap::remove(HeaderId id) {
    if (id == HeaderId::other) {
        return;
    }
    slotted_ &= ~slotBit(id);
    if ((listed_ & slotBit(id)) != 0) {
        removeListed(kSlots, id, {});
    }
}

void HeaderMap::removeListed(std::size_t first, HeaderId id, std::string_view name) {
    std::size_t kept = first;
    for (std::size_t i = first; i < listEnd_; ++i) {
        const Entry& e = entries_[i];
        bool match = e.id_ == id && (id != HeaderId::other || equalsIgnoreCase(e.name(), name));
        if (!match) {
            if (kept != i) {
                std::swap(entries_[kept], entries_[i]);
            }
            ++kept;
        }
    }
    listEnd_ = kept;
    if (id != HeaderId::other && first == kSlots) {
        listed_ &= ~slotBit(id);
    }
}

void HeaderMap::assign(const HeaderMap& other) {
    clear();
    other.forEachSlot([&](HeaderId id, std::string_view) {
        const Entry& from = other.entries_[static_cast<std::size_t>(id)];
        Entry& to = slot(id);
        to.value_.assign(from.value_);
        to.fixed_ = from.fixed_;
    });
    slotted_ = other.slotted_;
    kinds_ = other.kinds_;
    length_ = other.length_;
    lengthSize_ = other.lengthSize_;
    std::memcpy(lengthText_, other.lengthText_, sizeof lengthText_);
    datedId_ = other.datedId_;
    dateSecond_ = other.dateSecond_;
    dateSize_ = other.dateSize_;
    std::memcpy(dateText_, other.dateText_, sizeof dateText_);
    for (const Entry& e : other.listed()) {
        append(e.id_, e.name()).value_.assign(e.value_);
    }
}

std::size_t HeaderMap::size() const {
    return static_cast<std::size_t>(__builtin_popcount(slotted_)) + (listEnd_ - kSlots);
}

std::optional<std::string_view> HeaderMap::get(std::string_view name) const {
    const HeaderId id = headerIdOf(name);
    if (id != HeaderId::other) {
        return get(id);
    }
    return firstListed(id, name);
}

} // namespace dirserve::http
