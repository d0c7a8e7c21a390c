// SPDX-License-Identifier: Apache-2.0
#include "run/stop_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

namespace loadgen {

StopSignal::StopSignal() : eventFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void StopSignal::set() {
    // All under the lock: a waiter that sees the signal may destroy it as
    // soon as it can take the lock.
    std::lock_guard lock(mutex);
    if (flag.load(std::memory_order_relaxed)) return;
    flag.store(true, std::memory_order_release);
    changed.notify_all();
    if (eventFd.valid()) {
        // Never read back, so the counter stays non-zero and every later
        // poll sees the descriptor readable.
        uint64_t one = 1;
        ssize_t ignored = write(eventFd.get(), &one, sizeof one);
        (void)ignored;
    }
}

void StopSignal::wait() const {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return isSet(); });
}

bool StopSignal::waitUntil(Clock::time_point deadline) const {
    std::unique_lock lock(mutex);
    return changed.wait_until(lock, deadline, [this] { return isSet(); });
}

namespace {

// Milliseconds for the next poll: what is left until `deadline` (-1 for
// none), and no more than stopLookMs where the signal is not polled.
int nextSlice(bool stopPolled, Clock::time_point deadline) {
    int slice = -1;
    if (deadline != noDeadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        slice = left < 0 ? 0 : static_cast<int>(std::min<decltype(left)>(left, 1 << 30));
    }
    if (!stopPolled && (slice < 0 || slice > stopLookMs)) slice = stopLookMs;
    return slice;
}

// A failed poll's -1, returned once the stop signal has been waited for
// up to a stop look: poll fails at once, and fails again at once.
int pacedFailure(const StopSignal& stop, Clock::time_point deadline) {
    const int error = errno;
    stop.waitUntil(std::min(deadline, Clock::now() + std::chrono::milliseconds(stopLookMs)));
    errno = error;
    return -1;
}

}  // namespace

int waitPolled(std::span<pollfd> polled, const StopSignal& stop, Clock::time_point deadline) {
    // Without an eventfd the entry stays -1, skipped, and the signal is
    // looked at between slices.
    polled.back() = {stop.descriptor(), POLLIN, 0};
    const bool stopPolled = stop.descriptor() >= 0;
    const std::span<pollfd> waits = polled.first(polled.size() - 1);
    while (!stop.isSet()) {
        int ready = poll(polled.data(), polled.size(), nextSlice(stopPolled, deadline));
        if (ready < 0 && errno != EINTR) return pacedFailure(stop, deadline);
        int readyWaits = 0;
        for (pollfd& wait : waits) {
            if (ready <= 0) wait.revents = 0;
            if (wait.revents != 0) ++readyWaits;
        }
        if (readyWaits > 0) return readyWaits;
        if (Clock::now() >= deadline) return 0;
    }
    return 0;
}

int waitReady(int fd, short events, const StopSignal& stop, Clock::time_point deadline) {
    pollfd wait{fd, events, 0};
    return waitReady(std::span<pollfd, 1>(&wait, 1), stop, deadline);
}

}  // namespace loadgen
