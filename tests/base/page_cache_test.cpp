// Written bytes are in the page cache; holes never read are not: under each
// way of asking the kernel.
#include "base/page_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/unique_fd.h"

namespace dirserve {
namespace {

class PageCache : public testing::TestWithParam<ResidencyProbe> {
  protected:
    void SetUp() override {
        char name[] = "/tmp/page_cache_test_XXXXXX";
        file_.reset(::mkstemp(name));
        ASSERT_TRUE(file_.valid());
        ::unlink(name);
        // 64 KiB of bytes, then 4 MiB of hole.
        std::string bytes(kWritten, 'x');
        ASSERT_EQ(::pwrite(file_.get(), bytes.data(), bytes.size(), 0),
                  static_cast<ssize_t>(bytes.size()));
        ASSERT_EQ(::ftruncate(file_.get(), kWritten + 4 * 1024 * 1024), 0);
    }
    Residency ask(std::int64_t offset, std::int64_t length) {
        return pageCacheHolds(file_.get(), offset, length, GetParam());
    }
    static constexpr std::int64_t kWritten = 64 * 1024;
    UniqueFd file_;
};

TEST_P(PageCache, WrittenBytesAreCachedAndHolesAreNot) {
    EXPECT_EQ(ask(0, kWritten), Residency::cached);
    EXPECT_EQ(ask(100, 5000), Residency::cached); // not on page bounds
    EXPECT_EQ(ask(kWritten, 1024 * 1024), Residency::notCached);
    EXPECT_EQ(ask(kWritten - 10, 20), Residency::notCached); // the last page reaches into the hole
    EXPECT_EQ(ask(0, 0), Residency::cached);
}

TEST_P(PageCache, WhatCannotBeAskedIsNotCached) {
    EXPECT_EQ(pageCacheHolds(-1, 0, 4096, GetParam()), Residency::notCached);
}

INSTANTIATE_TEST_SUITE_P(Probes, PageCache,
                         testing::Values(ResidencyProbe::best, ResidencyProbe::mincore));

} // namespace
} // namespace dirserve
