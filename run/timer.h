#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "run/stop_signal.h"

namespace loadgen {

// The instant `seconds` after `from`, or nothing when it lies beyond what
// the clock can count (the timer then never fires). Zero or less is `from`.
std::optional<Clock::time_point> durationDeadline(Clock::time_point from, int64_t seconds);

// Sets `stop` at `deadline` from a task of its own. Returns 0, or the
// system's error number when the task could not be started.
int armStopTimer(StopSignal& stop, Clock::time_point deadline);

}  // namespace loadgen
