// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/result.h"
#include "run/completion_counter.h"
#include "run/stop_signal.h"

namespace loadgen {

// The instant `seconds` after `from`, or nothing when it lies beyond what
// the clock can count (the timer then never fires). Zero or less is `from`.
std::optional<Clock::time_point> durationDeadline(Clock::time_point from, int64_t seconds);

// The absolute instant of the monotonic clock, `nanoseconds` after its
// origin, as the system's sleep takes it; seconds beyond what time_t holds
// (`maxSeconds`) are held to its largest value instead of wrapping.
timespec sleepTarget(int64_t nanoseconds, int64_t maxSeconds = std::numeric_limits<time_t>::max());

// Sets `stop` at `deadline`, never before, from a task of its own, and
// gives `stop` the deadline for tasks that keep it themselves. Fails as
// startTask does when the task could not be started.
Result<void> armStopTimer(StopSignal& stop, Clock::time_point deadline);

// The run's deadline, `durSeconds` from now, where it is kept: by the stop
// timer's task, or, where the system gives no task for it, by the wait
// for the counted tasks (waitForRunEnd). A duration that never ends has
// none.
struct RunDeadline {
    std::optional<Clock::time_point> keptByWait;
};

RunDeadline armRunDeadline(StopSignal& stop, int64_t durSeconds);

// Waits until every counted task has ended, setting the stop at the
// deadline where the wait keeps it.
void waitForRunEnd(const RunDeadline& deadline, StopSignal& stop, CompletionCounter& counter);

}  // namespace loadgen
