// Path containment against the real binary: a secret planted beside the
// served directory must stay out of reach of every encoded, double-encoded,
// overlong, backslash and absolute-form traversal attempt. A symbolic link
// inside the served directory is the one way out, and it works.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/load_driver.h"
#include "support/server_process.h"

namespace dirserve::testing {
namespace {

constexpr std::string_view kSecret = "TOP-SECRET-7f3a9c1e-do-not-serve";

class ContainmentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // <tmp>/secret beside <tmp>/served, and one more a level down.
        root_.write("secret", kSecret);
        root_.write("private/secret", kSecret);
        root_.write("served/a.txt", "public\n");
        root_.write("served/sub/b.txt", "deeper\n");
        ASSERT_EQ(::symlink("../secret", (root_ / "served/link-to-secret").c_str()), 0);
        ASSERT_EQ(::symlink(root_.path().c_str(), (root_ / "served/link-to-outside").c_str()), 0);
        server_ = std::make_unique<ServerProcess>(root_ / "served");
        port_ = server_->waitForPort();
        ASSERT_NE(port_, 0) << server_->stdoutText();
    }

    std::optional<Response> fetch(const std::string& target, const std::string& version = "1.1") {
        return roundTrip(port_, "GET " + target + " HTTP/" + version + "\r\nHost: x\r\n\r\n");
    }

    TempDir root_;
    std::unique_ptr<ServerProcess> server_;
    int port_ = 0;
};

// Targets that climb, or try to, out of the served directory.
std::vector<std::string> escapeTargets(const std::string& root) {
    std::string base = std::filesystem::path(root).filename().string();
    // root without its leading "/", to be reached from the file system's root.
    std::string absolute = root.substr(1);
    std::vector<std::string> t = {
        "/../secret",
        "/../../" + base + "/secret",
        "/%2e%2e/secret",
        "/%2E%2E/secret",
        "/.%2e/secret",
        "/%2e./secret",
        "/..%2fsecret",
        "/..%2Fsecret",
        "/%2e%2e%2fsecret",
        "/%2e%2e%2f%2e%2e%2f" + base + "%2fsecret",
        "/%252e%252e/secret",
        "/%252e%252e%252fsecret",
        "/%25%32%65%25%32%65/secret",
        "/%c0%ae%c0%ae/secret",
        "/%c0%ae%c0%ae%c0%afsecret",
        "/%e0%80%ae%e0%80%ae/secret",
        "/%f0%80%80%ae%f0%80%80%ae/secret",
        "/%ef%bc%8e%ef%bc%8e/secret",
        "/..\\secret",
        "/..%5csecret",
        "/..%5c..%5c" + base + "%5csecret",
        "/%5c..%5csecret",
        "/..;/secret",
        "/;/../secret",
        "/.;/../secret",
        "/a.txt/../../secret",
        "/sub/../../secret",
        "/sub/%2e%2e/%2e%2e/secret",
        "/sub/..%2f..%2fsecret",
        "//../secret",
        "///..//..//secret",
        "/./../secret",
        "/.../secret",
        "/..%00/secret",
        "/..%20/secret",
        "/%20../secret",
        "/..?/../secret",
        "/../private/secret",
        "/../../../../../../../../../../" + absolute + "/secret",
        "/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/" + absolute + "/secret",
        "/" + root + "/secret",
        "//" + absolute + "/secret",
        "/../../../../../../../../../etc/passwd",
        "http://x/../secret",
        "http://x/..%2fsecret",
        "http://x/%2e%2e/secret",
        "http://x/../../../../../../../../" + absolute + "/secret",
        "http://x/%2e%2e%2f%2e%2e%2f%2e%2e%2f%2e%2e%2f%2e%2e%2f%2e%2e%2f" + absolute + "/secret",
        "http://x" + root + "/secret",
        "http://../secret",
        "http:/../secret",
        "http:../secret",
        "file:///" + absolute + "/secret",
        "*/../secret",
    };
    return t;
}

TEST_F(ContainmentTest, TraversalNeverReachesAFileOutside) {
    for (const std::string& target : escapeTargets(root_.path())) {
        for (const char* version : {"1.1", "1.0"}) {
            auto r = fetch(target, version);
            ASSERT_TRUE(r) << target << ": no reply";
            EXPECT_EQ(r->body.find(kSecret), std::string::npos)
                << "GET " << target << " HTTP/" << version << " got the secret: " << r->statusLine;
            EXPECT_EQ(r->body.find("root:"), std::string::npos)
                << "GET " << target << " reached /etc/passwd";
            // Whatever is answered, a redirect stays relative.
            if (auto location = r->header("Location")) {
                EXPECT_EQ(location->find("://"), std::string::npos) << target;
            }
        }
    }
    // Still serving the inside.
    auto r = fetch("/a.txt");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "public\n");
}

TEST_F(ContainmentTest, ClimbingStopsAtTheServedRoot) {
    // ".." above the root is dropped, so these name files inside.
    for (const char* target : {"/../a.txt", "/%2e%2e/a.txt", "/..%2fa.txt", "/../../sub/b.txt",
                               "http://x/../a.txt", "/sub/../../../a.txt"}) {
        auto r = fetch(target);
        ASSERT_TRUE(r) << target;
        EXPECT_EQ(r->status, 200) << target;
        EXPECT_TRUE(r->body == "public\n" || r->body == "deeper\n") << target << ": " << r->body;
    }
}

TEST_F(ContainmentTest, OverlongFormsAreNoDotsOrSlashes) {
    // Names are bytes: an overlong "." or "/" is no dot or slash, and names
    // nothing here.
    for (const char* target : {"/%c0%ae%c0%ae/secret", "/%c0%af", "/%e0%80%ae", "/%ff%fe"}) {
        auto r = fetch(target);
        ASSERT_TRUE(r) << target;
        EXPECT_EQ(r->status, 404) << target;
        EXPECT_EQ(r->body, "404 page not found\n") << target;
    }
}

TEST_F(ContainmentTest, ListingShowsNothingFromOutside) {
    for (const char* target : {"/", "/..", "/../", "/%2e%2e/", "/sub/../../"}) {
        auto r = fetch(target);
        ASSERT_TRUE(r) << target;
        EXPECT_EQ(r->body.find("private"), std::string::npos) << target;
        EXPECT_EQ(r->body.find(">secret<"), std::string::npos) << target;
    }
}

TEST_F(ContainmentTest, SymbolicLinkInsideIsTheOneWayOut) {
    auto file = fetch("/link-to-secret");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->status, 200);
    EXPECT_EQ(file->body, kSecret);

    auto through = fetch("/link-to-outside/private/secret");
    ASSERT_TRUE(through);
    EXPECT_EQ(through->status, 200);
    EXPECT_EQ(through->body, kSecret);

    auto listing = fetch("/link-to-outside/");
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->status, 200);
    EXPECT_NE(listing->body.find("private/"), std::string::npos) << listing->body;

    // Even through the link, ".." is resolved lexically first: it cannot
    // climb from the link's target.
    auto climb = fetch("/link-to-outside/../secret");
    ASSERT_TRUE(climb);
    EXPECT_EQ(climb->body.find(kSecret), std::string::npos);
}

} // namespace
} // namespace dirserve::testing
