// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <span>

#include "base/clock.h"
#include "base/descriptor.h"

namespace loadgen {

// How often a task that waits beside the stop signal looks at it, where the
// system gave no eventfd to poll.
constexpr int stopLookMs = 100;

// The run's one-shot stop event. Tasks look at it without blocking (one
// atomic load), wait on it with or without a deadline, or poll its
// descriptor beside a socket: the descriptor becomes readable once the
// signal is set and stays readable.
struct StopSignal {
    StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    bool isSet() const { return flag.load(std::memory_order_acquire); }
    // Sets the signal and wakes every waiter; later calls do nothing.
    void set();
    void wait() const;
    // Returns true when the signal is set, false when the deadline passed first.
    bool waitUntil(Clock::time_point deadline) const;
    // Readable once the signal is set; -1 when the system gave no eventfd.
    int descriptor() const { return eventFd.get(); }

private:
    std::atomic<bool> flag{false};
    // Waiting changes nothing of the signal: const waits lock these too.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Descriptor eventFd;
};

// A wait that only a descriptor or the stop signal ends.
constexpr Clock::time_point noDeadline = Clock::time_point::max();

// The core of waitReady: `polled` holds the waits, then one entry of its
// own for the stop signal's descriptor.
int waitPolled(std::span<pollfd> polled, const StopSignal& stop, Clock::time_point deadline);

// Waits until one of `waits` has an event it asks for (or an error or a
// hang-up), `stop` is set, or `deadline` has passed; signals do not end
// the wait, and an entry whose descriptor is -1 is skipped, as poll skips
// it. Returns how many of `waits` are ready, their revents set; 0 at the
// stop or the deadline, at once when `stop` is already set. A poll that
// fails (no memory for its table, say) returns -1 with errno, but only
// after waiting for the stop up to stopLookMs (or the deadline): a caller
// that tries again neither spins nor floods its failure lines. How many
// descriptors it watches is the caller's array's size, fixed when compiled.
template <size_t N>
int waitReady(std::span<pollfd, N> waits, const StopSignal& stop, Clock::time_point deadline = noDeadline) {
    std::array<pollfd, N + 1> polled{};
    std::copy(waits.begin(), waits.end(), polled.begin());
    int ready = waitPolled(polled, stop, deadline);
    for (size_t i = 0; i < N; ++i) waits[i].revents = polled[i].revents;
    return ready;
}
// The same for one descriptor and the events it waits for.
int waitReady(int fd, short events, const StopSignal& stop, Clock::time_point deadline = noDeadline);

}  // namespace loadgen
