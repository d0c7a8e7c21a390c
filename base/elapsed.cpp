// SPDX-License-Identifier: Apache-2.0
#include "base/elapsed.h"

namespace loadgen {

int64_t nanosecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
}

double elapsedSeconds(int64_t nanoseconds) {
    // Whole seconds first, on purpose: each part is converted on its own.
    return static_cast<double>(nanoseconds / nanosecondsPerSecond) +  // NOLINT(bugprone-integer-division)
           static_cast<double>(nanoseconds % nanosecondsPerSecond) / static_cast<double>(nanosecondsPerSecond);
}

}  // namespace loadgen
