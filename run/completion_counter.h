// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/clock.h"

namespace loadgen {

// Counts the counted tasks that have not ended yet. Adds happen before the
// tasks start, so a wait for zero cannot return while one is still to begin.
struct CompletionCounter {
    void add(int64_t n);
    // Takes n off, never going below zero.
    void remove(int64_t n);
    void done() { remove(1); }
    int64_t value();
    void waitZero();
    // Returns true when zero was reached, false when the deadline passed first.
    bool waitZeroUntil(Clock::time_point deadline);

private:
    std::mutex mutex;
    std::condition_variable reachedZero;
    int64_t count = 0;
};

}  // namespace loadgen
