// TCP listening sockets on the wildcard address.
#pragma once

#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace dirserve::http {

// Opens a listening socket for address, ":" followed by the port: one IPv6
// socket that takes IPv4 too (IPV6_V6ONLY cleared), or an IPv4 one where IPv6
// is unavailable; SO_REUSEADDR is set before binding. A failure reads
// "listen tcp :8000: bind: address already in use" and carries the errno.
Result<UniqueFd> listenTcp(std::string_view address);

// The port of address (":8000" gives 8000), or -1 when it is not of that form.
int portOfAddress(std::string_view address);

} // namespace dirserve::http
