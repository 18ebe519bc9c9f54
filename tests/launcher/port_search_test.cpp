/*
 * Exercises findFreePort against real sockets, starting at port 8000. The tests occupy ports or
 * descriptors as needed, run the search, and compare the returned port or error message as well as
 * the text it wrote to the given descriptor, which Output captures through a pipe. The port
 * numbers are fixed, so another process holding one of them changes the outcome.
 */
#include "port_search.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "httpserver/transport/listener.h"
#include "base/unique_fd.h"
#include "support/http_client.h"
#include "support/port_holders.h"

namespace dirserve::launcher {
namespace {

using testing::holdLoopbackV4;
using testing::holdWildcard;

// Collects what the search prints through a pipe.
class Output {
  public:
    // Non-blocking, because the write end stays open in this object: a blocking read in text()
    // would never see end of file and would hang on the empty pipe.
    Output() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        read_.reset(fds[0]);
        write_.reset(fds[1]);
    }
    int fd() const { return write_.get(); }
    // Drains the pipe, so a second call returns only what was written since the first.
    std::string text() {
        std::string all;
        char buf[4096];
        ssize_t n;
        // Reads repeatedly because the output can exceed one buffer: 100 busy-port lines of 41
        // bytes make 4100, just over 4096.
        while ((n = ::read(read_.get(), buf, sizeof buf)) > 0) {
            all.append(buf, static_cast<std::size_t>(n));
        }
        return all;
    }

  private:
    UniqueFd read_, write_;
};

TEST(FindFreePort, FirstPortFreeIsTakenSilently) {
    Output out;
    Result<int> port = findFreePort(8000, out.fd());
    ASSERT_TRUE(port.ok()) << port.error().message();
    EXPECT_EQ(port.value(), 8000);
    EXPECT_EQ(out.text(), "");
    // The probe socket is closed again: the port can be taken at once.
    EXPECT_TRUE(holdWildcard(8000));
}

TEST(FindFreePort, SkipsBusyPortsIncludingLoopbackOnlyListener) {
    UniqueFd a = holdWildcard(8000);
    UniqueFd b = holdLoopbackV4(8001);
    Output out;
    Result<int> port = findFreePort(8000, out.fd());
    ASSERT_TRUE(port.ok()) << port.error().message();
    EXPECT_EQ(port.value(), 8002);
    EXPECT_EQ(out.text(), "Port 8000 is in use, trying next port...\n"
                          "Port 8001 is in use, trying next port...\n");
}

TEST(FindFreePort, AllPortsBusy) {
    std::vector<UniqueFd> held;
    std::string expected;
    // The search tries 8000 to 8099, so holding exactly these 100 ports leaves it nothing to find.
    for (int p = 8000; p < 8100; ++p) {
        held.push_back(holdWildcard(p));
        expected += "Port " + std::to_string(p) + " is in use, trying next port...\n";
    }
    Output out;
    Result<int> port = findFreePort(8000, out.fd());
    ASSERT_FALSE(port.ok());
    EXPECT_EQ(port.error().message(),
              "could not find a free port between 8000 and 8099 after 100 attempts");
    EXPECT_EQ(out.text(), expected);
}

TEST(FindFreePort, PortInTimeWaitCountsAsFree) {
    {
        // The enclosing scope closes the listener and the client before the search, so no open
        // socket holds the port by then.
        UniqueFd listener = holdWildcard(8000);
        UniqueFd client = testing::connectTo(8000);
        ASSERT_TRUE(client);
        UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(accepted);
        // The server side closes first and so keeps port 8000 in TIME-WAIT.
        accepted.reset();
        char c;
        // Reading 0 bytes proves that the server's close has arrived while the client is still
        // open, which fixes the closing order.
        EXPECT_EQ(::read(client.get(), &c, 1), 0);
    }
    Output out;
    Result<int> port = findFreePort(8000, out.fd());
    ASSERT_TRUE(port.ok()) << port.error().message();
    EXPECT_EQ(port.value(), 8000);
    EXPECT_EQ(out.text(), "");
}

TEST(FindFreePort, OtherFailureStopsTheSearch) {
    rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    Output out;
    // Take every descriptor the lowered limit allows, so the probe finds none.
    rlimit low = saved;
    // A small limit keeps the filler loop short. Only the soft limit changes, so it can be raised
    // back without privileges.
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<UniqueFd> filler;
    for (;;) {
        UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        // The first failed open means the limit is reached and no descriptor is left for the probe
        // socket.
        if (!fd) {
            break;
        }
        filler.push_back(std::move(fd));
    }
    Result<int> port = findFreePort(8000, out.fd());
    // Descriptors and limit are restored before the result is checked: a failing ASSERT returns at
    // once and would leave later tests with the low limit.
    filler.clear();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_FALSE(port.ok());
    EXPECT_EQ(port.error().message(),
              "error checking port 8000: listen tcp :8000: socket: too many open files");
    EXPECT_EQ(out.text(), "");
}

} // namespace
} // namespace dirserve::launcher
