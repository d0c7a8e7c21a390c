// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>

#include "run/stop_signal.h"

namespace loadgen {

constexpr int cpuBatchSteps = 1000;

// (id + 1) formed as an integer, then scaled, so each worker starts apart.
double cpuStartValue(int64_t id);

// `steps` steps of the recurrence x = sin(x) * cos(x) + sqrt(x + 1), each
// product and sum rounded on its own.
double cpuSteps(double x, int steps);

// One batch: cpuBatchSteps steps.
double cpuBatch(double x);

// Keeps one processor busy until `stop` is set, looking at it only between
// batches. With more workers than processors, `yieldBetweenBatches` hands
// the processor on after each batch: the scheduler would otherwise run each
// worker for a whole time slice, so with thousands of them the run's own
// timer and the workers' turns to see the stop signal come seconds late.
void cpuWorker(const StopSignal& stop, int64_t id, bool yieldBetweenBatches = false);

}  // namespace loadgen
