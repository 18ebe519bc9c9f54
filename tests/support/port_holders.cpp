/*
 * Opens listening sockets that occupy a port while the returned descriptor stays open. Failures
 * are recorded as non-fatal test expectations, so the caller still gets a UniqueFd back and the
 * test runs on.
 */
#include "support/port_holders.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>

#include "httpserver/transport/listener.h"

namespace dirserve::testing {

UniqueFd holdWildcard(int port) {
    Result<UniqueFd> fd = http::listenTcp(":" + std::to_string(port));
    EXPECT_TRUE(fd.ok()) << (fd.ok() ? "" : fd.error().message());
    return fd.ok() ? std::move(fd).value() : UniqueFd();
}

UniqueFd holdLoopbackV4(int port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Lets the bind succeed while old connections on this port linger in TIME_WAIT; Linux still
    // refuses a second listener on the same address.
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd.get(), 16), 0);
    return fd;
}

} // namespace dirserve::testing
