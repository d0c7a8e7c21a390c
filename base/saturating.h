// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <limits>

namespace loadgen {

// a + b, held at the end of int64_t's range that it passes instead of
// overflowing. Counts of tasks come from options that may be as large as
// the type holds (-cpu 9223372036854775807), and a sum of them beside the
// run's own tasks must stay the largest count, never wrap.
constexpr int64_t saturatingSum(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace loadgen
