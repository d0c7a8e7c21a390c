// SPDX-License-Identifier: Apache-2.0
#include "run/completion_counter.h"

#include <limits>

namespace loadgen {

void CompletionCounter::add(int64_t n) {
    if (n <= 0) return;
    std::lock_guard lock(mutex);
    count = n > std::numeric_limits<int64_t>::max() - count ? std::numeric_limits<int64_t>::max() : count + n;
}

void CompletionCounter::remove(int64_t n) {
    if (n <= 0) return;
    // Notified under the lock: a waiter that sees zero may destroy the
    // counter as soon as it can take the lock.
    std::lock_guard lock(mutex);
    count = n >= count ? 0 : count - n;
    if (count == 0) reachedZero.notify_all();
}

int64_t CompletionCounter::value() {
    std::lock_guard lock(mutex);
    return count;
}

void CompletionCounter::waitZero() {
    std::unique_lock lock(mutex);
    reachedZero.wait(lock, [this] { return count == 0; });
}

bool CompletionCounter::waitZeroUntil(Clock::time_point deadline) {
    std::unique_lock lock(mutex);
    return reachedZero.wait_until(lock, deadline, [this] { return count == 0; });
}

}  // namespace loadgen
