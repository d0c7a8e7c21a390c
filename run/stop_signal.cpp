// SPDX-License-Identifier: Apache-2.0
#include "run/stop_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace loadgen {

StopSignal::StopSignal() : eventFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void StopSignal::set() {
    // All under the lock: a waiter that sees the signal may destroy it as
    // soon as it can take the lock.
    MutexLock lock(mutex);
    if (flag.load(std::memory_order_relaxed)) return;
    flag.store(true, std::memory_order_release);
    changed.notifyAll();
    if (eventFd.valid()) {
        // Never read back, so the counter stays non-zero and every later
        // poll sees the descriptor readable.
        uint64_t one = 1;
        ssize_t ignored = write(eventFd.get(), &one, sizeof one);
        (void)ignored;
    }
}

bool StopSignal::setIfDue() {
    if (isSet()) return true;
    if (Clock::now() < due.load(std::memory_order_acquire)) return false;
    set();
    return true;
}

void StopSignal::wait() const {
    MutexLock lock(mutex);
    while (!isSet()) changed.wait(mutex);
}

bool StopSignal::waitUntil(Clock::time_point deadline) const {
    MutexLock lock(mutex);
    while (!isSet()) {
        if (!changed.waitUntil(mutex, deadline)) return isSet();
    }
    return true;
}

}  // namespace loadgen
