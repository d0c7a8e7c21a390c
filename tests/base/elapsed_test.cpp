// SPDX-License-Identifier: Apache-2.0
#include "base/elapsed.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace loadgen {
namespace {

TEST(Elapsed, AddsWholeSecondsAndTheRemainderSeparately) {
    EXPECT_EQ(elapsedSeconds(0), 0.0);
    EXPECT_EQ(elapsedSeconds(1'500'000'000), 1.5);
    EXPECT_EQ(elapsedSeconds(-2'500'000'000), -2.5);
    EXPECT_EQ(elapsedSeconds(999'999'999), 0.999999999);
    int64_t big = std::numeric_limits<int64_t>::max();
    EXPECT_EQ(elapsedSeconds(big), 9223372036.0 + 854775807 / 1e9);
}

TEST(Elapsed, DiffersFromOneConversionOfTheWholeCount) {
    // Past 2^53 ns a single conversion of the count rounds the nanoseconds
    // away first; for these the two ways give different doubles, so a
    // count / 1e9 (or a std::chrono::duration<double>) fails here.
    struct Case {
        int64_t nanoseconds;
        double seconds;        // whole seconds plus the remainder, each converted
        double oneConversion;  // what count / 1e9 gives instead
    };
    const Case cases[] = {
        {1234794094773155764, 1234794094.7731557, 1234794094.7731559},
        {8045754996169964095, 8045754996.1699638, 8045754996.1699648},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(elapsedSeconds(c.nanoseconds), c.seconds) << c.nanoseconds;
        EXPECT_NE(elapsedSeconds(c.nanoseconds), c.oneConversion) << c.nanoseconds;
    }
}
}  // namespace
}  // namespace loadgen
