#pragma once

#include <cstdint>

#include "run/stop_signal.h"

namespace loadgen {

constexpr int cpuBatchSteps = 1000;

// (id + 1) formed as an integer, then scaled, so each worker starts apart.
double cpuStartValue(int64_t id);

// One batch of the recurrence x = sin(x) * cos(x) + sqrt(x + 1).
double cpuBatch(double x);

// Keeps one processor busy until `stop` is set, looking at it only between
// batches.
void cpuWorker(const StopSignal& stop, int64_t id);

}  // namespace loadgen
