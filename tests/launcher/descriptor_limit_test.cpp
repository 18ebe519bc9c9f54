/*
 * Checks, from a table of soft limits, hard limits and system maximums, which new soft limit
 * raisedSoftLimit proposes and when it proposes none.
 */
#include "descriptor_limit.h"

#include <sys/resource.h>

#include <optional>

#include <gtest/gtest.h>

namespace dirserve::launcher {
namespace {

TEST(RaisedSoftLimit, GoesToTheHardLimitCappedByTheSystemMaximum) {
    constexpr rlim_t kInf = RLIM_INFINITY;
    struct Case {
        rlim_t soft, hard;
        std::optional<rlim_t> systemMaximum;
        std::optional<rlim_t> expected;
    };
    // An expected nullopt means there is nothing to raise or no finite target. With soft 2000000,
    // no hard limit and maximum 1048576, the target lies below the soft limit, so the result is
    // empty.
    const Case cases[] = {
        {1024, 4096, 1048576, 4096},
        {1024, 4096, std::nullopt, 4096}, // maximum unknown, hard limit finite
        {1024, kInf, 1048576, 1048576},   // unlimited: the system's maximum
        {1024, kInf, std::nullopt, std::nullopt},
        {1024, 2000000, 1048576, 1048576},   // above the maximum
        {4096, 4096, 1048576, std::nullopt}, // already there
        {kInf, kInf, 1048576, std::nullopt}, // never lowered
        {2000000, kInf, 1048576, std::nullopt},
        {64, 64, 1048576, std::nullopt},
    };
    for (const Case& c : cases) {
        // An unknown maximum shows up as 0 in the failure message.
        EXPECT_EQ(raisedSoftLimit(rlimit{c.soft, c.hard}, c.systemMaximum), c.expected)
            << c.soft << " " << c.hard << " " << c.systemMaximum.value_or(0);
    }
}

} // namespace
} // namespace dirserve::launcher
