// The reusable byte buffer: growth only as asked, and giving storage back.
#include "base/byte_buffer.h"

#include <string>

#include <gtest/gtest.h>

namespace dirserve {
namespace {

TEST(ByteBuffer, GrowsByDoublingAndShrinksBackKeepingContents) {
    ByteBuffer b;
    EXPECT_EQ(b.capacity(), 0u);
    b.append(std::string(100, 'a'));
    EXPECT_EQ(b.capacity(), 4096u);
    b.append(std::string(5000, 'b'));
    EXPECT_EQ(b.capacity(), 8192u);
    b.append(std::string(60000, 'c'));
    EXPECT_EQ(b.capacity(), 65536u);

    b.shrink(16384); // contents too large: kept as they are
    EXPECT_EQ(b.capacity(), 65536u);
    b.consume(100 + 5000 + 59990);
    b.shrink(16384);
    EXPECT_EQ(b.capacity(), 16384u);
    EXPECT_EQ(b.view(), std::string(10, 'c'));
    b.clear();
    b.shrink(16384); // at the limit already
    EXPECT_EQ(b.capacity(), 16384u);
    b.shrink(4096);
    EXPECT_EQ(b.capacity(), 0u);
    b.push('x');
    EXPECT_EQ(b.view(), "x");
}

} // namespace
} // namespace dirserve
