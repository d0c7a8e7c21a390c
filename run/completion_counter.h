// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>

#include "base/clock.h"
#include "base/mutex.h"

namespace loadgen {

// Counts the counted tasks that have not ended yet. Adds happen before the
// tasks start, so a wait for zero cannot return while one is still to begin.
struct CompletionCounter {
    void add(int64_t n) EXCLUDES(mutex);
    // Takes n off, never going below zero.
    void remove(int64_t n) EXCLUDES(mutex);
    void done() EXCLUDES(mutex) { remove(1); }
    int64_t value() EXCLUDES(mutex);
    void waitZero() EXCLUDES(mutex);
    // Returns true when zero was reached, false when the deadline passed first.
    bool waitZeroUntil(Clock::time_point deadline) EXCLUDES(mutex);

private:
    Mutex mutex;
    CondVar reachedZero GUARDED_BY(mutex);
    int64_t count GUARDED_BY(mutex) = 0;
};

}  // namespace loadgen
