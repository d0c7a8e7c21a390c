// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <poll.h>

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
    void wait();
    // Returns true when the signal is set, false when the deadline passed first.
    bool waitUntil(Clock::time_point deadline);
    // Readable once the signal is set; -1 when the system gave no eventfd.
    int descriptor() const { return eventFd.get(); }

private:
    std::atomic<bool> flag{false};
    std::mutex mutex;
    std::condition_variable changed;
    Descriptor eventFd;
};

// The most descriptors one waitReady watches beside the stop signal: the
// dialer's two connects in flight.
constexpr size_t maxWaited = 2;

// A wait that only a descriptor or the stop signal ends.
constexpr Clock::time_point noDeadline = Clock::time_point::max();

// Waits until one of `waits` has an event it asks for (or an error or a
// hang-up), `stop` is set, or `deadline` has passed; signals do not end
// the wait. Returns how many of `waits` are ready, their revents set; 0 at
// the stop or the deadline, at once when `stop` is already set; -1 with
// errno when poll failed. With no descriptors it waits on the stop signal
// alone.
int waitReady(std::span<pollfd> waits, const StopSignal& stop, Clock::time_point deadline = noDeadline);
// The same for one descriptor and the events it waits for.
int waitReady(int fd, short events, const StopSignal& stop, Clock::time_point deadline = noDeadline);

}  // namespace loadgen
