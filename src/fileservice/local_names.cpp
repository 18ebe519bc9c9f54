#include "fileservice/local_names.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "base/ascii.h"
#include "base/read_fully.h"
#include "base/unique_fd.h"

namespace dirserve::fileservice {

namespace {

// Larger hosts files are read this far.
constexpr std::size_t kHostsFileLimit = 1 << 20;

std::string_view withoutTrailingDot(std::string_view name) {
    if (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    return name;
}

bool isAddress(int family, std::string_view text) {
    char copy[INET6_ADDRSTRLEN + 1];
    if (text.empty() || text.size() >= sizeof copy) {
        return false;
    }
    text.copy(copy, text.size());
    copy[text.size()] = '\0';
    unsigned char address[sizeof(in6_addr)];
    return ::inet_pton(family, copy, address) == 1;
}

// "[address]", with an optional zone ("%25eth0" or "%eth0") inside.
bool isBracketedIpv6(std::string_view host) {
    if (host.size() < 2 || host.front() != '[' || host.back() != ']') {
        return false;
    }
    std::string_view inner = host.substr(1, host.size() - 2);
    inner = inner.substr(0, inner.find('%'));
    return isAddress(AF_INET6, inner);
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// A byte the server lets through in a "Host" value. It refuses every other
// one before a request gets here; the refusal text does not rely on that.
bool isHostByte(char c) {
    return isAlnum(c) || std::string_view("!$%&'()*+,-.:;=[]_~").find(c) != std::string_view::npos;
}

// A DNS name has at most 253 bytes; a bracketed address fewer.
constexpr std::size_t kShownNameLimit = 255;

} // namespace

std::string_view hostWithoutPort(std::string_view hostHeader) {
    if (!hostHeader.empty() && hostHeader.front() == '[') {
        std::size_t close = hostHeader.find(']');
        return close == std::string_view::npos ? hostHeader : hostHeader.substr(0, close + 1);
    }
    std::size_t colon = hostHeader.find(':');
    if (colon == std::string_view::npos ||
        hostHeader.find(':', colon + 1) != std::string_view::npos) {
        return hostHeader; // no port, or an address of several colons sent without brackets
    }
    return hostHeader.substr(0, colon);
}

bool hostsTextLists(std::string_view text, std::string_view name) {
    name = withoutTrailingDot(name);
    if (name.empty()) {
        return false;
    }
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        line = line.substr(0, line.find('#'));
        bool first = true; // the address
        while (!line.empty()) {
            std::size_t start = 0;
            while (start < line.size() && isBlank(line[start])) {
                ++start;
            }
            std::size_t stop = start;
            while (stop < line.size() && !isBlank(line[stop])) {
                ++stop;
            }
            std::string_view field = line.substr(start, stop - start);
            line = line.substr(stop);
            if (field.empty()) {
                break;
            }
            if (!first && equalsIgnoreCase(withoutTrailingDot(field), name)) {
                return true;
            }
            first = false;
        }
    }
    return false;
}

std::string refusalText(std::string_view hostHeader) {
    std::string_view name = hostWithoutPort(hostHeader);
    const bool cut = name.size() > kShownNameLimit;
    std::string shown;
    shown.reserve(kShownNameLimit + 5);
    shown.push_back('"');
    for (char c : name.substr(0, kShownNameLimit)) {
        shown.push_back(isHostByte(c) ? c : '?');
    }
    shown.append(cut ? "...\"" : "\"");

    std::string text = "403 Forbidden: ";
    text += shown;
    text += " is not a name of this machine\n"
            "It is reached by its IP address, its host name, or NAME.local where NAME\n"
            "is its host name. To use ";
    text += shown;
    text += ", add it to /etc/hosts on the machine\n"
            "that serves this folder (no restart needed). Other names are refused so\n"
            "that pages of other sites cannot read the folder.";
    return text;
}

LocalNames::LocalNames(std::string hostsFile) : hostsFile_(std::move(hostsFile)) {}

bool LocalNames::admits(std::string_view hostHeader, bool onlyDigitsDotsColons) const {
    if (onlyDigitsDotsColons) {
        // An IPv4 address with or without its port, or no name at all;
        // several colons are looked at below.
        const std::size_t colon = hostHeader.find(':');
        if (colon == std::string_view::npos ||
            hostHeader.find(':', colon + 1) == std::string_view::npos) {
            return true;
        }
    }
    if (!hostHeader.empty() && hostHeader.front() == '[') {
        return isBracketedIpv6(hostWithoutPort(hostHeader));
    }
    // One pass over the name, up to its port: where it ends, where its last
    // dot is, and whether it is all digits and dots.
    std::size_t end = 0;
    std::size_t lastDot = std::string_view::npos;
    bool numeric = true;
    for (; end < hostHeader.size() && hostHeader[end] != ':'; ++end) {
        const char c = hostHeader[end];
        if (c == '.') {
            lastDot = end;
        } else if (c < '0' || c > '9') {
            numeric = false;
        }
    }
    if (end < hostHeader.size() && hostHeader.find(':', end + 1) != std::string_view::npos) {
        // Several colons: an IPv6 address sent without brackets, or nothing.
        return isAddress(AF_INET6, hostHeader) || admitsNamed(hostHeader);
    }
    std::string_view name = hostHeader.substr(0, end);
    if (lastDot != std::string_view::npos && lastDot + 1 == end) {
        name.remove_suffix(1); // a trailing dot is no other name
        lastDot = name.rfind('.');
    }
    // "localhost", a name without a dot, an empty name (no "Host" at all).
    if (lastDot == std::string_view::npos) {
        return true;
    }
    // All digits and dots: an IPv4 address, or no name at all (no domain
    // ends in a number, and browsers refuse such a host unless it is an
    // address), so nothing can make it lead here.
    if (numeric) {
        return true;
    }
    const std::string_view lastLabel = name.substr(lastDot);
    if (equalsIgnoreCase(lastLabel, ".localhost") || equalsIgnoreCase(lastLabel, ".local")) {
        return true;
    }
    return admitsNamed(name);
}

bool LocalNames::admitsNamed(std::string_view name) const {
    char own[HOST_NAME_MAX + 1] = {};
    if (::gethostname(own, sizeof own - 1) == 0) {
        std::string_view machine = withoutTrailingDot(own);
        // The name followed by ".local" is admitted above.
        if (!machine.empty() && equalsIgnoreCase(name, machine)) {
            return true;
        }
    }
    return hostsFileLists(name);
}

bool LocalNames::hostsFileLists(std::string_view name) const {
    UniqueFd file(::open(hostsFile_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        return false;
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || st.st_size <= 0) {
        return false;
    }
    std::string text(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), kHostsFileLimit),
                     '\0');
    text.resize(readFully(file.get(), text.data(), text.size(), 0));
    return hostsTextLists(text, name);
}

} // namespace dirserve::fileservice
