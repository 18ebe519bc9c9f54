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

HeaderMap::Entry& HeaderMap::append() {
    if (size_ == entries_.size()) {
        entries_.emplace_back();
    }
    return entries_[size_++];
}

void HeaderMap::set(std::string_view name, std::string_view value) {
    // The first entry of the name takes the value; any later ones go.
    for (std::size_t i = 0; i < size_; ++i) {
        Entry& e = entries_[i];
        if (equalsIgnoreCase(e.name, name)) {
            e.name.assign(name);
            e.value.assign(value);
            removeFrom(i + 1, name);
            return;
        }
    }
    add(name, value);
}

void HeaderMap::add(std::string_view name, std::string_view value) {
    Entry& e = append();
    e.name.assign(name);
    e.value.assign(value);
}

void HeaderMap::remove(std::string_view name) {
    removeFrom(0, name);
}

void HeaderMap::removeFrom(std::size_t first, std::string_view name) {
    std::size_t kept = first;
    for (std::size_t i = first; i < size_; ++i) {
        if (!equalsIgnoreCase(entries_[i].name, name)) {
            if (kept != i) {
                std::swap(entries_[kept], entries_[i]);
            }
            ++kept;
        }
    }
    size_ = kept;
}

void HeaderMap::assign(const HeaderMap& other) {
    clear();
    for (const Entry& e : other) {
        add(e.name, e.value);
    }
}

const std::string* HeaderMap::get(std::string_view name) const {
    for (std::size_t i = 0; i < size_; ++i) {
        if (equalsIgnoreCase(entries_[i].name, name)) {
            return &entries_[i].value;
        }
    }
    return nullptr;
}

} // namespace dirserve::http
