// SPDX-License-Identifier: Apache-2.0
#include "base/saturating.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace loadgen {
namespace {

// Checks that a sum passing either end of int64_t stops at that end, while sums in range stay
// exact.
TEST(SaturatingSum, HoldsAtTheEndOfTheRangeItPasses) {
    constexpr int64_t most = std::numeric_limits<int64_t>::max();
    constexpr int64_t least = std::numeric_limits<int64_t>::min();
    struct Case {
        int64_t a, b, sum;
    };
    // Reaching an end exactly also counts, as in most - 1 + 1; most + least is -1 because least is
    // -most - 1.
    const Case cases[] = {
        {2, 3, 5},          {most - 1, 1, most},   {2, most, most},   {most, most, most}, {least + 1, -1, least},
        {-1, least, least}, {least, least, least}, {most, least, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(saturatingSum(c.a, c.b), c.sum) << c.a << " + " << c.b;
}

}  // namespace
}  // namespace loadgen
