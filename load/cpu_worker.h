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
// batches. With more workers than processors (`shareProcessors`), each
// worker yields the processor after each batch and sets `stop` itself once
// the deadline has passed. Without that, thousands of workers see the stop
// seconds late, and the timer's own thread may get no turn for half a
// minute (docs/design.md says why, under "Workers that outnumber
// processors").
void cpuWorker(StopSignal& stop, int64_t id, bool shareProcessors = false);

}  // namespace loadgen
