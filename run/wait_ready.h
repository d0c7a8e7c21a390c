// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <poll.h>

#include <cstddef>
#include <span>

#include "base/clock.h"
#include "run/stop_signal.h"

namespace loadgen {

// How often a wait beside the stop signal looks at it where the system gave
// no eventfd to poll, and how long a failed poll waits before it returns,
// so that a caller that tries again neither spins nor floods its lines.
constexpr int stopLookMs = 100;

// A wait that only a descriptor or the stop signal ends.
constexpr Clock::time_point noDeadline = Clock::time_point::max();

// The most descriptors one wait watches beside the stop signal.
constexpr size_t maxWaits = 2;

// How a wait ended. Every caller tries a failed poll again, so the end
// says only that it failed: no text is made for a failure no line shows.
enum class [[nodiscard]] WaitEnd{
    ready,     // at least one of the waits has its revents set
    stopped,   // the stop signal is set
    deadline,  // the deadline passed first
    failed,    // poll failed (no memory for its table, say)
};

// What a wait does once the stop signal is set, already or meanwhile:
// ends, so that a sender that waits between writes goes on writing no
// further; or looks at the waits once more without waiting, so that what
// was ready by then (a connect that completed) is still reported.
enum class AtStop { end, lookOnce };

// Waits until one of `waits` (at most maxWaits, or the process ends as at
// a fault) has an event it asks for, or an error or a hang-up; `stop` is
// set; or `deadline` has passed. Signals do not end the wait, and an entry
// whose descriptor is -1 is skipped, as poll skips it. A failed poll
// returns only after waiting for the stop up to stopLookMs.
WaitEnd waitReady(std::span<pollfd> waits, const StopSignal& stop, Clock::time_point deadline = noDeadline,
                  AtStop atStop = AtStop::end);

// The same for one descriptor and the events it waits for.
WaitEnd waitReady(int fd, short events, const StopSignal& stop, Clock::time_point deadline = noDeadline,
                  AtStop atStop = AtStop::end);

}  // namespace loadgen
