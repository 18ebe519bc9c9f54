// Whether the name a request was sent to (its "Host") is one of this
// machine's: a page of another site that has made its own name resolve to
// this machine (DNS rebinding) must not read the served folder as its own.
#pragma once

#include <string>
#include <string_view>

namespace dirserve::fileservice {

// The host of a "Host" value, without its port: "[::1]:8000" gives "[::1]",
// "Example.com.:80" gives "Example.com." (letter case and dots as sent).
std::string_view hostWithoutPort(std::string_view hostHeader);

// Whether the text of a hosts file (lines of an address and its names, "#"
// starting a comment) lists name, letter case ignored and a trailing dot on
// either side not counted.
bool hostsTextLists(std::string_view text, std::string_view name);

// The body of the 403 reply to a request sent to a name that is not this
// machine's: the name refused, as sent but without its port, and the ways
// in. It names none of this machine's own names or addresses, since the page
// that sent the request may read it. A byte that a "Host" value cannot hold
// shows as "?", and a name longer than any real one is cut short.
std::string refusalText(std::string_view hostHeader);

class LocalNames {
  public:
    // hostsFile is read afresh whenever a name is not otherwise known to be
    // local, so an edit counts at once.
    explicit LocalNames(std::string hostsFile = "/etc/hosts");

    // True for an empty value (no "Host"), an IP address, "localhost" and
    // names under ".localhost", names without a dot (resolved on the local
    // network), names under ".local", this machine's host name alone or
    // followed by ".local", and the names the hosts file lists. Letter case
    // is ignored and a trailing dot is no different name. onlyDigitsDotsColons:
    // the caller knows the value holds nothing else, so that one colon at
    // most settles it.
    bool admits(std::string_view hostHeader, bool onlyDigitsDotsColons = false) const;

  private:
    // The machine's host name, or a name the hosts file lists.
    bool admitsNamed(std::string_view name) const;
    bool hostsFileLists(std::string_view name) const;

    std::string hostsFile_;
};

} // namespace dirserve::fileservice
