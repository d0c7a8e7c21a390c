// SPDX-License-Identifier: Apache-2.0
#include "run/completion_counter.h"

#include "base/saturating.h"

namespace loadgen {

void CompletionCounter::add(int64_t n) {
    if (n <= 0) return;
    MutexLock lock(mutex);
    count = saturatingSum(count, n);
}

void CompletionCounter::remove(int64_t n) {
    if (n <= 0) return;
    // Notified under the lock: a waiter that sees zero may destroy the
    // counter as soon as it can take the lock.
    MutexLock lock(mutex);
    count = n >= count ? 0 : count - n;
    if (count == 0) reachedZero.notifyAll();
}

int64_t CompletionCounter::value() {
    MutexLock lock(mutex);
    return count;
}

void CompletionCounter::waitZero() {
    MutexLock lock(mutex);
    while (count != 0) reachedZero.wait(mutex);
}

bool CompletionCounter::waitZeroUntil(Clock::time_point deadline) {
    MutexLock lock(mutex);
    while (count != 0) {
        if (!reachedZero.waitUntil(mutex, deadline)) return count == 0;
    }
    return true;
}

}  // namespace loadgen
