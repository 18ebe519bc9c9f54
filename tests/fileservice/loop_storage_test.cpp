// What the file service does on a connections' loop: requests whose file
// system calls would wait are handed on whole, and served where waiting is
// allowed exactly as they would have been; the calls that never wait.
#include "fileservice/loop_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "fileservice/file_service.h"
#include "support/recording_writer.h"
#include "support/server_process.h"

namespace dirserve::fileservice {
namespace {

using testing::RecordingWriter;
using testing::TempDir;

// The writer of a connections' loop: it keeps the work the request is
// handed to instead of running it.
class LoopWriter final : public RecordingWriter {
  public:
    bool onLoop() const override { return true; }
    void writeElsewhere(std::unique_ptr<http::ReplyWork> work) override { work_ = std::move(work); }
    std::unique_ptr<http::ReplyWork> work_;
};

// Drops the file's pages from the page cache.
void evict(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::fdatasync(fd.get()), 0);
    ASSERT_EQ(::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED), 0);
}

// text with the reply's multipart boundary, when it has one, taken out.
std::string withoutBoundary(std::string text, const RecordingWriter& reply) {
    std::string type = reply.header("Content-Type");
    std::size_t at = type.find("boundary=");
    if (at == std::string::npos) {
        return text;
    }
    std::string boundary = type.substr(at + 9);
    for (std::size_t i; (i = text.find(boundary)) != std::string::npos;) {
        text.replace(i, boundary.size(), "BOUNDARY");
    }
    return text;
}

class LoopServing : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_.write("a.txt", "hello\n");
        dir_.write("docs/b.txt", "in docs\n");
        std::string content;
        for (int i = 0; i < 100000; ++i) {
            content.push_back(static_cast<char>('a' + i % 26));
        }
        dir_.write("cold.bin", content);
        dir_.write("warm.bin", content);
        // Another mount, reached through a link.
        ASSERT_EQ(::symlink("/proc/self", (dir_ / "proc").c_str()), 0);
        timespec minuteAgo[2] = {{0, UTIME_NOW}, {::time(nullptr) - 60, 0}};
        for (const char* name : {"a.txt", "docs", "cold.bin", "warm.bin"}) {
            ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / name).c_str(), minuteAgo, 0), 0);
        }
    }

    http::Request request(const std::string& path) {
        http::Request r;
        r.method = "GET";
        r.path = path;
        if (!range_.empty()) {
            r.headers.push_back({"Range", range_});
        }
        r.log = &log_;
        return r;
    }

    // Serves path as a loop would; when the request is handed on, the work
    // is run where waiting is allowed and its reply is what is returned.
    RecordingWriter onLoop(const std::string& path, bool& handedOn) {
        http::Request r = request(path);
        LoopWriter loop;
        loop.setReplySecond(::time(nullptr));
        service_.serve(r, loop);
        handedOn = loop.work_ != nullptr;
        if (!handedOn) {
            return loop;
        }
        EXPECT_EQ(loop.status(), 0) << "nothing is sent before the hand-off";
        RecordingWriter away;
        away.setReplySecond(::time(nullptr));
        loop.work_->run(away);
        return away;
    }

    RecordingWriter direct(const std::string& path) {
        http::Request r = request(path);
        RecordingWriter reply;
        reply.setReplySecond(::time(nullptr));
        service_.serve(r, reply);
        return reply;
    }

    TempDir dir_;
    FileService service_{dir_.path()};
    http::DiagnosticLog log_;
    std::string range_; // the Range header the requests carry, when set
};

TEST_F(LoopServing, WhatWouldWaitIsHandedOnAndAnsweredAsItWouldHaveBeen) {
    struct Case {
        std::string path;
        std::string range;
        bool handedOn;
        const char* why;
    };
    const Case cases[] = {
        {"/a.txt", "", false, "cached, on the root's own file system"},
        {"/cold.bin", "", true, "its pages are not in the page cache"},
        {"/cold.bin", "bytes=50000-50009", true, "a short range not in the page cache"},
        {"/warm.bin", "bytes=50000-50009", false, "a short range in the page cache"},
        {"/warm.bin", "bytes=10-19,30000-30009", false, "a multipart range in the page cache"},
        {"/proc/cmdline", "", true, "a link into another mount"},
        {"/docs/", "", true, "a listing reads the directory"},
        {"/docs", "", false, "the redirect needs only the status"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + c.range + ": " + c.why);
        range_ = c.range;
        if (c.path == "/cold.bin") {
            evict(dir_ / "cold.bin"); // the case before read it in
        }
        bool handedOn = false;
        RecordingWriter got = onLoop(c.path, handedOn);
        EXPECT_EQ(handedOn, c.handedOn);
        RecordingWriter want = direct(c.path);
        EXPECT_EQ(got.status(), want.status());
        EXPECT_EQ(withoutBoundary(got.header("Content-Type"), got),
                  withoutBoundary(want.header("Content-Type"), want));
        EXPECT_EQ(got.header("Content-Length"), want.header("Content-Length"));
        EXPECT_EQ(got.header("Last-Modified"), want.header("Last-Modified"));
        EXPECT_EQ(got.header("Location"), want.header("Location"));
        EXPECT_EQ(withoutBoundary(got.body(), got), withoutBoundary(want.body(), want));
    }
}

// A missing name never looked up is not in the caches: the first request
// for it is answered elsewhere, which leaves the kernel knowing it is
// missing, and the next one on the loop.
TEST_F(LoopServing, AMissingNameIsLookedUpElsewhereOnceThenAnsweredOnTheLoop) {
    bool first = false;
    RecordingWriter r1 = onLoop("/never-looked-up.txt", first);
    EXPECT_TRUE(first);
    EXPECT_EQ(r1.status(), 404);
    bool second = true;
    RecordingWriter r2 = onLoop("/never-looked-up.txt", second);
    EXPECT_FALSE(second);
    EXPECT_EQ(r2.status(), 404);
    EXPECT_EQ(r2.body(), r1.body());
}

TEST(LoopStorage, ReadsOnlyWhatThePageCacheHolds) {
    TempDir dir;
    const std::string bytes(50000, 'x');
    dir.write("f.bin", bytes);
    evict(dir / "f.bin");
    UniqueFd fd(::open((dir / "f.bin").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    char buffer[4096];
    errno = 0;
    EXPECT_EQ(readWithoutWaiting(fd.get(), buffer, sizeof buffer, 0, 50000), -1);
    EXPECT_EQ(errno, EAGAIN);
    ASSERT_EQ(::pread(fd.get(), buffer, sizeof buffer, 0), 4096); // now cached
    EXPECT_EQ(readWithoutWaiting(fd.get(), buffer, sizeof buffer, 0, 50000), 4096);
}

// tmpfs cannot read only from the cache; its pages are always there.
TEST(LoopStorage, AFileSystemThatCannotReadSoIsAskedAboutItsCache) {
    std::string path = "/dev/shm/dirserve-loop-storage-" + std::to_string(::getpid());
    {
        UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!out) {
            GTEST_SKIP() << "no /dev/shm here";
        }
        ASSERT_EQ(::write(out.get(), "abc", 3), 3);
    }
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ::unlink(path.c_str());
    ASSERT_TRUE(fd);
    char buffer[512];
    EXPECT_EQ(readWithoutWaiting(fd.get(), buffer, sizeof buffer, 0, 3), 3);
    EXPECT_EQ(std::string(buffer, 3), "abc");
}

TEST(LoopStorage, OpensWithoutWaitingOnlyWhatTheCachesHoldOnTheSameMount) {
    TempDir dir;
    dir.write("here.txt", "x");
    UniqueFd here(openWithoutWaiting((dir / "here.txt").c_str()));
    EXPECT_TRUE(here);
    errno = 0;
    EXPECT_LT(openWithoutWaiting("/proc/self/status"), 0);
    EXPECT_TRUE(openFailureWaits(errno)) << errno;
    EXPECT_FALSE(openFailureWaits(ENOENT));
    EXPECT_FALSE(openFailureWaits(EMFILE));
    EXPECT_TRUE(openFailureWaits(ENOTDIR));
}

TEST(LoopStorage, TellsNetworkAndUserSpaceFileSystemsFromLocalOnes) {
    EXPECT_FALSE(fileSystemMayStall("/"));
    EXPECT_FALSE(fileSystemMayStall("/proc"));
    EXPECT_FALSE(fileSystemMayStall("/no/such/path"));
}

} // namespace
} // namespace dirserve::fileservice
