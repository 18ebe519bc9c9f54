// File content through the request handler, in process: the handler's status
// read reaches the content reply (name, modification time, size).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fileservice/file_service.h"
#include "support/recording_writer.h"
#include "support/server_process.h"

namespace dirserve::fileservice {
namespace {

using testing::RecordingWriter;
using testing::TempDir;

class ContentThroughFileService : public ::testing::Test {
  protected:
    ContentThroughFileService() {
        dir.write("docs/index.html", "<p>hi</p>");
        dir.write("docs/notes", "0123456789");
        timespec t[2] = {{784111777, 999999999}, {784111777, 999999999}};
        ::utimensat(AT_FDCWD, (dir / "docs/notes").c_str(), t, 0);
    }

    RecordingWriter get(std::string path, std::vector<http::HeaderField> headers = {},
                        std::string_view method = "GET") {
        http::Request request;
        request.method = method;
        request.target = path;
        request.path = path;
        request.headers = std::move(headers);
        RecordingWriter reply;
        service.serve(request, reply);
        return reply;
    }

    TempDir dir;
    FileService service{dir.path()};
};

TEST_F(ContentThroughFileService, FileWithNanosecondTimeAndRanges) {
    RecordingWriter whole = get("/docs/notes");
    EXPECT_EQ(whole.status(), 200);
    EXPECT_EQ(whole.header("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(whole.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(whole.body(), "0123456789");

    RecordingWriter notModified =
        get("/docs/notes", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}});
    EXPECT_EQ(notModified.status(), 304);

    RecordingWriter multi = get("/docs/notes", {{"Range", "bytes=0-0,5-6"}});
    EXPECT_EQ(multi.status(), 206);
    EXPECT_EQ(multi.header("Content-Length"), "345");
    EXPECT_EQ(multi.body().size(), 345u);
}

TEST_F(ContentThroughFileService, IndexPageTakesItsTypeFromItsName) {
    RecordingWriter r = get("/docs/", {{"Range", "bytes=-3"}});
    EXPECT_EQ(r.status(), 206);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.header("Content-Range"), "bytes 6-8/9");
    EXPECT_EQ(r.body(), "/p>");
}

} // namespace
} // namespace dirserve::fileservice
