/*
 * Turns a textual port into a bound, listening TCP socket. listenTcp has portOfAddress check the
 * text first, opens an IPv6 or IPv4 socket, then sets its options, binds and listens in that
 * order. A step that fails returns at once, naming the call and its errno through listenError.
 */
#include "httpserver/transport/listener.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <string>

namespace dirserve::http {

namespace {

Error listenError(std::string_view address, std::string_view call, int err) {
    std::string prefix = "listen tcp ";
    prefix += address;
    prefix += ": ";
    return systemError(call, err).wrap(prefix);
}

} // namespace

int portOfAddress(std::string_view address) {
    if (address.size() < 2 || address[0] != ':') {
        return -1;
    }
    int port = -1;
    // from_chars accepts a minus sign and stops at the first non-digit, so ":-1" is caught by the
    // range check and ":80x" by end falling short of the text; ":0" passes, and bind then lets the
    // kernel choose a port.
    auto [end, ec] = std::from_chars(address.data() + 1, address.data() + address.size(), port);
    if (ec != std::errc() || end != address.data() + address.size() || port < 0 || port > 65535) {
        return -1;
    }
    return port;
}

Result<UniqueFd> listenTcp(std::string_view address) {
    int port = portOfAddress(address);
    if (port < 0) {
        // No system call has failed here, so EINVAL is supplied by hand.
        return listenError(address, "socket", EINVAL);
    }
    bool v6 = true;
    UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Only a missing IPv6 family falls back to IPv4; another failure, such as running out of
    // descriptors, is reported as it is.
    if (!fd && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
        v6 = false;
        fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    }
    if (!fd) {
        return listenError(address, "socket", errno);
    }
    int one = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        return listenError(address, "setsockopt", errno);
    }
    int rc;
    if (v6) {
        // Take IPv4 as well, whatever the system's default for new sockets.
        int zero = 0;
        if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) {
            return listenError(address, "setsockopt", errno);
        }
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(static_cast<uint16_t>(port));
        addr.sin6_addr = in6addr_any;
        rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    if (rc != 0) {
        return listenError(address, "bind", errno);
    }
    if (::listen(fd.get(), SOMAXCONN) != 0) {
        return listenError(address, "listen", errno);
    }
    return fd;
}

} // namespace dirserve::http
