// Requests sent to a name that is not this machine's (a page of another site
// that made its own name resolve here) get nothing of the served folder; the
// names a user reaches this machine by are served.
#include <unistd.h>

#include <climits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/server_process.h"

namespace dirserve::testing {
namespace {

constexpr std::string_view kMachine = "devbox";

// The refusal names the name it refused, and the ways in, but none of this
// machine's own names: the page that sent the request may read it.
std::string refusal(std::string_view shown) {
    std::string text = "403 Forbidden: \"";
    text.append(shown).append(
        "\" is not a name of this machine\n"
        "It is reached by its IP address, its host name, or NAME.local where NAME\n"
        "is its host name. To use \"");
    text.append(shown).append(
        "\", add it to /etc/hosts on the machine\n"
        "that serves this folder (no restart needed). Other names are refused so\n"
        "that pages of other sites cannot read the folder.\n");
    return text;
}

class HostNames : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_.write("secret.txt", "the folder's content\n");
        // The entries mix a commented-out line, a tab, a double space, capitals and a trailing
        // comment, so the tests cover how the file is read as well as how names are matched.
        dir_.write("etc-hosts", "127.0.0.1 localhost\n"
                                "# 10.0.0.9 commented.example\n"
                                "192.168.1.20\tmine.example.org  Alias.Example.NET # mine\n");
        ServerOptions options;
        settable_ = namesAreSettable();
        if (settable_) {
            options.hostsFile = dir_ / "etc-hosts";
            options.hostName = std::string(kMachine);
        }
        // Constructed here and not with the fixture, since the options depend on settable_.
        server_.emplace(dir_.path(), options);
        port_ = server_->waitForPort();
        ASSERT_NE(port_, 0) << server_->stdoutText();
    }

    // hostLine must bring its own CRLF, as the next header is appended directly to it.
    std::optional<Response> getWithHost(std::string_view hostLine) {
        std::string bytes = "GET /secret.txt HTTP/1.1\r\n";
        bytes += hostLine;
        bytes += "Connection: close\r\n\r\n";
        return roundTrip(port_, bytes);
    }

    std::string port() const { return std::to_string(port_); }

    // Declared before server_ and so destroyed after it: the folder outlives the process object
    // that serves it.
    TempDir dir_;
    bool settable_ = false;
    std::optional<ServerProcess> server_;
    int port_ = 0;
};

TEST_F(HostNames, OtherSitesNamesAreRefusedWithNothingOfTheFolder) {
    // A name longer than any real one is shown cut short, so the reply
    // stays small whatever the client sends.
    std::string huge(5000, 'a');
    huge.append(".example");
    std::string hugeHost = huge;
    hugeHost.append(":").append(port());
    std::string hugeShown = huge.substr(0, 255);
    hugeShown.append("...");
    std::string machineElsewhere(kMachine);
    machineElsewhere.append(".attacker.example");
    struct Refused {
        std::string host;
        std::string shown; // the name as the body shows it
    };
    const Refused refused[] = {
        {"rebind.example.com", "rebind.example.com"},
        {"rebind.example.com:8000", "rebind.example.com"},
        {"REBIND.Example.COM.:" + port(), "REBIND.Example.COM."},
        {"localhost.attacker.example", "localhost.attacker.example"},
        {"127.0.0.1.nip.io", "127.0.0.1.nip.io"},
        {machineElsewhere, machineElsewhere},
        {"commented.example", "commented.example"},
        {"[not-an-address]", "[not-an-address]"},
        {hugeHost, hugeShown},
    };
    for (const Refused& c : refused) {
        std::optional<Response> r = getWithHost("Host: " + c.host + "\r\n");
        ASSERT_TRUE(r) << c.host;
        const std::string body = refusal(c.shown);
        std::string head = "HTTP/1.1 403 Forbidden\r\n"
                           "Content-Type: text/plain; charset=utf-8\r\n"
                           "X-Content-Type-Options: nosniff\r\n"
                           "Date: <date>\r\n"
                           "Content-Length: ";
        head.append(std::to_string(body.size())).append("\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(headWithoutDate(r->head), head) << c.host;
        EXPECT_EQ(r->body, body) << c.host;
    }
}

TEST_F(HostNames, NamesOfThisMachineAreServed) {
    std::vector<std::string> served = {
        "localhost:" + port(),      "LocalHost.",   "127.0.0.1:" + port(),     "[::1]:" + port(),
        "[fe80::1%25eth0]",         "192.168.1.20", "app.localhost:" + port(), "printer.local",
        "Printer.Local.:" + port(), "nas",          "nas:" + port(),
    };
    if (settable_) {
        served.insert(served.end(), {"devbox", "DEVBOX.", "devbox.local:8000", "mine.example.org",
                                     "alias.example.net.:" + port()});
    } else {
        // One byte is withheld from gethostname(), so the zeroed array stays terminated even if
        // the name is cut.
        char own[HOST_NAME_MAX + 1] = {};
        ASSERT_EQ(::gethostname(own, sizeof own - 1), 0);
        served.push_back(own);
        served.push_back(std::string(own) + ".local");
    }
    for (const std::string& host : served) {
        std::optional<Response> r = getWithHost("Host: " + host + "\r\n");
        ASSERT_TRUE(r) << host;
        EXPECT_EQ(r->status, 200) << host;
        EXPECT_EQ(r->body, "the folder's content\n") << host;
    }
    // HTTP/1.0 needs no "Host".
    std::optional<Response> old = roundTrip(port_, "GET /secret.txt HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->status, 200);
    EXPECT_EQ(old->body, "the folder's content\n");
}

TEST_F(HostNames, AnEditOfTheHostsFileCountsAtOnce) {
    if (!settable_) {
        GTEST_SKIP() << "needs root for a hosts file of the server's own";
    }
    // Asked first, to show that the later 200 comes from the edit.
    std::optional<Response> before = getWithHost("Host: added.example\r\n");
    ASSERT_TRUE(before);
    EXPECT_EQ(before->status, 403);
    // Written in place: the server sees the file mounted over /etc/hosts.
    dir_.write("etc-hosts", "127.0.0.1 localhost added.example\n");
    std::optional<Response> after = getWithHost("Host: added.example\r\n");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

} // namespace
} // namespace dirserve::testing
