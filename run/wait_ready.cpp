// SPDX-License-Identifier: Apache-2.0
#include "run/wait_ready.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace loadgen {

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

// A failed poll, returned once the stop signal has been waited for up to a
// stop look: poll fails at once, and fails again at once.
WaitEnd pacedFailure(const StopSignal& stop, Clock::time_point deadline) {
    stop.waitUntil(std::min(deadline, Clock::now() + std::chrono::milliseconds(stopLookMs)));
    return WaitEnd::failed;
}

// How many of `waits` have an event, with the revents of a failed or idle
// poll cleared.
int countReady(std::span<pollfd> waits, int polled) {
    int ready = 0;
    for (pollfd& wait : waits) {
        if (polled <= 0) wait.revents = 0;
        if (wait.revents != 0) ++ready;
    }
    return ready;
}

// The last look at the stop: ready or stopped.
WaitEnd lastLook(std::span<pollfd> waits) {
    int polled = poll(waits.data(), waits.size(), 0);
    return countReady(waits, polled) > 0 ? WaitEnd::ready : WaitEnd::stopped;
}

}  // namespace

WaitEnd waitReady(std::span<pollfd> waits, const StopSignal& stop, Clock::time_point deadline, AtStop atStop) {
    if (waits.size() > maxWaits) std::abort();
    // The waits, then the stop signal's descriptor. Without an eventfd that
    // entry is -1, skipped, and the signal is looked at between slices.
    std::array<pollfd, maxWaits + 1> polled{};
    std::copy(waits.begin(), waits.end(), polled.begin());
    const size_t count = waits.size() + 1;
    polled[waits.size()] = {stop.descriptor(), POLLIN, 0};
    const bool stopPolled = stop.descriptor() >= 0;
    const std::span<pollfd> ours(polled.data(), waits.size());
    while (!stop.isSet()) {
        int ready = poll(polled.data(), count, nextSlice(stopPolled, deadline));
        if (ready < 0 && errno != EINTR) return pacedFailure(stop, deadline);
        if (countReady(ours, ready) > 0) {
            std::copy(ours.begin(), ours.end(), waits.begin());
            return WaitEnd::ready;
        }
        if (Clock::now() >= deadline) return WaitEnd::deadline;
    }
    if (atStop == AtStop::lookOnce) return lastLook(waits);
    return WaitEnd::stopped;
}

WaitEnd waitReady(int fd, short events, const StopSignal& stop, Clock::time_point deadline, AtStop atStop) {
    pollfd wait{fd, events, 0};
    return waitReady(std::span<pollfd>(&wait, 1), stop, deadline, atStop);
}

}  // namespace loadgen
