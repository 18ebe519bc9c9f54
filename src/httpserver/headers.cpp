/*
 * Looks up and edits header fields for requests and replies, matching names without regard to
 * ASCII case. A request's fields are scanned in order and the value is returned as a trimmed view.
 * HeaderMap keeps its live entries in the first size_ slots of entries_; removal only moves slots
 * behind that mark, and append takes them up again.
 */
#include "httpserver/http_server.h"

namespace dirserve::http {

namespace {

char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

std::string_view trimBlanks(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) {
        v.remove_prefix(1);
    }
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) {
        v.remove_suffix(1);
    }
    return v;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

// The first match wins when a name repeats. A missing header and an empty value both give an empty
// view.
std::string_view Request::header(std::string_view name) const {
    for (const HeaderField& f : headers) {
        if (equalsIgnoreCase(f.name, name)) {
            return trimBlanks(f.value);
        }
    }
    return {};
}

// A reused slot still holds a removed entry's text, so the caller must overwrite name and value,
// as add does.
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
                // Swapping keeps the survivors in order: removing X from A, X, B leaves A, B, with
                // X behind size_.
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
