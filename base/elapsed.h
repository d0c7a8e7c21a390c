// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>

#include "base/clock.h"

namespace loadgen {

inline constexpr int64_t nanosecondsPerSecond = 1'000'000'000;

// Nanoseconds from `from` to `to` on the monotonic clock.
int64_t nanosecondsBetween(Clock::time_point from, Clock::time_point to);

// Whole seconds plus the remainder, each converted on its own, so that long
// runs keep nanosecond precision in the fraction.
double elapsedSeconds(int64_t nanoseconds);

}  // namespace loadgen
