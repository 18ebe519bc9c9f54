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
    remove(name);
    add(name, value);
}

void HeaderMap::add(std::string_view name, std::string_view value) {
    Entry& e = append();
    e.name.assign(name);
    e.value.assign(value);
}

void HeaderMap::remove(std::string_view name) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < size_; ++i) {
        if (!equalsIgnoreCase(entries_[i].name, name)) {
            if (kept != i) {
                std::swap(entries_[kept], entries_[i]);
            }
            ++kept;
        }
    }
    size_ = kept;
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
