// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>

#include "run/stop_signal.h"

namespace loadgen {

// The ticks lie on a one-second grid from `creation`. A tick taken at `now`
// (at or after its due instant) is followed by the first grid point after
// `now`: ticks that fell due while the reporter was away are dropped.
Clock::time_point nextTickAfter(Clock::time_point creation, Clock::time_point now);

// Whole seconds from the run's start to a tick's due instant.
int64_t reportedSeconds(Clock::time_point start, Clock::time_point tick);

// Prints the seconds under load once a second until `stop` is set.
void progressReporter(StopSignal& stop, Clock::time_point start);

}  // namespace loadgen
