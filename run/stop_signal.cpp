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

void StopSignal::wait() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return isSet(); });
}

bool StopSignal::waitUntil(Clock::time_point deadline) {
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

}  // namespace

int waitReady(std::span<pollfd> waits, const StopSignal& stop, Clock::time_point deadline) {
    std::array<pollfd, maxWaited + 1> polled{};
    const size_t count = std::min(waits.size(), maxWaited);
    std::copy_n(waits.begin(), count, polled.begin());
    const bool stopPolled = stop.descriptor() >= 0;
    if (stopPolled) polled[count] = {stop.descriptor(), POLLIN, 0};
    const nfds_t polledCount = count + (stopPolled ? 1 : 0);
    while (!stop.isSet()) {
        int ready = poll(polled.data(), polledCount, nextSlice(stopPolled, deadline));
        if (ready < 0 && errno != EINTR) return -1;
        int readyWaits = 0;
        for (size_t i = 0; i < count; ++i) {
            waits[i].revents = ready > 0 ? polled[i].revents : short{0};
            if (waits[i].revents != 0) ++readyWaits;
        }
        if (readyWaits > 0) return readyWaits;
        if (Clock::now() >= deadline) return 0;
    }
    return 0;
}

int waitReady(int fd, short events, const StopSignal& stop, Clock::time_point deadline) {
    pollfd wait{fd, events, 0};
    return waitReady(std::span(&wait, 1), stop, deadline);
}

}  // namespace loadgen
