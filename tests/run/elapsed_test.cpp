// SPDX-License-Identifier: Apache-2.0
#include "run/elapsed.h"

#include <gtest/gtest.h>

#include <limits>

namespace loadgen {
namespace {

TEST(Elapsed, AddsWholeSecondsAndTheRemainderSeparately) {
    EXPECT_EQ(elapsedSeconds(0), 0.0);
    EXPECT_EQ(elapsedSeconds(1'500'000'000), 1.5);
    EXPECT_EQ(elapsedSeconds(-2'500'000'000), -2.5);
    EXPECT_EQ(elapsedSeconds(999'999'999), 0.999999999);
    // Past 2^53 ns a single conversion would lose the nanoseconds.
    int64_t big = std::numeric_limits<int64_t>::max();
    EXPECT_EQ(elapsedSeconds(big), 9223372036.0 + 854775807 / 1e9);
}
}  // namespace
}  // namespace loadgen
