// SPDX-License-Identifier: Apache-2.0
#include "support/timing.h"

#include <algorithm>
#include <thread>

namespace loadgen::testing {

// Measures scheduling delay and thread cost on the steady clock, and turns such measurements into
// a bound on reaction time. The wait is found by spinning, never sleeping, so a large gap between
// two clock readings is time the thread was not running.
std::chrono::nanoseconds longestWaitForAProcessor(std::chrono::milliseconds window) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + window;
    Clock::duration longest{0};
    for (Clock::time_point last = Clock::now(), now = last; now < end; last = now) {
        now = Clock::now();
        longest = std::max(longest, now - last);
    }
    return longest;
}

std::chrono::nanoseconds threadStartAndEnd() {
    const auto started = std::chrono::steady_clock::now();
    std::thread([] {}).join();
    return std::chrono::steady_clock::now() - started;
}

// A wait of 50 µs and a step of 1 ms give 10.5 ms.
std::chrono::nanoseconds reactionBound(std::chrono::nanoseconds longestWait, std::chrono::nanoseconds step) {
    return 10 * (longestWait + step);
}

}  // namespace loadgen::testing
