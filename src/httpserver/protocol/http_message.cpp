#include "httpserver/protocol/http_message.h"

namespace dirserve::http {

std::string_view Request::header(std::string_view name) const {
    for (const HeaderField& f : headers) {
        if (equalsIgnoreCase(f.name, name)) {
            return trimBlanks(f.value);
        }
    }
    return {};
}

namespace {

std::uint64_t orderKey(std::string_view name) {
    std::uint64_t key = 0;
    std::size_t n = name.size() < 8 ? name.size() : 8;
    for (std::size_t i = 0; i < 8; ++i) {
        key <<= 8;
        if (i < n) {
            key |= static_cast<unsigned char>(name[i]);
        }
    }
    return key;
}

} // namespace

HeaderMap::Entry& HeaderMap::append() {
    if (size_ == entries_.size()) {
        entries_.emplace_back();
    }
    return entries_[size_++];
}

std::size_t HeaderMap::find(std::size_t from, HeaderId id, std::string_view name) const {
    for (std::size_t i = from; i < size_; ++i) {
        const Entry& e = entries_[i];
        if (e.id == id && (id != HeaderId::other || equalsIgnoreCase(e.name, name))) {
            return i;
        }
    }
    return size_;
}

// A known name in its canonical spelling points at the table's text; any
// other spelling is copied.
void HeaderMap::name(Entry& e, HeaderId id, std::string_view text) {
    const std::string_view canonical = kHeaderNames[static_cast<int>(id)];
    if (id != HeaderId::other && (text.data() == canonical.data() || text == canonical)) {
        if (e.name.fixed_.data() != canonical.data()) {
            e.name.fixed_ = canonical;
            e.order = orderKey(canonical);
        }
    } else {
        e.name.fixed_ = {};
        e.name.own_.assign(text);
        e.order = orderKey(text);
    }
    e.id = id;
    known_ |= bit(id);
}

void HeaderMap::setFound(HeaderId id, std::string_view text, std::string_view value) {
    // The first entry of the name takes the value; any later ones go.
    std::size_t i = absent(id) ? size_ : find(0, id, text);
    if (i == size_) {
        Entry& e = append();
        name(e, id, text);
        e.value.assign(value);
        return;
    }
    Entry& e = entries_[i];
    name(e, id, text);
    e.value.assign(value);
    removeFrom(i + 1, id, text);
}

void HeaderMap::set(std::string_view name, std::string_view value) {
    setFound(headerIdOf(name), name, value);
}

void HeaderMap::set(HeaderId id, std::string_view value) {
    setFound(id, kHeaderNames[static_cast<int>(id)], value);
}

void HeaderMap::add(std::string_view text, std::string_view value) {
    Entry& e = append();
    name(e, headerIdOf(text), text);
    e.value.assign(value);
}

void HeaderMap::remove(std::string_view name) {
    removeFrom(0, headerIdOf(name), name);
}

void HeaderMap::remove(HeaderId id) {
    removeFrom(0, id, {});
}

void HeaderMap::removeFrom(std::size_t first, HeaderId id, std::string_view name) {
    if (absent(id)) {
        return;
    }
    std::size_t i = find(first, id, name);
    if (i == size_) {
        return;
    }
    if (first == 0 && id != HeaderId::other) {
        known_ &= ~bit(id);
    }
    std::size_t kept = i;
    for (++i; i < size_; ++i) {
        const Entry& e = entries_[i];
        bool match = e.id == id && (id != HeaderId::other || equalsIgnoreCase(e.name, name));
        if (!match) {
            std::swap(entries_[kept], entries_[i]);
            ++kept;
        }
    }
    size_ = kept;
}

void HeaderMap::assign(const HeaderMap& other) {
    clear();
    for (const Entry& e : other) {
        Entry& mine = append();
        name(mine, e.id, e.name);
        mine.value.assign(e.value);
    }
}

const std::string* HeaderMap::get(std::string_view name) const {
    HeaderId id = headerIdOf(name);
    if (absent(id)) {
        return nullptr;
    }
    std::size_t i = find(0, id, name);
    return i == size_ ? nullptr : &entries_[i].value;
}

const std::string* HeaderMap::get(HeaderId id) const {
    if (absent(id)) {
        return nullptr;
    }
    std::size_t i = find(0, id, {});
    return i == size_ ? nullptr : &entries_[i].value;
}

} // namespace dirserve::http
