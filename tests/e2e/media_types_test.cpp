// The media type a browser gets for files served by the real binary.
#include <gtest/gtest.h>

#include <string>

#include "support/http_client.h"
#include "support/server_process.h"

namespace dirserve::testing {
namespace {

struct Served {
    std::string name;
    std::string content;
    std::string contentType;
};

TEST(MediaTypes, ExtensionRowsWinAndFilesWithoutExtensionAreSniffed) {
    using namespace std::string_literals;
    const Served files[] = {
        // Built-in rows, whatever this machine's globs2 file says.
        {"app.js", "export {};\n", "text/javascript; charset=utf-8"},
        {"module.mjs", "export default 1;\n", "text/javascript; charset=utf-8"},
        {"style.css", "body { margin: 0 }\n", "text/css; charset=utf-8"},
        {"code.wasm", "\0asm\x01\0\0\0"s, "application/wasm"},
        {"icon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "image/svg+xml"},
        {"data.json", "{}", "application/json"},
        {"page.HTML", "<p>hi</p>", "text/html; charset=utf-8"},
        // No extension: the content decides.
        {"Makefile", "all:\n\techo hi\n", "text/plain; charset=utf-8"},
        {"picture", "\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR"s, "image/png"},
        {"page", "  <!doctype html><title>x</title>", "text/html; charset=utf-8"},
        {"blob", "\x01\x02\x03"s, "application/octet-stream"},
        {"trailing.", "plain words", "text/plain; charset=utf-8"},
    };
    TempDir dir;
    for (const Served& file : files) {
        dir.write(file.name, file.content);
    }
    ServerProcess server(dir.path());
    const int port = server.waitForPort();
    ASSERT_NE(port, 0) << server.stdoutText() << server.stderrText();

    for (const Served& file : files) {
        SCOPED_TRACE(file.name);
        const auto reply =
            roundTrip(port, "GET /" + file.name + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->header("Content-Type").value_or("(none)"), file.contentType);
        // Sniffing reads from the start but the whole file is still sent.
        EXPECT_EQ(reply->body, file.content);
    }
}

} // namespace
} // namespace dirserve::testing
